#ifndef CONNECTIONTABLE_H
#define CONNECTIONTABLE_H

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

// The open connections of one listener, by the address they come from, and which of them wait
// for a request. A new connection that would pass a limit (of all, or of its address) makes room
// by closing the oldest connection that waits: for its TLS handshake, for a request, or for the
// rest of one. It is refused only when every connection in its way is busy with a request, so
// that idle connections can never keep a new client out. Not thread-safe: the owner locks.
class ConnectionTable
{
public:
    using Id = const void *;

    // `perAddress` 0: no limit per address.
    ConnectionTable(std::size_t total, std::size_t perAddress);

    // Adds `id`, waiting, unless there is no room; `evict` gets the connection to close to make
    // room, if any (already left out of the counts and never chosen again). An empty address is
    // held to the limit of all only.
    bool admit(Id id, const std::string &address, std::vector<Id> *evict);
    // Waiting again (after a reply: now the youngest), or busy with a request.
    void setWaiting(Id id, bool waiting);
    void remove(Id id);

    // Connections counted against the limits: those admitted and neither evicted nor removed.
    std::size_t counted() const { return countedTotal; }

private:
    struct Entry
    {
        std::string address;
        bool counted = true;
        bool waiting = false;
        std::list<Id>::iterator inAll;
        std::list<Id>::iterator inAddress;
    };
    struct Address
    {
        std::size_t open = 0;
        // Oldest first, as `waiting` below.
        std::list<Id> waiting;
    };

    void stopWaiting(Entry &entry);
    void uncount(Entry &entry);

    const std::size_t total;
    const std::size_t perAddress;
    std::unordered_map<Id, Entry> entries;
    std::unordered_map<std::string, Address> addresses;
    // Every waiting connection, the longest waiting first.
    std::list<Id> waiting;
    std::size_t countedTotal = 0;
};

#endif
