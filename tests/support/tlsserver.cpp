#include "tests/support/tlsserver.h"

#include <httplib.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

namespace testsupport {
namespace {

const char opensslConfig[] = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = Velmora Test
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
authorityKeyIdentifier = keyid
[other_host_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:elsewhere.invalid
authorityKeyIdentifier = keyid
)";

// Runs openssl in dir and waits up to a minute; a timeout, crash or nonzero exit ends the process
// with openssl's output, which MergedChannels makes include its error stream.
void runOpenssl(const QStringList &arguments, const QString &dir)
{
    QProcess openssl;
    openssl.setWorkingDirectory(dir);
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        qFatal("openssl %s failed: %s", qPrintable(arguments.join(QLatin1Char(' '))),
               openssl.readAll().constData());
    }
}

// Arguments added to each req call: a new P-256 EC key written without a passphrase.
QStringList ecKey()
{
    return {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
}

// The certificates, made with the openssl command in a directory that lives until the process
// ends: the test CA and the trusted server certificate at once, the ones a client must refuse
// when a test first asks for them.
class Certificates
{
public:
    QString caPath;

    Certificates()
    {
        if (!dir.isValid())
            qFatal("cannot create a temporary directory for test certificates");
        QFile config(dir.filePath(QStringLiteral("openssl.cnf")));
        if (!config.open(QIODevice::WriteOnly) || config.write(opensslConfig) < 0)
            qFatal("cannot write the openssl configuration");
        config.close();
        // The CA comes first, since issue signs the server certificate with ca.pem and ca.key.
        makeCa(QStringLiteral("ca"), QStringLiteral("/CN=Velmora Test CA"));
        caPath = dir.filePath(QStringLiteral("ca.pem"));
        issue(QStringLiteral("server"), QStringLiteral("/CN=localhost"),
              QStringLiteral("server_ext"), QStringLiteral("ca"));
        made.insert(TlsServer::Identity::Trusted);
    }

    // The certificate and key files for an identity, made on first use.
    QPair<QString, QString> serverFiles(TlsServer::Identity identity)
    {
        // The lock makes concurrent first requests for an identity run openssl only once.
        std::lock_guard<std::mutex> lock(mutex);
        const QString name = fileName(identity);
        if (made.count(identity) == 0) {
            if (identity == TlsServer::Identity::UnknownCa) {
                // Names the same hosts as the trusted certificate; only its issuer differs.
                makeCa(QStringLiteral("unknown-ca"), QStringLiteral("/CN=Velmora Unknown CA"));
                issue(name, QStringLiteral("/CN=localhost"), QStringLiteral("server_ext"),
                      QStringLiteral("unknown-ca"));
            } else {
                // Only OtherHost reaches this branch, because Trusted is already in made from the
                // constructor.
                issue(name, QStringLiteral("/CN=elsewhere.invalid"),
                      QStringLiteral("other_host_ext"), QStringLiteral("ca"));
            }
            made.insert(identity);
        }
        return {dir.filePath(name + QStringLiteral(".pem")),
                dir.filePath(name + QStringLiteral(".key"))};
    }

private:
    static QString fileName(TlsServer::Identity identity)
    {
        switch (identity) {
        case TlsServer::Identity::UnknownCa:
            return QStringLiteral("unknown-ca-server");
        case TlsServer::Identity::OtherHost:
            return QStringLiteral("other-host-server");
        case TlsServer::Identity::Trusted:
            break;
        }
        return QStringLiteral("server");
    }

    void makeCa(const QString &name, const QString &subject)
    {
        // A self-signed certificate valid for two days, with the CA extensions from the config;
        // its key goes to name.key.
        runOpenssl(QStringList{"req", "-x509", "-new", "-config", "openssl.cnf", "-extensions",
                               "ca_ext", "-subj", subject, "-days", "2", "-keyout", name + ".key",
                               "-out", name + ".pem"} +
                       ecKey(),
                   dir.path());
    }

    void issue(const QString &name, const QString &subject, const QString &extensions,
               const QString &ca)
    {
        runOpenssl(QStringList{"req", "-new", "-config", "openssl.cnf", "-subj", subject, "-keyout",
                               name + ".key", "-out", name + ".csr"} +
                       ecKey(),
                   dir.path());
        // The second step signs the request with the given CA; -CAcreateserial writes that CA's
        // serial file on its first signature.
        runOpenssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                    "-CAcreateserial", "-days", "2", "-extfile", "openssl.cnf", "-extensions",
                    extensions, "-out", name + ".pem"},
                   dir.path());
    }

