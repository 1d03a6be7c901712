#ifndef HTTPSFRONTEND_H
#define HTTPSFRONTEND_H

#include "gameserver/common/httpmessage.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

// What the front end allows a connection: deadlines, sizes and counts.
struct HttpsLimits
{
    // From the accepted connection to the end of the TLS handshake.
    std::chrono::milliseconds handshake{5000};
    // From waiting for a request (after the handshake or the previous reply) to the end of
    // its head: a slow or idle client is dropped after this, however it trickles.
    std::chrono::milliseconds head{5000};
    // Reading the body, and writing the reply.
    std::chrono::milliseconds body{10000};
    std::chrono::milliseconds write{10000};
    std::size_t maxHeadBytes = 8 * 1024;
    std::size_t maxHeaders = 64;
    std::size_t maxBodyBytes = 64 * 1024;
    // Connections open at once, of all and of one client address (0: no limit per address). A
    // new connection beyond either makes room by closing the oldest one that waits for a request
    // (see ConnectionTable), and is closed at once only when all of them are busy with one.
    std::size_t maxConnections = 8192;
    std::size_t maxConnectionsPerAddress = 0;
    // Blocking handlers that may run at once.
    int workers = 32;
};

// Serves HTTPS, exactly TLS 1.2, on a few event-driven I/O threads, so that idle and slow
// connections cost a socket and some buffers each rather than a thread (a connection that has
// sent nothing yet, some 2 KB). A handler that may block (the console's reads) runs on a pool of
// worker threads; one that never blocks takes the request on the connection's own thread and
// replies from any thread, so that a request that waits for the store's commit holds no thread
// meanwhile. The reply goes back to the connection's own thread. One line is logged per request.
class HttpsFrontend
{
public:
    using Handler = std::function<ServerReply(const HttpRequest &request)>;
    // Told of every reply, on the connection's thread: the request's path (empty when the
    // request could not be read) and the status.
    using ReplyObserver = std::function<void(const QByteArray &path, int status)>;
    // Called exactly once per request, from any thread.
    using Reply = std::function<void(ServerReply reply)>;
    // Called on the connection's thread, which it must not hold up.
    using AsyncHandler = std::function<void(const HttpRequest &request, Reply reply)>;

    using Limits = HttpsLimits;

    explicit HttpsFrontend(Handler handler, Limits limits = Limits());
    HttpsFrontend(AsyncHandler handler, Limits limits);
    ~HttpsFrontend();
    HttpsFrontend(const HttpsFrontend &) = delete;
    HttpsFrontend &operator=(const HttpsFrontend &) = delete;

    // Before start: connections from these addresses (load balancers) must begin with a PROXY
    // header (version 2 or 1), and the client it names is theirs for the log and the handler;
    // a connection from them without one is closed. They count against the limit of all
    // connections, not against the one per address. From any other address a PROXY header is
    // not TLS, and ends the connection like any other garbage. False, with a message, for a
    // text that is not an IP address.
    bool setProxySources(const QStringList &addresses, QString *error);
    void observeReplies(ReplyObserver observer);

    // Loads the certificate and key, binds (SO_REUSEADDR, never SO_REUSEPORT, so a port in use
    // is refused) and starts serving. On failure returns false with a message.
    bool start(const QString &certPath, const QString &keyPath, const QString &address, int port,
               QString *error);
    // Loads the certificate and key again from the files start() was given, for the connections
    // that start from now on; those open keep theirs. When the new pair cannot be used, returns
    // false with a message and keeps the pair in use.
    bool reloadCertificate(QString *error);
    // Stops accepting, drops connections that wait for a request, lets replies being made
    // finish (for a bounded time), then returns. Safe to call at any moment, also twice.
    void stop();
    // From now on every reply ends its connection, so that clients go elsewhere for their next
    // request. drain() begins with it, unless it was called already.
    void beginDrain();
    // A stop that loses no request, for a restart behind a balancer: replies end their
    // connections; connections are accepted as long as they keep coming (until none came for
    // acceptQuiet, at most acceptLimit), so that the balancer's health check has time to send
    // players elsewhere; a connection idle since the drain began is closed after idleGrace;
    // then requests in flight finish. After `bound`, or once `cutShort` says so (asked a few
    // times a second), whatever is left ends as in stop().
    void drain(std::chrono::milliseconds bound, const std::function<bool()> &cutShort);
    static constexpr std::chrono::milliseconds acceptQuiet{500};
    static constexpr std::chrono::milliseconds acceptLimit{5000};
    static constexpr std::chrono::milliseconds idleGrace{1000};

    // Connections open at the moment.
    std::size_t openConnections() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

// A text as it may go into a log line: bytes outside printable ASCII and the backslash are
// written as \xNN, so that no request can add lines to the log or reach a terminal.
QByteArray escapeForLog(const QByteArray &text);

#endif
