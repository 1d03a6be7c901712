#include "protocol/protocol.h"
#include "tests/gameserver/serverprocess.h"
#include "tests/support/reportfixture.h"
#include "tests/support/warningguard.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

constexpr int timeoutMs = 15000;

// One GET of the line goal on a connection that stays open; the reply's status, or 0.
int linesOnce(QSslSocket &socket)
{
    socket.write(QByteArray("GET ") + protocol::basePath +
                 "lines HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QByteArray reply;
    const QDeadlineTimer deadline(timeoutMs);
    int headEnd = -1;
    int length = -1;
    while (!deadline.hasExpired()) {
        reply += socket.readAll();
        headEnd = reply.indexOf("\r\n\r\n");
        if (headEnd >= 0) {
            const int field = reply.toLower().indexOf("content-length:");
            length =
                reply.mid(field + 15, reply.indexOf("\r\n", field) - field - 15).trimmed().toInt();
            if (reply.size() >= headEnd + 4 + length)
                break;
        }
        if (!socket.waitForReadyRead(int(deadline.remainingTime())))
            break;
    }
    return reply.startsWith("HTTP/1.1 ") && headEnd >= 0 ? reply.mid(9, 3).toInt() : 0;
}

} // namespace

// The certificate as an operator deploys it: a chain of the server's certificate and an
// intermediate CA in one file, as ACME clients write it, and renewed while the server runs:
// SIGHUP reads certificate and key again without dropping a connection, and a pair that cannot
// be used is refused with a message while the one in use stays.
class TestServerCertificates : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void servesTheWholeChain();
    void reloadsOnHangUp_data();
    void reloadsOnHangUp();

private:
    bool openssl(const QStringList &arguments);
    bool writeFile(const QString &name, const QByteArray &content);
    QByteArray fileContent(const QString &name) { return readAll(server.path(name)); }
    static QByteArray readAll(const QString &path);
    // A TLS 1.2 connection to the port that trusts only the test's root CA; null when the
    // handshake fails.
    std::unique_ptr<QSslSocket> connectTo(int port);
    QSslCertificate certificate(const QString &name)
    {
        return QSslCertificate::fromPath(server.path(name)).value(0);
    }

    ServerProcess server;
};

bool TestServerCertificates::openssl(const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(server.path(QString()));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    const bool done = process.waitForFinished(30000) && process.exitCode() == 0;
    if (!done)
        qInfo("openssl %s: %s", qPrintable(arguments.join(' ')), process.readAll().constData());
    return done;
}

bool TestServerCertificates::writeFile(const QString &name, const QByteArray &content)
{
    QFile file(server.path(name));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

QByteArray TestServerCertificates::readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::unique_ptr<QSslSocket> TestServerCertificates::connectTo(int port)
{
    auto socket = std::make_unique<QSslSocket>();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2);
    config.setCaCertificates({certificate(QStringLiteral("ca.pem"))});
    socket->setSslConfiguration(config);
    socket->connectToHostEncrypted(QStringLiteral("localhost"), static_cast<quint16>(port));
    if (!socket->waitForEncrypted(timeoutMs))
        return nullptr;
    return socket;
}

void TestServerCertificates::initTestCase()
{
    testsupport::failOnWarnings();
    QString error;
    QVERIFY2(server.prepare(reportfixture::eventJson(3), &error), qPrintable(error));
    // Beside the root CA and the first certificate of make-certificates: an intermediate CA
    // under that root, and a renewed certificate for localhost under the intermediate.
    QVERIFY(writeFile(QStringLiteral("intermediate.ext"),
                      "basicConstraints=critical,CA:TRUE,pathlen:0\n"
                      "keyUsage=critical,keyCertSign,cRLSign\n"));
    QVERIFY(writeFile(QStringLiteral("server.ext"),
                      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                      "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"));
    const QStringList newKey{"req",   "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes"};
    QVERIFY(openssl(newKey + QStringList{"-keyout", "intermediate.key", "-out", "intermediate.csr",
                                         "-subj", "/CN=Velmora test intermediate CA"}));
    QVERIFY(openssl({"x509", "-req", "-in", "intermediate.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", "intermediate.pem", "-days", "30", "-extfile",
                     "intermediate.ext"}));
    QVERIFY(openssl(newKey + QStringList{"-keyout", "renewed.key", "-out", "renewed.csr", "-subj",
                                         "/CN=localhost"}));
    QVERIFY(openssl({"x509", "-req", "-in", "renewed.csr", "-CA", "intermediate.pem", "-CAkey",
                     "intermediate.key", "-CAcreateserial", "-out", "renewed.pem", "-days", "30",
                     "-extfile", "server.ext"}));
    QVERIFY(writeFile(QStringLiteral("chain.pem"),
                      fileContent(QStringLiteral("renewed.pem")) +
                          fileContent(QStringLiteral("intermediate.pem"))));
}

