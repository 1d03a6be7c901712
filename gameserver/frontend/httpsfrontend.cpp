#include "gameserver/frontend/httpsfrontend.h"

#include "gameserver/frontend/session.h"

#include <QFileInfo>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <mutex>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// stop() waits this long for replies in progress before it drops the rest.
constexpr std::chrono::milliseconds stopGrace{800};
// How often drain() looks again.
constexpr std::chrono::milliseconds drainPoll{50};
// When the process is out of file descriptors, accepting again at once would spin.
constexpr std::chrono::milliseconds acceptPause{100};
// How often the listener looks whether many connections went away since it last looked, and
// how many make it give the memory they held back to the system. The allocator keeps freed
// memory for reuse, so a burst of connections would otherwise leave the process at its peak.
constexpr std::chrono::seconds trimInterval{1};
constexpr std::size_t trimAfterClosed = 256;

QString checkReadable(const QString &path, const char *what)
{
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        return QStringLiteral("the %1 file %2 does not exist or cannot be read")
            .arg(QLatin1String(what), path);
    }
    return QString();
}

// A TLS 1.2 server context with the certificate chain (the server's certificate first, then
// the intermediates, in one PEM file) and its key; null with a message when they cannot be used.
std::shared_ptr<ssl::context> makeContext(const QString &certPath, const QString &keyPath,
                                          QString *error)
{
    QString problem = checkReadable(certPath, "certificate");
    if (problem.isEmpty())
        problem = checkReadable(keyPath, "key");
    if (!problem.isEmpty()) {
        *error = problem;
        return nullptr;
    }
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX *context = tls->native_handle();
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    // An idle connection then holds no read buffer inside OpenSSL.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    beast::error_code ec;
    tls->use_certificate_chain_file(certPath.toStdString(), ec);
    if (!ec)
        tls->use_private_key_file(keyPath.toStdString(), ssl::context::pem, ec);
    if (ec || SSL_CTX_check_private_key(context) != 1) {
        *error = QStringLiteral("the certificate %1 and key %2 cannot be used together")
                     .arg(certPath, keyPath);
        return nullptr;
    }
    return tls;
}

// An IPv4 client reaching an IPv6 socket is the same client as over IPv4.
net::ip::address plain(const net::ip::address &address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address;
}

void releaseFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace

QByteArray escapeForLog(const QByteArray &text)
{
    static const char digits[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || byte == '\\') {
            out.append("\\x");
            out.append(digits[byte >> 4]);
            out.append(digits[byte & 0x0f]);
        } else {
            out.append(c);
        }
    }
    return out;
}

class HttpsFrontend::Impl : public SessionShared
{
public:
    Impl(Handler handler, Limits limits) : SessionShared(std::move(handler), limits) {}
    Impl(AsyncHandler handler, Limits limits) : SessionShared(std::move(handler), limits) {}

    bool start(const QString &certPath, const QString &keyPath, const QString &address, int port,
               QString *error);
    void stop();
    void beginDrain();
    void drain(std::chrono::milliseconds bound, const std::function<bool()> &cutShort);

    void accept();
    void watchMemory();
    std::vector<std::shared_ptr<Session>> openSessions();

    QString certPath;
    QString keyPath;
    // One event loop per I/O thread, each serving the connections it was given, so that no
    // event is handed from one thread to another; the first also accepts.
    std::vector<std::unique_ptr<net::io_context>> contexts;
    // Keeps the loops running while they have no connection.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
    std::size_t nextContext = 0;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<net::steady_timer> acceptTimer;
    std::unique_ptr<net::steady_timer> trimTimer;
    std::vector<net::ip::address> proxySources;
    // When the last connection was accepted, as Clock's count.
    std::atomic<Clock::rep> lastAccept{0};
    std::atomic<bool> listening{false};
    // When replies began to end their connections.
    Clock::time_point drainBegan;
    std::vector<std::thread> ioThreads;
    bool started = false;
};

