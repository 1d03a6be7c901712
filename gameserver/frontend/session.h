#ifndef SESSION_H
#define SESSION_H

#include "gameserver/frontend/connectiontable.h"
#include "gameserver/frontend/httpsfrontend.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Session;

// What the listener and its connections share: the handler and its workers, the limits, the
// TLS context and the registry of open connections.
struct SessionShared
{
    SessionShared(HttpsFrontend::Handler handler, HttpsLimits limits)
        : blockingHandler(std::move(handler)), limits(limits),
          table(limits.maxConnections, limits.maxConnectionsPerAddress)
    {}
    SessionShared(HttpsFrontend::AsyncHandler handler, HttpsLimits limits)
        : handler(std::move(handler)), limits(limits),
          table(limits.maxConnections, limits.maxConnectionsPerAddress)
    {}

    // Registers a new connection unless there is no room for it; `evict` gets the connections
    // that end to make room.
    bool admit(const std::shared_ptr<Session> &session, const std::string &address,
               std::vector<std::shared_ptr<Session>> *evict);
    // Whether the connection waits for a request, and so may be closed to make room.
    void setWaiting(Session *session, bool waiting);
    void remove(Session *session);

    // The context that new connections start TLS with; a replaced one lives on in the
    // connections that use it.
    std::shared_ptr<boost::asio::ssl::context> tls() const;
    void setTls(std::shared_ptr<boost::asio::ssl::context> context);

    // Hands a request to the handler, from the connection's thread; `deliver` gets the reply
    // on whatever thread made it.
    void dispatch(const HttpRequest &request, HttpsFrontend::Reply deliver);
    // Returns once every request handed over has had its reply delivered and the handler has
    // released what it held of the reply.
    void waitForReplies();

    // One of the two is set.
    const HttpsFrontend::Handler blockingHandler;
    const HttpsFrontend::AsyncHandler handler;
    const HttpsLimits limits;
    // Set before serving starts.
    HttpsFrontend::ReplyObserver observer;
    std::atomic<bool> stopping{false};
    // Replies end their connections, so that clients go elsewhere for their next request.
    std::atomic<bool> draining{false};
    std::unique_ptr<boost::asio::thread_pool> workers;

    // Kept by the owner until the I/O context is gone, so that they outlive every session it
    // destroys.
    std::mutex sessionsMutex;
    std::condition_variable sessionsGone;
    std::map<ConnectionTable::Id, std::weak_ptr<Session>> sessions;
    ConnectionTable table;
    // The most connections open at once since the owner last looked.
    std::size_t peak = 0;

    std::mutex repliesMutex;
    std::condition_variable repliesDelivered;
    std::atomic<std::size_t> awaitingReply{0};

private:
    mutable std::mutex tlsMutex;
    std::shared_ptr<boost::asio::ssl::context> currentTls;
};

// Serves an accepted connection if there is room for it; it registers itself with `shared` and
// leaves when it ends. With `proxyHeader`, the connection must begin with a PROXY header, whose
// client then stands for `remote`.
void serveConnection(SessionShared &shared, boost::asio::ip::tcp::socket socket, std::string remote,
                     bool proxyHeader);
// On the connection's own strand: a connection that waits for a request is closed now; one whose
// reply is being made is closed after that reply.
void endConnection(const std::shared_ptr<Session> &session);
// While draining: a connection that has waited for its next request since before `since` is
// closed; one that has just sent or is sending one is served.
void closeIfIdleSince(const std::shared_ptr<Session> &session,
                      std::chrono::steady_clock::time_point since);

#endif
