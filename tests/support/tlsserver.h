#ifndef TLSSERVER_H
#define TLSSERVER_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

namespace testsupport {

// One request as the fixture server received it.
struct ReceivedRequest
{
    QByteArray method;
    QByteArray target; // the request target exactly as sent, query included
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray tlsVersion; // as OpenSSL names it, e.g. "TLSv1.2"

    // First value of a header, name compared without regard to case; empty when absent.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
};

struct ScriptedReply
{
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    // Never answers: holds the request until the client gives up on it or the server stops.
    bool stall = false;
    // Sends the body in pieces instead: given the bytes sent so far, it returns the next piece,
    // and an empty one to end the body. Runs on the server thread; sending stops when the client
    // leaves or the server stops.
    std::function<QByteArray(qint64 sent)> stream = nullptr;
    // The length a streamed body declares; without one it goes chunked.
    qint64 streamLength = -1;
};

// The test CA's certificate in PEM form; the CA and the server certificate are made once per
// process with the openssl command.
QByteArray testCaPem();

// Trusts the test CA in the process default TLS configuration, keeping the system roots. Call
// it before the first request to a TlsServer.
void trustTestCa();

// An HTTPS server on a thread of the test process, on 127.0.0.1, by default with a certificate
// for localhost and 127.0.0.1 signed by the test CA. It records every request and answers each
// with the reply that the responder gives (by default 200 with an empty body).
class TlsServer
{
public:
    enum class Protocol { Tls12Only, Tls13Only };
    // The certificate the server shows.
    enum class Identity {
        Trusted,
        // For localhost and 127.0.0.1, signed by a CA that nobody trusts.
        UnknownCa,
        // Signed by the test CA, for elsewhere.invalid only.
        OtherHost,
    };

    // port 0 picks a free port; a fixed port fails (isListening() false) when it is taken.
    explicit TlsServer(Protocol protocol = Protocol::Tls12Only, int port = 0,
                       Identity identity = Identity::Trusted);
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;

    bool isListening() const;
    int port() const;
    // "https://localhost:<port>" followed by basePath.
    QString url(const QString &basePath) const;

    // The same reply to every following request.
    void setReply(const ScriptedReply &reply);
    // Replies decided per request; runs on the server thread.
    void setResponder(std::function<ScriptedReply(const ReceivedRequest &)> responder);

    QList<ReceivedRequest> requests() const;
    // Runs the event loop until `count` requests have arrived or the time is up.
    bool waitForRequests(int count, int timeoutMs = 10000) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace testsupport

#endif
