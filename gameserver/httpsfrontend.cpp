#include "httpsfrontend.h"

#include "gameserver.h"

#include <QDateTime>
#include <QFileInfo>

#include <httplib.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <sys/socket.h>

namespace {

constexpr size_t workerThreads = 32;
constexpr time_t keepAliveSeconds = 2;

void logRequest(const httplib::Request &req, const httplib::Response &res)
{
    const QByteArray time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1();
    // One call per line keeps lines from different threads whole.
    std::fprintf(stderr, "%s %s %s %s %d %zu\n", time.constData(), req.remote_addr.c_str(),
                 req.method.c_str(), req.path.c_str(), res.status, res.body.size());
}

QString checkReadable(const QString &path, const char *what)
{
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        return QStringLiteral("the %1 file %2 does not exist or cannot be read")
            .arg(QLatin1String(what), path);
    }
    return QString();
}

} // namespace

HttpsFrontend::HttpsFrontend(const GameServer &server) : server(server) {}

HttpsFrontend::~HttpsFrontend()
{
    stop();
}

bool HttpsFrontend::start(const QString &certPath, const QString &keyPath, const QString &address,
                          int port, std::function<void()> onFailure, QString *error)
{
    QString problem = checkReadable(certPath, "certificate");
    if (problem.isEmpty()) {
        problem = checkReadable(keyPath, "key");
    }
    if (!problem.isEmpty()) {
        *error = problem;
        return false;
    }
    https = std::make_unique<httplib::SSLServer>(certPath.toLocal8Bit().constData(),
                                                 keyPath.toLocal8Bit().constData());
    if (!https->is_valid()) {
        *error = QStringLiteral("the certificate %1 and key %2 cannot be used together")
                     .arg(certPath, keyPath);
        https.reset();
        return false;
    }
    SSL_CTX *context = https->ssl_context();
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);

    https->set_payload_max_length(GameServer::maxBodySize);
    // Headers and body go out in separate writes; Nagle's algorithm would hold the second
    // until the client's delayed acknowledgement, some 40 ms per reply.
    https->set_tcp_nodelay(true);
    // An idle keep-alive connection holds a worker until it times out; a game keeps a few open,
    // so the pool is larger than the library's default of eight.
    https->new_task_queue = [] { return new httplib::ThreadPool(workerThreads); };
    // stop() waits for idle keep-alive connections to time out, so keep that short.
    https->set_keep_alive_timeout(keepAliveSeconds);
    const auto route = [this](const httplib::Request &req, httplib::Response &res) {
        const ServerReply reply =
            server.handle(QByteArray::fromStdString(req.method),
                          QByteArray::fromStdString(req.path), QByteArray::fromStdString(req.body));
        res.status = reply.status;
        res.set_content(reply.body.toStdString(), "application/json");
        if (!reply.allow.isEmpty()) {
            res.set_header("Allow", reply.allow.toStdString());
        }
    };
    const char *everything = ".*";
    https->Get(everything, route);
    https->Post(everything, route);
    https->Put(everything, route);
    https->Patch(everything, route);
    https->Delete(everything, route);
    https->Options(everything, route);
    // Refusals made by the library itself (a body over the limit, an unreadable request) get a
    // JSON body like ours.
    const httplib::Server::HandlerWithResponse describeRefusal = [](const httplib::Request &,
                                                                    httplib::Response &res) {
        if (!res.body.empty()) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        const std::string message =
            res.status == 413 ? "the body is too large" : "the request cannot be read";
        res.set_content("{\"error\":\"" + message + "\"}", "application/json");
        return httplib::Server::HandlerResponse::Handled;
    };
    https->set_error_handler(describeRefusal);
    https->set_logger(logRequest);

    // The library's default adds SO_REUSEPORT, with which a second server on the same port
    // silently shares the connections; SO_REUSEADDR alone still allows a quick restart.
    https->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    if (!https->bind_to_port(address.toStdString(), port)) {
        *error = QStringLiteral("cannot listen on %1 port %2 (in use, or not an address of "
                                "this machine)")
                     .arg(address)
                     .arg(port);
        https.reset();
        return false;
    }
    listener = std::thread([this, onFailure = std::move(onFailure)] {
        if (!https->listen_after_bind() && onFailure) {
            onFailure();
        }
    });
    return true;
}

void HttpsFrontend::stop()
{
    if (https) {
        https->stop();
    }
    if (listener.joinable()) {
        listener.join();
    }
    https.reset();
}