bool HttpsFrontend::Impl::start(const QString &certPath, const QString &keyPath,
                                const QString &address, int port, QString *error)
{
    std::shared_ptr<ssl::context> context = makeContext(certPath, keyPath, error);
    if (!context)
        return false;
    setTls(std::move(context));
    this->certPath = certPath;
    this->keyPath = keyPath;

    beast::error_code ec;
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < threads; ++i)
        contexts.push_back(std::make_unique<net::io_context>(1));
    acceptor = std::make_unique<tcp::acceptor>(net::make_strand(*contexts.front()));
    acceptTimer = std::make_unique<net::steady_timer>(acceptor->get_executor());
    trimTimer = std::make_unique<net::steady_timer>(acceptor->get_executor());
    const net::ip::address ip = net::ip::make_address(address.toStdString(), ec);
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    if (!ec)
        acceptor->open(endpoint.protocol(), ec);
    if (!ec) {
        // SO_REUSEADDR alone allows a quick restart; SO_REUSEPORT would let a second server
        // share the port silently.
        acceptor->set_option(net::socket_base::reuse_address(true), ec);
    }
    if (!ec)
        acceptor->bind(endpoint, ec);
    if (!ec)
        acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = QStringLiteral("cannot listen on %1 port %2 (in use, or not an address of "
                                "this machine)")
                     .arg(address)
                     .arg(port);
        trimTimer.reset();
        acceptTimer.reset();
        acceptor.reset();
        contexts.clear();
        return false;
    }

    if (blockingHandler)
        workers = std::make_unique<net::thread_pool>(static_cast<std::size_t>(limits.workers));
    listening = true;
    accept();
    watchMemory();
    for (const std::unique_ptr<net::io_context> &context : contexts) {
        keepRunning.push_back(net::make_work_guard(*context));
        ioThreads.emplace_back([&context] { context->run(); });
    }
    started = true;
    return true;
}

void HttpsFrontend::Impl::accept()
{
    acceptor->async_accept(
        net::make_strand(*contexts[nextContext++ % contexts.size()]),
        [this](beast::error_code ec, tcp::socket socket) {
            // Closed by drain() or stop().
            if (ec == net::error::operation_aborted || stopping || !acceptor->is_open())
                return;
            if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
                acceptTimer->expires_after(acceptPause);
                acceptTimer->async_wait([this](beast::error_code waitError) {
                    if (!waitError && !stopping)
                        accept();
                });
                return;
            }
            if (!ec) {
                beast::error_code ignored;
                const net::ip::address peer = plain(socket.remote_endpoint(ignored).address());
                lastAccept = Clock::now().time_since_epoch().count();
                socket.set_option(tcp::no_delay(true), ignored);
                const bool proxied =
                    std::find(proxySources.begin(), proxySources.end(), peer) != proxySources.end();
                serveConnection(*this, std::move(socket), peer.to_string(), proxied);
            }
            accept();
        });
}

void HttpsFrontend::Impl::watchMemory()
{
    trimTimer->expires_after(trimInterval);
    trimTimer->async_wait([this](beast::error_code ec) {
        if (ec || stopping)
            return;
        bool release = false;
        {
            std::lock_guard<std::mutex> lock(sessionsMutex);
            release = peak >= sessions.size() + trimAfterClosed;
            peak = sessions.size();
        }
        if (release)
            releaseFreedMemory();
        watchMemory();
    });
}

std::vector<std::shared_ptr<Session>> HttpsFrontend::Impl::openSessions()
{
    std::vector<std::shared_ptr<Session>> open;
    std::lock_guard<std::mutex> lock(sessionsMutex);
    for (const auto &entry : sessions)
        if (std::shared_ptr<Session> session = entry.second.lock())
            open.push_back(std::move(session));
    return open;
}

void HttpsFrontend::Impl::beginDrain()
{
    if (!draining.exchange(true))
        drainBegan = Clock::now();
}