    // QTemporaryDir removes the directory and every certificate in it when this object is
    // destroyed at process exit.
    QTemporaryDir dir;
    std::mutex mutex;
    std::set<TlsServer::Identity> made;
};

Certificates &certificates()
{
    // A function-local static: built on the first call from any thread, with C++ guaranteeing a
    // single construction.
    static Certificates certs;
    return certs;
}

ReceivedRequest toReceived(const httplib::Request &req)
{
    ReceivedRequest r;
    r.method = QByteArray::fromStdString(req.method);
    r.target = QByteArray::fromStdString(req.target);
    // The server library files the peer's addresses among the headers; they were not sent.
    static const std::set<std::string> addedByServer = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                        "LOCAL_PORT"};
    for (const auto &h : req.headers) {
        if (addedByServer.count(h.first) == 0)
            r.headers.append(
                {QByteArray::fromStdString(h.first), QByteArray::fromStdString(h.second)});
    }
    r.body = QByteArray::fromStdString(req.body);
    if (req.ssl)
        r.tlsVersion = SSL_get_version(req.ssl);
    return r;
}

// Waits until the peer closes the connection (or sends more, which a client that does not
// pipeline only does to close it) or until `stopping` is set.
void holdUntilClientLeaves(const httplib::Request &req, const std::atomic<bool> &stopping)
{
    pollfd peer{};
    // Without a TLS session there is no descriptor to watch, and the loop never runs.
    peer.fd = req.ssl ? SSL_get_fd(req.ssl) : -1;
    peer.events = POLLIN;
    while (!stopping && peer.fd >= 0) {
        // Polling in 10 ms steps lets a raised stopping flag end the wait soon; data, a hang-up or
        // a real poll error ends it too, while EINTR just retries.
        const int ready = poll(&peer, 1, 10);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return;
    }
}

} // namespace

QByteArray ReceivedRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return QByteArray();
}

// Unlike header(), tells an absent header from one sent with an empty value.
bool ReceivedRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QByteArray testCaPem()
{
    QFile file(certificates().caPath);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot open the test CA");
    return file.readAll();
}

void trustTestCa()
{
    static bool done = false;
    if (done)
        return;
    const QList<QSslCertificate> ca = QSslCertificate::fromData(testCaPem(), QSsl::Pem);
    if (ca.size() != 1)
        qFatal("cannot read the test CA");
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslConfiguration::systemCaCertificates() + ca);
    QSslConfiguration::setDefaultConfiguration(config);
    done = true;
}

// State shared by the test thread and the server's threads: requests and responder are touched
// only under mutex, stopping is atomic, and port is written only by the constructor.
struct TlsServer::Private
{
    httplib::SSLServer server;
    std::thread thread;
    int port = -1;
    mutable std::mutex mutex;
    QList<ReceivedRequest> requests;
    std::function<ScriptedReply(const ReceivedRequest &)> responder;
    std::atomic<bool> stopping{false};

    explicit Private(const QPair<QString, QString> &files)
        : server(files.first.toLocal8Bit().constData(), files.second.toLocal8Bit().constData())
    {}
};

