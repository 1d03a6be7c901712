/*
 * Builds a test certificate once, then checks that HttpsFrontend::stop() does not return while a
 * handler still holds the reply of a request it took. A second thread answers and releases that
 * reply well after stop() has begun.
 */
#include "gameserver/frontend/httpsfrontend.h"

#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <mutex>
#include <thread>

class TestHttpsFrontend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stopWaitsForAHandlerToLetGoOfItsReply();

private:
    QTemporaryDir dir;
};

void TestHttpsFrontend::initTestCase()
{
    QVERIFY(dir.isValid());
    QProcess certificates;
    certificates.setProcessChannelMode(QProcess::MergedChannels);
    // The script writes server.pem and server.key into the temporary folder, where the test below
    // loads them. The whole test case fails if the script runs past 30 seconds or exits non-zero.
    certificates.start(QStringLiteral(VELMORA_SOURCE_DIR "/scripts/make-certificates"),
                       {dir.path()});
    QVERIFY(certificates.waitForFinished(30000));
    QCOMPARE(certificates.exitCode(), 0);
}

// A handler that replies from its own thread well after stop() has given up on open connections
// still holds the session through its reply: stop() must wait until it lets go, or the session
// would end after the I/O context it belongs to (which the sanitizer build reports).
void TestHttpsFrontend::stopWaitsForAHandlerToLetGoOfItsReply()
{
    std::mutex mutex;
    HttpsFrontend::Reply held;
    auto frontend = std::make_unique<HttpsFrontend>(
        HttpsFrontend::AsyncHandler([&](const HttpRequest &, HttpsFrontend::Reply reply) {
            std::lock_guard<std::mutex> lock(mutex);
            held = std::move(reply);
        }),
        HttpsLimits());

    int port = 0;
    {
        // Listening without a port lets the system pick a free one. The probe closes it at the end
        // of this block, so the frontend can listen there.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    QString error;
    QVERIFY2(frontend->start(dir.filePath(QStringLiteral("server.pem")),
                             dir.filePath(QStringLiteral("server.key")),
                             QStringLiteral("127.0.0.1"), port, &error),
             qPrintable(error));

    QSslSocket client;
    client.setProtocol(QSsl::TlsV1_2);
    // The certificate is made for this test only, so the client skips checking it.
    client.setPeerVerifyMode(QSslSocket::VerifyNone);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    QVERIFY(client.waitForEncrypted(10000));
    client.write("GET /held HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // qWaitFor keeps the event loop running until the handler has stored the reply, so the request
    // has reached the handler before stop() starts.
    QVERIFY(QTest::qWaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return static_cast<bool>(held);
        },
        10000));

    std::atomic<bool> letGo{false};
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        HttpsFrontend::Reply reply;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Swapping empties held, so from here on only this thread holds the reply.
            reply.swap(held);
        }
        reply(ServerReply{});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // letGo turns true before the reply is dropped. A stop() that waited for the release
        // therefore reads true, and one that returned earlier reads false.
        letGo = true;
        reply = nullptr;
    });
    frontend->stop();
    const bool waited = letGo;
    // The thread is joined before the frontend is destroyed, since it still uses mutex and held.
    late.join();
    frontend.reset();
    QVERIFY2(waited, "stop() returned while the handler still held its reply");
}

QTEST_GUILESS_MAIN(TestHttpsFrontend)
#include "tst_httpsfrontend.moc"
