/*
 * Keeps the counts per address and overall, with each entry holding iterators into both waiting
 * lists so that it can leave them in constant time. admit may pick a waiting victim and uncounts
 * it at once; the victim stays in `entries`, uncounted, until the owner calls remove.
 */
#include "gameserver/frontend/connectiontable.h"

ConnectionTable::ConnectionTable(std::size_t total, std::size_t perAddress)
    : total(total), perAddress(perAddress)
{}

bool ConnectionTable::admit(Id id, const std::string &address, std::vector<Id> *evict)
{
    evict->clear();
    // One victim is enough: closing one of its own address makes room in the total as well.
    Id victim = nullptr;
    const auto from = addresses.find(address);
    // Example: perAddress 2 and two open from this address, one of them waiting: that one is
    // evicted and the new one admitted, leaving the address at 2. An empty address skips this
    // branch.
    if (perAddress > 0 && !address.empty() && from != addresses.end() &&
        from->second.open >= perAddress) {
        if (from->second.waiting.empty())
            return false;
        victim = from->second.waiting.front();
    } else if (countedTotal >= total) {
        if (waiting.empty())
            return false;
        victim = waiting.front();
    }
    if (victim) {
        uncount(entries.at(victim));
        evict->push_back(victim);
    }
    Entry &entry = entries[id];
    entry.address = address;
    ++addresses[address].open;
    ++countedTotal;
    setWaiting(id, true);
    return true;
}

void ConnectionTable::setWaiting(Id id, bool nowWaiting)
{
    const auto found = entries.find(id);
    // An evicted entry is uncounted and never re-enters a waiting list, which keeps it from being
    // chosen twice.
    if (found == entries.end() || !found->second.counted)
        return;
    Entry &entry = found->second;
    stopWaiting(entry);
    if (nowWaiting) {
        std::list<Id> &ofAddress = addresses.at(entry.address).waiting;
        entry.inAll = waiting.insert(waiting.end(), id);
        entry.inAddress = ofAddress.insert(ofAddress.end(), id);
        entry.waiting = true;
    }
}

void ConnectionTable::remove(Id id)
{
    const auto found = entries.find(id);
    if (found == entries.end())
        return;
    if (found->second.counted)
        uncount(found->second);
    entries.erase(found);
}

void ConnectionTable::stopWaiting(Entry &entry)
{
    if (!entry.waiting)
        return;
    waiting.erase(entry.inAll);
    addresses.at(entry.address).waiting.erase(entry.inAddress);
    entry.waiting = false;
}

void ConnectionTable::uncount(Entry &entry)
{
    stopWaiting(entry);
    entry.counted = false;
    --countedTotal;
    const auto from = addresses.find(entry.address);
    // The address is dropped once it has nothing open, so the map holds only addresses in use.
    if (--from->second.open == 0)
        addresses.erase(from);
}
