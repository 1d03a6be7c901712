#include "gameserver/frontend/session.h"

#include "gameserver/common/serverlog.h"
#include "gameserver/common/timestamp.h"
#include "gameserver/frontend/proxyheader.h"

#include <QFile>
#include <QTemporaryFile>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// How long a closing connection's remaining input is read and dropped.
constexpr std::chrono::milliseconds lingerTime{1000};

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The path without its query, with %XX sequences decoded; a malformed sequence stays as it is.
QByteArray decodedPath(beast::string_view target)
{
    const beast::string_view path = target.substr(0, target.find('?'));
    QByteArray out;
    out.reserve(static_cast<int>(path.size()));
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && hexValue(path[i + 1]) >= 0 &&
            hexValue(path[i + 2]) >= 0) {
            out.append(static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2])));
            i += 2;
        } else {
            out.append(path[i]);
        }
    }
    return out;
}

// A streamed body, written on the worker to a temporary file whose name is gone once it is open,
// so that the connection's thread sends it from disk and memory stays flat. Null on failure.
std::shared_ptr<http::file_body::value_type> spool(const ServerReply &reply)
{
    QTemporaryFile file;
    if (!file.open())
        return nullptr;
    const bool written = reply.stream(
        [&file](const QByteArray &chunk) { return file.write(chunk) == chunk.size(); });
    if (!written || !file.flush())
        return nullptr;
    auto body = std::make_shared<http::file_body::value_type>();
    beast::error_code ec;
    body->open(QFile::encodeName(file.fileName()).constData(), beast::file_mode::scan, ec);
    return ec ? nullptr : body;
}

QByteArray fromView(beast::string_view view)
{
    return QByteArray(view.data(), static_cast<int>(view.size()));
}

QByteArray logTime()
{
    return isoTimeUtcNow();
}

void logRequest(const std::string &remote, const QByteArray &method, const QByteArray &path,
                int status, std::size_t bodySize)
{
    serverlog::write(logTime() + ' ' + QByteArray::fromStdString(remote) + ' ' +
                     escapeForLog(method) + ' ' + escapeForLog(path) + ' ' +
                     QByteArray::number(status) + ' ' +
                     QByteArray::number(static_cast<qulonglong>(bodySize)));
}

} // namespace

// One connection: the TLS handshake, then requests one after another while the client keeps
// the connection. Every step runs on the connection's strand; only a blocking handler and the
// making of a reply that waits for the store run elsewhere. Until the client sends its first
// byte the connection holds only its socket and a timer: the TLS stream, with its buffers of
// some 70 KB, is made when there is a handshake to read.
class Session : public std::enable_shared_from_this<Session>
{
public:
    // With `proxyHeader`, the connection begins with a PROXY header, whose client then stands
    // for `remote`.
    Session(SessionShared &owner, tcp::socket socket, std::string remote, bool proxyHeader)
        : owner(owner), socket(std::move(socket)), firstBytes(this->socket.get_executor()),
          remote(std::move(remote)), proxyHeader(proxyHeader)
    {}
    ~Session() { owner.remove(this); }

    void run()
    {
        const auto deadline = net::steady_timer::clock_type::now() + owner.limits.handshake;
        firstBytes.expires_at(deadline);
        firstBytes.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec)
                self->close();
        });
        // A peek, not a wait for readiness: it also sees bytes that came before it was asked.
        socket.async_receive(
            net::buffer(&peeked, 1), tcp::socket::message_peek,
            [self = shared_from_this(), deadline](beast::error_code ec, std::size_t) {
                self->firstBytes.cancel();
                if (!ec && !self->ending)
                    self->handshake(deadline);
            });
    }

    net::any_io_executor executor() { return firstBytes.get_executor(); }

    // A connection that waits for a request is closed now; one whose reply is being made is
    // closed after that reply.
    void end()
    {
        ending = true;
        if (!busy)
            close();
    }

    void closeIfIdleSince(std::chrono::steady_clock::time_point since)
    {
        if (waitingForHead && waitingSince <= since)
            close();
    }