// A client that trusts only the root verifies the server when the server sends the
// intermediate: given the whole chain, it does; given its own certificate alone, it cannot.
void TestServerCertificates::servesTheWholeChain()
{
    for (const bool whole : {true, false}) {
        const int port = ServerProcess::freePort();
        QString error;
        const QString cert = whole ? QStringLiteral("chain.pem") : QStringLiteral("renewed.pem");
        QVERIFY2(server.start(port,
                              {QStringLiteral("--cert"), server.path(cert), QStringLiteral("--key"),
                               server.path(QStringLiteral("renewed.key"))},
                              &error),
                 qPrintable(error));
        const std::unique_ptr<QSslSocket> socket = connectTo(port);
        QCOMPARE(bool(socket), whole);
        if (socket) {
            QCOMPARE(socket->peerCertificate(), certificate(QStringLiteral("renewed.pem")));
            QCOMPARE(linesOnce(*socket), 200);
        }
        QCOMPARE(server.stop(), 0);
    }
}

void TestServerCertificates::reloadsOnHangUp_data()
{
    // What is in the certificate and key files when the server gets SIGHUP: the names of files
    // made in initTestCase, "-" for none, anything else as the content.
    QTest::addColumn<QString>("newCertificate");
    QTest::addColumn<QString>("newKey");
    QTest::addColumn<bool>("taken");

    QTest::newRow("renewed, with its chain") << "chain.pem"
                                             << "renewed.key" << true;
    QTest::newRow("key of another certificate") << "chain.pem"
                                                << "server.key" << false;
    QTest::newRow("chain in the wrong order") << "wrong-order"
                                              << "renewed.key" << false;
    QTest::newRow("not a certificate") << "garbage"
                                       << "renewed.key" << false;
    QTest::newRow("certificate file gone") << "-"
                                           << "renewed.key" << false;
}

void TestServerCertificates::reloadsOnHangUp()
{
    QFETCH(QString, newCertificate);
    QFETCH(QString, newKey);
    QFETCH(bool, taken);

    const QString liveCertificate = QStringLiteral("live.pem");
    const QString liveKey = QStringLiteral("live.key");
    QVERIFY(writeFile(liveCertificate, fileContent(QStringLiteral("server.pem"))));
    QVERIFY(writeFile(liveKey, fileContent(QStringLiteral("server.key"))));
    const int port = ServerProcess::freePort();
    const int consolePort = ServerProcess::freePort();
    QString error;
    QVERIFY2(
        server.start(port,
                     {QStringLiteral("--cert"), server.path(liveCertificate),
                      QStringLiteral("--key"), server.path(liveKey), QStringLiteral("--console"),
                      QStringLiteral("127.0.0.1:%1").arg(consolePort)},
                     &error),
        qPrintable(error));
    const std::unique_ptr<QSslSocket> kept = connectTo(port);
    QVERIFY(kept);
    QCOMPARE(linesOnce(*kept), 200);

    if (newCertificate == QLatin1String("-")) {
        QVERIFY(QFile::remove(server.path(liveCertificate)));
    } else if (newCertificate == QLatin1String("wrong-order")) {
        QVERIFY(writeFile(liveCertificate, fileContent(QStringLiteral("intermediate.pem")) +
                                               fileContent(QStringLiteral("renewed.pem"))));
    } else if (newCertificate == QLatin1String("garbage")) {
        QVERIFY(writeFile(liveCertificate, "-----BEGIN CERTIFICATE-----\nnot one\n"));
    } else {
        QVERIFY(writeFile(liveCertificate, fileContent(newCertificate)));
    }
    QVERIFY(writeFile(liveKey, fileContent(newKey)));
    QCOMPARE(::kill(static_cast<pid_t>(server.pid()), SIGHUP), 0);
    const QByteArray said =
        taken ? QByteArray("reloaded the certificate") : QByteArray("kept the certificate in use");
    QTRY_VERIFY_WITH_TIMEOUT(server.output().contains(said), timeoutMs);

    // New connections, on both listeners, get the certificate now in use.
    const QSslCertificate inUse =
        certificate(taken ? QStringLiteral("renewed.pem") : QStringLiteral("server.pem"));
    for (const int listener : {port, consolePort}) {
        const std::unique_ptr<QSslSocket> fresh = connectTo(listener);
        QVERIFY(fresh);
        QCOMPARE(fresh->peerCertificate(), inUse);
    }
    // The connection made before goes on as it was.
    QCOMPARE(kept->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(linesOnce(*kept), 200);
    QCOMPARE(kept->peerCertificate(), certificate(QStringLiteral("server.pem")));
    QCOMPARE(server.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServerCertificates)
#include "tst_servercertificates.moc"