void HttpsFrontend::Impl::drain(std::chrono::milliseconds bound,
                                const std::function<bool()> &cutShort)
{
    if (!started)
        return;
    beginDrain();
    const Clock::time_point begin = drainBegan;
    bool idleClosed = false;
    bool closing = false;
    while (Clock::now() - begin < bound && !(cutShort && cutShort())) {
        const Clock::time_point now = Clock::now();
        if (!idleClosed && now - begin >= idleGrace) {
            idleClosed = true;
            for (const std::shared_ptr<Session> &session : openSessions())
                closeIfIdleSince(session, begin);
        }
        const Clock::time_point lastConnection =
            std::max(begin, Clock::time_point(Clock::duration(lastAccept.load())));
        if (!closing && (now - lastConnection >= acceptQuiet || now - begin >= acceptLimit)) {
            closing = true;
            net::post(acceptor->get_executor(), [this] {
                beast::error_code ignored;
                acceptor->close(ignored);
                acceptTimer->cancel();
                listening = false;
            });
        }
        std::unique_lock<std::mutex> lock(sessionsMutex);
        if (!listening && sessions.empty())
            break;
        sessionsGone.wait_for(lock, drainPoll);
    }
    stop();
}

void HttpsFrontend::Impl::stop()
{
    if (!started)
        return;
    started = false;
    stopping = true;
    net::post(acceptor->get_executor(), [this] {
        beast::error_code ignored;
        acceptor->close(ignored);
        acceptTimer->cancel();
        trimTimer->cancel();
        listening = false;
    });
    std::vector<std::shared_ptr<Session>> open = openSessions();
    for (const std::shared_ptr<Session> &session : open)
        endConnection(session);
    // Released outside the lock: the last reference ends the session, which takes the lock.
    open.clear();
    {
        std::unique_lock<std::mutex> lock(sessionsMutex);
        sessionsGone.wait_for(lock, stopGrace, [this] { return sessions.empty(); });
    }
    keepRunning.clear();
    for (const std::unique_ptr<net::io_context> &context : contexts)
        context->stop();
    for (std::thread &thread : ioThreads)
        thread.join();
    ioThreads.clear();
    // Replies still to come are posted to the stopped context, which drops them below.
    waitForReplies();
    if (workers)
        workers->join();
    // Sessions still held by pending work end here, while the registry and TLS context live.
    trimTimer.reset();
    acceptTimer.reset();
    acceptor.reset();
    contexts.clear();
    workers.reset();
}

HttpsFrontend::HttpsFrontend(Handler handler, Limits limits)
    : impl(std::make_unique<Impl>(std::move(handler), limits))
{}

HttpsFrontend::HttpsFrontend(AsyncHandler handler, Limits limits)
    : impl(std::make_unique<Impl>(std::move(handler), limits))
{}

HttpsFrontend::~HttpsFrontend()
{
    stop();
}

bool HttpsFrontend::start(const QString &certPath, const QString &keyPath, const QString &address,
                          int port, QString *error)
{
    return impl->start(certPath, keyPath, address, port, error);
}

bool HttpsFrontend::reloadCertificate(QString *error)
{
    std::shared_ptr<ssl::context> context = makeContext(impl->certPath, impl->keyPath, error);
    if (!context)
        return false;
    impl->setTls(std::move(context));
    return true;
}

void HttpsFrontend::stop()
{
    impl->stop();
}

void HttpsFrontend::beginDrain()
{
    impl->beginDrain();
}

void HttpsFrontend::drain(std::chrono::milliseconds bound, const std::function<bool()> &cutShort)
{
    impl->drain(bound, cutShort);
}

bool HttpsFrontend::setProxySources(const QStringList &addresses, QString *error)
{
    impl->proxySources.clear();
    for (const QString &name : addresses) {
        beast::error_code invalid;
        impl->proxySources.push_back(plain(net::ip::make_address(name.toStdString(), invalid)));
        if (invalid) {
            *error = QStringLiteral("%1 is not an IP address").arg(name);
            return false;
        }
    }
    return true;
}

void HttpsFrontend::observeReplies(ReplyObserver observer)
{
    impl->observer = std::move(observer);
}

std::size_t HttpsFrontend::openConnections() const
{
    std::lock_guard<std::mutex> lock(impl->sessionsMutex);
    return impl->sessions.size();
}