private:
    // The PROXY header, when one is expected, and the TLS handshake share one deadline.
    void handshake(net::steady_timer::time_point deadline)
    {
        tls = owner.tls();
        stream.emplace(std::move(socket), *tls);
        beast::get_lowest_layer(*stream).expires_at(deadline);
        if (!proxyHeader) {
            startTls();
            return;
        }
        early = std::make_unique<std::array<unsigned char, maxProxyHeaderSize>>();
        readProxyHeader();
    }

    void readProxyHeader()
    {
        beast::get_lowest_layer(*stream).async_read_some(
            net::buffer(early->data() + earlySize, early->size() - earlySize),
            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                if (!ec)
                    self->onProxyBytes(n);
            });
    }

    void onProxyBytes(std::size_t n)
    {
        earlySize += n;
        const ProxyHeader header = parseProxyHeader(early->data(), earlySize);
        if (header.status == ProxyHeader::Status::NeedMore && earlySize < early->size()) {
            readProxyHeader();
            return;
        }
        if (header.status != ProxyHeader::Status::Complete) {
            // The balancer is set up wrongly, or someone else has its address: worth a line.
            serverlog::write(logTime() + ' ' + QByteArray::fromStdString(remote) +
                             " closed: no valid PROXY header");
            close();
            return;
        }
        if (!header.source.empty())
            remote = header.source;
        earlyUsed = header.length;
        startTls();
    }

    // What came after a PROXY header already belongs to the handshake.
    void startTls()
    {
        const net::const_buffer rest =
            early ? net::const_buffer(early->data() + earlyUsed, earlySize - earlyUsed)
                  : net::const_buffer();
        stream->async_handshake(ssl::stream_base::server, rest,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->early.reset();
                                    if (!ec)
                                        self->readHead();
                                });
    }

    void readHead()
    {
        if (owner.stopping || ending)
            return;
        waitingForHead = true;
        waitingSince = std::chrono::steady_clock::now();
        // What a large request left behind is given back while the connection waits.
        if (buffer.size() == 0)
            buffer.shrink_to_fit();
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(owner.limits.maxHeadBytes));
        // A declared length is checked in onHead(), once the whole head is read. (Not none: the
        // parser takes any length as over a limit of none.)
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        beast::get_lowest_layer(*stream).expires_after(owner.limits.head);
        http::async_read_header(
            *stream, buffer, *parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
    }

    void onHead(beast::error_code ec)
    {
        waitingForHead = false;
        if (ec) {
            refuseUnreadable(ec);
            return;
        }
        const auto &request = parser->get();
        if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) >
            owner.limits.maxHeaders) {
            refuse(431, "too many header fields");
            return;
        }
        const boost::optional<std::uint64_t> declared = parser->content_length();
        if (declared && *declared > owner.limits.maxBodyBytes) {
            // What of the body has not arrived yet is read and dropped after the reply.
            unreadBody = *declared - std::min<std::uint64_t>(*declared, buffer.size());
            refuse(413, "the body is too large");
            return;
        }
        // A chunked body is held to the limit as it comes.
        parser->body_limit(owner.limits.maxBodyBytes);
        if (beast::iequals(request[http::field::expect], "100-continue")) {
            static const char continueLine[] = "HTTP/1.1 100 Continue\r\n\r\n";
            beast::get_lowest_layer(*stream).expires_after(owner.limits.write);
            net::async_write(*stream, net::buffer(continueLine, sizeof continueLine - 1),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec)
                                     self->close();
                                 else
                                     self->readBody();
                             });
            return;
        }
        readBody();
    }

    void readBody()
    {
        beast::get_lowest_layer(*stream).expires_after(owner.limits.body);
        http::async_read(
            *stream, buffer, *parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
    }

    void onBody(beast::error_code ec)
    {
        if (ec) {
            refuseUnreadable(ec);
            return;
        }
        const auto &request = parser->get();
        method = fromView(request.method_string());
        path = decodedPath(request.target());
        keepAlive = request.keep_alive();
        head = request.method() == http::verb::head;
        setBusy(true);
        HttpRequest incoming;
        incoming.method = method;
        incoming.path = path;
        const beast::string_view target = request.target();
        const std::size_t question = target.find('?');
        if (question != beast::string_view::npos)
            incoming.query = fromView(target.substr(question + 1));
        for (const auto &field : request) {
            incoming.headers.append(
                qMakePair(fromView(field.name_string()), fromView(field.value())));
        }
        incoming.body = QByteArray::fromStdString(request.body());
        incoming.client = QByteArray::fromStdString(remote);
        parser.reset();
        owner.dispatch(incoming, [self = shared_from_this()](ServerReply reply) {
            std::shared_ptr<http::file_body::value_type> spooled;
            if (reply.stream) {
                spooled = spool(reply);
                if (!spooled) {
                    reply = ServerReply();
                    reply.status = 500;
                    reply.body = "{\"error\":\"the reply could not be made\"}";
                }
                reply.stream = nullptr;
            }
            net::post(self->executor(),
                      [self, reply = std::move(reply), spooled] { self->respond(reply, spooled); });
        });
    }

    // A request that cannot be read: refused when the client deserves an answer, otherwise
    // (closed, timed out, stopped) the connection just ends.
    void refuseUnreadable(beast::error_code ec)
    {
        if (ec == http::error::header_limit)
            refuse(431, "the request head is too large");
        else if (ec == http::error::body_limit)
            refuse(413, "the body is too large");
        else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message)
            refuse(400, "the request cannot be read");
        else
            close();
    }

    void refuse(int status, const char *message)
    {
        setBusy(true);
        keepAlive = false;
        head = false;
        if (method.isEmpty() && parser) {
            // The request line is kept even when a later part of the head was refused.
            method = fromView(parser->get().method_string());
            path = decodedPath(parser->get().target());
        }
        ServerReply reply;
        reply.status = status;
        reply.body = QByteArray("{\"error\":\"") + message + "\"}";
        respond(reply);
    }

    void respond(const ServerReply &reply,
                 const std::shared_ptr<http::file_body::value_type> &spooled = nullptr)
    {
        const std::uint64_t size =
            spooled ? spooled->size() : static_cast<std::uint64_t>(reply.body.size());
        logRequest(remote, method.isEmpty() ? QByteArray("-") : method,
                   path.isEmpty() ? QByteArray("-") : path, reply.status,
                   static_cast<std::size_t>(size));
        if (owner.observer)
            owner.observer(path, reply.status);
        keepAlive = keepAlive && !owner.stopping && !owner.draining && !ending;
        const auto fill = [&](auto &message) {
            message.version(11);
            message.result(static_cast<unsigned>(reply.status));
            message.set(http::field::content_type, reply.contentType.toStdString());
            if (!reply.allow.isEmpty())
                message.set(http::field::allow, reply.allow.toStdString());
            for (const auto &header : reply.headers)
                message.set(header.first.toStdString(), header.second.toStdString());
            message.keep_alive(keepAlive);
        };
        beast::get_lowest_layer(*stream).expires_after(owner.limits.write);
        if (spooled && !head) {
            fileResponse.emplace();
            fill(*fileResponse);
            fileResponse->body() = std::move(*spooled);
            fileResponse->prepare_payload();
            http::async_write(*stream, *fileResponse,
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  self->onWritten(ec);
                              });
            return;
        }
        response.emplace();
        fill(*response);
        if (head) {
            response->content_length(size);
        } else {
            response->body() = reply.body.toStdString();
            response->prepare_payload();
        }
        http::async_write(*stream, *response,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->onWritten(ec);
                          });
    }

    void onWritten(beast::error_code ec)
    {
        setBusy(false);
        response.reset();
        fileResponse.reset();
        method.clear();
        path.clear();
        if (ec || owner.stopping || ending)
            close();
        else if (!keepAlive)
            linger();
        else
            readHead();
    }

    // The client may still be sending a body that was refused; closing with unread input would
    // reset the connection and lose the reply, and a client that sees the connection end while
    // it sends may never read the reply at all. So the rest of a declared body is read and
    // dropped first, then the sending side is closed and what still comes is dropped too, until
    // the client closes or the deadline passes.
    void linger()
    {
        beast::get_lowest_layer(*stream).expires_after(lingerTime);
        drained = std::make_unique<std::array<char, 4096>>();
        if (unreadBody > 0)
            dropBody();
        else
            endSending();
    }

    void dropBody()
    {
        stream->async_read_some(
            net::buffer(*drained),
            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                self->unreadBody -= std::min<std::uint64_t>(n, self->unreadBody);
                if (ec || self->owner.stopping)
                    self->close();
                else if (self->unreadBody > 0)
                    self->dropBody();
                else
                    self->endSending();
            });
    }

    void endSending()
    {
        beast::error_code ignored;
        beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
        drain();
    }

    void drain()
    {
        beast::get_lowest_layer(*stream).async_read_some(
            net::buffer(*drained),
            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec || self->owner.stopping)
                    self->close();
                else
                    self->drain();
            });
    }

    void close()
    {
        beast::error_code ignored;
        if (!stream) {
            firstBytes.cancel();
            socket.close(ignored);
            return;
        }
        beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*stream).close();
    }

    void setBusy(bool now)
    {
        busy = now;
        owner.setWaiting(this, !now);
    }

    SessionShared &owner;
    // The accepted socket, until the TLS stream takes it over.
    tcp::socket socket;
    net::steady_timer firstBytes;
    char peeked = 0;
    std::shared_ptr<ssl::context> tls;
    boost::optional<beast::ssl_stream<beast::tcp_stream>> stream;
    // The peer's address, or the client's that its PROXY header names.
    std::string remote;
    const bool proxyHeader;
    // The bytes read before the handshake, while a PROXY header is expected: the header, and
    // what came after it, which the handshake takes.
    std::unique_ptr<std::array<unsigned char, maxProxyHeaderSize>> early;
    std::size_t earlySize = 0;
    std::size_t earlyUsed = 0;
    beast::flat_buffer buffer;
    boost::optional<http::request_parser<http::string_body>> parser;
    boost::optional<http::response<http::string_body>> response;
    boost::optional<http::response<http::file_body>> fileResponse;
    std::unique_ptr<std::array<char, 4096>> drained;
    // Bytes of a refused body the client declared but has not sent yet.
    std::uint64_t unreadBody = 0;
    QByteArray method;
    QByteArray path;
    bool keepAlive = false;
    bool head = false;
    // Between a whole request and the end of its reply.
    bool busy = false;
    // Closed as soon as it is not busy: the server stops, or the connection makes room.
    bool ending = false;
    // From the end of the handshake or of a reply to the end of the next request's head.
    bool waitingForHead = false;
    std::chrono::steady_clock::time_point waitingSince;
};