TlsServer::TlsServer(Protocol protocol, int port, Identity identity)
    : d(new Private(certificates().serverFiles(identity)))
{
    if (!d->server.is_valid())
        qFatal("the fixture's TLS server could not load its certificate");
    SSL_CTX *ctx = d->server.ssl_context();
    // Equal minimum and maximum allow one version only, so a client that cannot speak it fails the
    // handshake.
    const int version = protocol == Protocol::Tls12Only ? TLS1_2_VERSION : TLS1_3_VERSION;
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);

    auto handler = [this](const httplib::Request &req, httplib::Response &res) {
        const ReceivedRequest received = toReceived(req);
        ScriptedReply reply;
        {
            // The responder runs with mutex held, so calling requests() or setResponder() from it
            // would deadlock on the non-recursive std::mutex.
            std::lock_guard<std::mutex> lock(d->mutex);
            d->requests.append(received);
            if (d->responder)
                reply = d->responder(received);
        }
        // The stall comes before any status or body is set, so the client gets no response bytes
        // while it waits.
        if (reply.stall)
            holdUntilClientLeaves(req, d->stopping);
        res.status = reply.status;
        if (reply.stream) {
            // httplib calls this with the bytes sent so far: false aborts the response,
            // sink.done() ends it normally, and a failed sink.write also returns false.
            const auto send = [this, stream = reply.stream](size_t sent, httplib::DataSink &sink) {
                if (d->stopping)
                    return false;
                const QByteArray piece = stream(static_cast<qint64>(sent));
                if (piece.isEmpty()) {
                    sink.done();
                    return true;
                }
                return sink.write(piece.constData(), static_cast<size_t>(piece.size()));
            };
            // A negative streamLength sends the body chunked; otherwise the length is declared up
            // front, and the adapter below drops httplib's length argument.
            if (reply.streamLength < 0)
                res.set_chunked_content_provider(reply.contentType.toStdString(), send);
            else
                res.set_content_provider(static_cast<size_t>(reply.streamLength),
                                         reply.contentType.toStdString(),
                                         [send](size_t sent, size_t, httplib::DataSink &sink) {
                                             return send(sent, sink);
                                         });
        } else if (!reply.body.isEmpty()) {
            // With no stream and an empty body nothing is set, so only the status goes out.
            res.set_content(reply.body.toStdString(), reply.contentType.toStdString());
        }
    };
    d->server.Get(".*", handler);
    d->server.Post(".*", handler);
    d->server.Put(".*", handler);
    d->server.Delete(".*", handler);

    // As the game server does: SO_REUSEADDR without the library's SO_REUSEPORT, so that a
    // taken port fails to bind instead of being shared, and the game server's closed
    // connections (TIME_WAIT, without SO_REUSEPORT) do not block the port.
    d->server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Port 0 lets the system choose, and bind_to_any_port returns the chosen port; a fixed port
    // that cannot be bound leaves port at -1.
    if (port == 0)
        d->port = d->server.bind_to_any_port("127.0.0.1");
    else if (d->server.bind_to_port("127.0.0.1", port))
        d->port = port;
    if (d->port <= 0)
        return;
    d->thread = std::thread([this] { d->server.listen_after_bind(); });
    // stop() is a no-op until the loop runs, so wait for it before anyone can call stop().
    while (!d->server.is_running())
        std::this_thread::yield();
}

TlsServer::~TlsServer()
{
    if (d->thread.joinable()) {
        // Stalled requests hold worker threads, which the server joins as it stops.
        d->stopping = true;
        d->server.stop();
        d->thread.join();
    }
}

bool TlsServer::isListening() const
{
    return d->port > 0;
}

int TlsServer::port() const
{
    return d->port;
}

QString TlsServer::url(const QString &basePath) const
{
    // Uses the name localhost, which the Trusted and UnknownCa certificates cover and OtherHost's
    // does not.
    return QStringLiteral("https://localhost:%1").arg(d->port) + basePath;
}

void TlsServer::setReply(const ScriptedReply &reply)
{
    // The lambda keeps its own copy of reply, so later changes to the caller's object do not reach
    // the server.
    setResponder([reply](const ReceivedRequest &) { return reply; });
}

void TlsServer::setResponder(std::function<ScriptedReply(const ReceivedRequest &)> responder)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->responder = std::move(responder);
}

QList<ReceivedRequest> TlsServer::requests() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->requests;
}

bool TlsServer::waitForRequests(int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (requests().size() < count) {
        if (deadline.hasExpired())
            return false;
        // qWait runs the event loop, so a client on the test thread keeps working while this
        // checks every 10 ms.
        QTest::qWait(10);
    }
    return true;
}

} // namespace testsupport
