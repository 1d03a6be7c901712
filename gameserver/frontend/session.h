#ifndef SESSION_H
#define SESSION_H

#include "gameserver/frontend/httpsfrontend.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class Session;

// What the listener and its connections share: the handler and its workers, the limits, the
// TLS context and the registry of open connections.
struct SessionShared
{
    SessionShared(HttpsFrontend::Handler handler, HttpsLimits limits)
        : handler(std::move(handler)), limits(limits)
    {}

    void add(const std::shared_ptr<Session> &session);
    void remove(Session *session);

    const HttpsFrontend::Handler handler;
    const HttpsLimits limits;
    std::atomic<bool> stopping{false};
    std::unique_ptr<boost::asio::thread_pool> workers;

    // Kept by the owner until the I/O context is gone, so that they outlive every session it
    // destroys.
    std::mutex sessionsMutex;
    std::condition_variable sessionsGone;
    std::map<Session *, std::weak_ptr<Session>> sessions;
    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
};

// Serves an accepted connection; it registers itself with `shared` and leaves when it ends.
void serveConnection(SessionShared &shared, boost::asio::ip::tcp::socket socket,
                     std::string remote);
// From stop(), on the connection's own strand: a connection that waits for a request is closed
// now; one whose reply is being made is closed after that reply.
void stopConnection(const std::shared_ptr<Session> &session);

#endif