bool SessionShared::admit(const std::shared_ptr<Session> &session, const std::string &address,
                          std::vector<std::shared_ptr<Session>> *evict)
{
    std::vector<ConnectionTable::Id> room;
    std::lock_guard<std::mutex> lock(sessionsMutex);
    if (!table.admit(session.get(), address, &room))
        return false;
    sessions.emplace(session.get(), session);
    peak = std::max(peak, sessions.size());
    for (const ConnectionTable::Id id : room) {
        const auto found = sessions.find(id);
        if (found != sessions.end())
            if (std::shared_ptr<Session> victim = found->second.lock())
                evict->push_back(std::move(victim));
    }
    return true;
}

void SessionShared::setWaiting(Session *session, bool waiting)
{
    std::lock_guard<std::mutex> lock(sessionsMutex);
    table.setWaiting(session, waiting);
}

void SessionShared::remove(Session *session)
{
    std::lock_guard<std::mutex> lock(sessionsMutex);
    table.remove(session);
    sessions.erase(session);
    if (sessions.empty())
        sessionsGone.notify_all();
}

std::shared_ptr<ssl::context> SessionShared::tls() const
{
    std::lock_guard<std::mutex> lock(tlsMutex);
    return currentTls;
}

void SessionShared::setTls(std::shared_ptr<ssl::context> context)
{
    std::lock_guard<std::mutex> lock(tlsMutex);
    currentTls = std::move(context);
}

namespace {

// Counts a request as awaiting its reply until the handler has let go of `deliver`, and with it
// of the session it holds: a session must not outlive its I/O context on the writer's thread.
class PendingReply
{
public:
    PendingReply(SessionShared &owner, HttpsFrontend::Reply deliver)
        : owner(owner), deliver(std::move(deliver))
    {
        ++owner.awaitingReply;
    }
    PendingReply(const PendingReply &) = delete;
    PendingReply &operator=(const PendingReply &) = delete;
    ~PendingReply()
    {
        deliver = nullptr;
        // Only the last reply owed takes the lock, so that its wake-up follows the waiter's check.
        if (--owner.awaitingReply == 0) {
            std::lock_guard<std::mutex> lock(owner.repliesMutex);
            owner.repliesDelivered.notify_all();
        }
    }

    SessionShared &owner;
    HttpsFrontend::Reply deliver;
};

} // namespace

void SessionShared::dispatch(const HttpRequest &request, HttpsFrontend::Reply deliver)
{
    const auto pending = std::make_shared<PendingReply>(*this, std::move(deliver));
    HttpsFrontend::Reply reply = [pending](ServerReply answer) {
        pending->deliver(std::move(answer));
    };
    if (handler) {
        handler(request, std::move(reply));
        return;
    }
    // It may wait (for the store, say), so it runs on a worker, never on an I/O thread.
    net::post(*workers,
              [this, request, reply = std::move(reply)] { reply(blockingHandler(request)); });
}

void SessionShared::waitForReplies()
{
    std::unique_lock<std::mutex> lock(repliesMutex);
    repliesDelivered.wait(lock, [this] { return awaitingReply == 0; });
}

void serveConnection(SessionShared &shared, tcp::socket socket, std::string remote,
                     bool proxyHeader)
{
    const auto session = std::make_shared<Session>(shared, std::move(socket), remote, proxyHeader);
    std::vector<std::shared_ptr<Session>> evict;
    // A balancer's connections are its players': none of them is held to its address's limit.
    if (!shared.admit(session, proxyHeader ? std::string() : remote, &evict))
        return;
    for (const std::shared_ptr<Session> &victim : evict)
        endConnection(victim);
    session->run();
}

void endConnection(const std::shared_ptr<Session> &session)
{
    net::post(
        session->executor(), [session] { session->end(); });
}

void closeIfIdleSince(const std::shared_ptr<Session> &session,
                      std::chrono::steady_clock::time_point since)
{
    net::post(
        session->executor(), [session, since] { session->closeIfIdleSince(since); });
}
