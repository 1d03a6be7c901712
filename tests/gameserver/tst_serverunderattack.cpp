#include "protocol/protocol.h"
#include "tests/gameserver/serverprocess.h"
#include "tests/support/reportfixture.h"
#include "tests/support/warningguard.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>
#include <sys/resource.h>
#include <vector>

using namespace reportfixture;

namespace {

constexpr int lineGoal = 4;
constexpr int replyTimeoutMs = 20000;

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Attempts and reports in the server's database.
int storedRecords(const QString &path)
{
    int rows = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "check");
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec("SELECT (SELECT COUNT(*) FROM attempts) + "
                           "(SELECT COUNT(*) FROM reports)") &&
                query.next())
                rows = query.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase("check");
    return rows;
}

// Sends the bytes over TLS as they are, stopping early if the server closes, and returns the
// reply's status; 0 when the connection ended without one. `from` is a loopback address to send
// from, standing for another client.
int rawExchange(int port, const QByteArray &request, const QHostAddress &from = QHostAddress())
{
    QSslSocket socket;
    if (!from.isNull())
        socket.bind(from);
    socket.connectToHostEncrypted(QStringLiteral("localhost"), static_cast<quint16>(port));
    if (!socket.waitForEncrypted(replyTimeoutMs))
        return -1;
    constexpr int chunk = 64 * 1024;
    for (int offset = 0; offset < request.size(); offset += chunk) {
        if (socket.state() != QAbstractSocket::ConnectedState)
            break;
        socket.write(request.constData() + offset, qMin(chunk, request.size() - offset));
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(replyTimeoutMs)) {
        }
    }
    QByteArray reply;
    const QDeadlineTimer deadline(replyTimeoutMs);
    while (!reply.contains("\r\n") && !deadline.hasExpired()) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(deadline.remainingTime()))
            break;
        reply += socket.readAll();
    }
    reply += socket.readAll();
    return reply.startsWith("HTTP/1.1 ") ? reply.mid(9, 3).toInt() : 0;
}

QByteArray post(const QByteArray &path, const QByteArray &body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray get(const QByteArray &path, const QByteArray &fields = QByteArray())
{
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + fields + "\r\n";
}

// `count` TCP connections to the server that send nothing, or what `first` holds, each from
// `from` when it is given; waits until all are connected.
std::vector<std::unique_ptr<QTcpSocket>> openIdle(int port, int count,
                                                  const QHostAddress &from = QHostAddress(),
                                                  const QByteArray &first = QByteArray())
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        if (!from.isNull())
            sockets.back()->bind(from);
        sockets.back()->connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
        if (!first.isEmpty())
            sockets.back()->write(first);
    }
    const QDeadlineTimer deadline(replyTimeoutMs);
    for (const auto &socket : sockets)
        if (!socket->waitForConnected(int(deadline.remainingTime())))
            break;
    return sockets;
}

// How many of the connections the server has closed, and whether they are the first ones.
int closedCount(const std::vector<std::unique_ptr<QTcpSocket>> &sockets, bool *oldestFirst)
{
    int closed = 0;
    *oldestFirst = true;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        // Reading is how a socket learns that the server closed it.
        sockets[i]->waitForReadyRead(0);
        if (sockets[i]->state() != QAbstractSocket::ConnectedState) {
            *oldestFirst = *oldestFirst && closed == int(i);
            ++closed;
        }
    }
    return closed;
}

// A JSON array of zeros, `size` bytes long.
QByteArray zeros(int size)
{
    QByteArray array = "[0";
    while (array.size() < size - 1)
        array += ",0";
    return array + "]";
}

} // namespace

class TestServerUnderAttack : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void hostileRequests_data();
    void hostileRequests();
    void slowAndIdleConnectionsDoNotShutOthersOut();
    void logEscapesControlCharacters();
    void silentConnectionsCostLittleMemory();
    void memoryGoesBackAfterABurst();
    void aFullServerMakesRoomForNewClients();
    void oneAddressHoldsOnlyItsShare();
    void stopsOnASignalAtAnyMoment_data();
    void stopsOnASignalAtAnyMoment();

private:
    bool restart(const QStringList &extra, QString *error)
    {
        server.stop();
        port = ServerProcess::freePort();
        return server.start(port, extra, error);
    }
    int storedRecords() { return ::storedRecords(server.databasePath()); }
    int linesStatus() { return rawExchange(port, get(protocol::basePath + QByteArray("lines"))); }
    // The server writes its log into a pipe; a full pipe would hold the server up.
    void drainLog()
    {
        QCoreApplication::processEvents();
        server.output();
    }

    ServerProcess server;
    int port = 0;
};

void TestServerUnderAttack::initTestCase()
{
    testsupport::failOnWarnings();
    // A thousand sockets here and in the server.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Freed memory that a sanitizer holds back would look like growth.
    qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":quarantine_size_mb=16");
    QString error;
    QVERIFY2(server.prepare(reportfixture::eventJson(lineGoal), &error), qPrintable(error));
    port = ServerProcess::freePort();
    QVERIFY2(server.start(port, &error), qPrintable(error));
}

void TestServerUnderAttack::hostileRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("status");

    const QByteArray answer = protocol::basePath + QByteArray(protocol::clientToken) + "/answer";
    const QByteArray lines = protocol::basePath + QByteArray("lines");
    const int bodyLimit = 64 * 1024;

    QTest::newRow("repeated name holding a large array")
        << post(answer, R"({"x":)" + zeros(bodyLimit - 100) + R"(,"x":1})") << 200 << 400;
    QTest::newRow("answer longer than any code")
        << post(answer, R"({"answer":")" + QByteArray(bodyLimit - 100, 'a') + R"("})") << 200
        << 400;
    QTest::newRow("lone surrogate") << post(answer, R"({"answer":"\ud800x"})") << 1 << 400;

    PlainReport plain = plainReport({code(1, 0)}, 0, 0);
    plain.answers = R"([{"x":)" + zeros(40 * 1024) + R"(,"x":1}])";
    const SealedReport report = seal(reportfixture::event(lineGoal), plain, 7, 1);
    QTest::newRow("signed report whose answers repeat a name")
        << post(reportPath(report), reportBody(report)) << 200 << 400;

    QByteArray tinyFields;
    tinyFields.reserve(8 * 1000 * 1000);
    for (int i = 0; i < 2 * 1000 * 1000; ++i)
        tinyFields += "a:\r\n";
    QTest::newRow("two million tiny header fields") << get(lines, tinyFields) << 1 << 431;
    QByteArray sixtyFive;
    for (int i = 0; i < 65; ++i)
        sixtyFive += "x-field-" + QByteArray::number(i) + ": 1\r\n";
    QTest::newRow("65 header fields") << get(lines, sixtyFive) << 1 << 431;
    QTest::newRow("one header field of 1 MB")
        << get(lines, "x: " + QByteArray(1024 * 1024, 'a') + "\r\n") << 1 << 431;
    QTest::newRow("body over 64 KiB")
        << post(answer, R"({"answer":")" + QByteArray(bodyLimit, 'a') + R"("})") << 1 << 413;
    QTest::newRow("chunked body over 64 KiB")
        << ("POST " + answer +
            " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
            QByteArray("8000\r\n") + QByteArray(0x8000, 'a') + "\r\n8000\r\n" +
            QByteArray(0x8000, 'a') + "\r\n8000\r\n" + QByteArray(0x8000, 'a') + "\r\n0\r\n\r\n")
        << 1 << 413;
    QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n") << 1 << 400;
}

// Each hostile request is refused as it should be, leaves the server's memory where it was and
// the server answering, and stores nothing.
void TestServerUnderAttack::hostileRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, times);
    QFETCH(int, status);

    QCOMPARE(linesStatus(), 200);
    // A quarter first, so that the server's allocator has warmed up when memory is measured.
    const int warmUp = times / 4;
    qint64 before = residentKiB(server.pid());
    for (int i = 0; i < times; ++i) {
        if (i == warmUp)
            before = residentKiB(server.pid());
        QCOMPARE(rawExchange(port, request), status);
        drainLog();
    }
    const qint64 grownKiB = residentKiB(server.pid()) - before;
    // The parser that leaked kept some 0.5 MB of every such request.
    QVERIFY2(grownKiB < 40 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(grownKiB)));
    QCOMPARE(linesStatus(), 200);
    QCOMPARE(storedRecords(), 0);
}

// Connections that never start TLS and connections that send their head a field at a time
// neither keep valid requests from being answered nor stay open past their deadline.
void TestServerUnderAttack::slowAndIdleConnectionsDoNotShutOthersOut()
{
    // Plain TCP: some never send a byte, some start a TLS handshake a byte at a time. A few
    // finish the handshake and then send their head a field at a time. A thousand in all.
    constexpr int idleCount = 500;
    constexpr int slowHandshakeCount = 450;
    constexpr int slowHeadCount = 50;
    const qint64 before = residentKiB(server.pid());

    std::vector<std::unique_ptr<QTcpSocket>> plain;
    for (int i = 0; i < idleCount + slowHandshakeCount; ++i) {
        plain.push_back(std::make_unique<QTcpSocket>());
        plain.back()->connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    }
    const QByteArray answer = protocol::basePath + QByteArray(protocol::clientToken) + "/answer";
    std::vector<std::unique_ptr<QSslSocket>> slowHeads;
    for (int i = 0; i < slowHeadCount; ++i) {
        slowHeads.push_back(std::make_unique<QSslSocket>());
        QSslSocket *socket = slowHeads.back().get();
        connect(socket, &QSslSocket::encrypted, socket,
                [socket, answer] { socket->write("POST " + answer + " HTTP/1.1\r\n"); });
        socket->connectToHostEncrypted(QStringLiteral("localhost"), static_cast<quint16>(port));
    }
    // A TLS record header that announces a handshake message, then its body, slowly.
    const QByteArray hello("\x16\x03\x01\x02\x00\x01", 6);
    int dripped = 0;
    QTimer drip;
    connect(&drip, &QTimer::timeout, this, [&] {
        for (int i = idleCount; i < int(plain.size()); ++i)
            if (plain[size_t(i)]->state() == QAbstractSocket::ConnectedState)
                plain[size_t(i)]->write(hello.mid(qMin(dripped, hello.size() - 1), 1));
        for (const auto &socket : slowHeads)
            if (socket->isEncrypted())
                socket->write("x-drip: 1\r\n");
        ++dripped;
    });
    drip.start(200);
    const auto count = [](const auto &sockets, auto predicate) {
        return std::count_if(
            sockets.begin(), sockets.end(), [&](const auto &socket) { return predicate(*socket); });
    };
    const auto connected = [](QAbstractSocket &s) {
        return s.state() == QAbstractSocket::ConnectedState;
    };
    const auto closed = [](QAbstractSocket &s) {
        return s.state() == QAbstractSocket::UnconnectedState;
    };
    QTRY_COMPARE_WITH_TIMEOUT(count(plain, connected), long(plain.size()), 10000);
    // Handshakes on a loaded machine may miss their deadline; most must get through.
    QTRY_VERIFY_WITH_TIMEOUT(count(slowHeads, [](QSslSocket &s) { return s.isEncrypted(); }) >=
                                 slowHeadCount / 2,
                             10000);

    QNetworkAccessManager manager;
    for (int i = 0; i < 10; ++i) {
        // A new connection each time, as a new player would make.
        manager.clearConnectionCache();
        QNetworkRequest request(QUrl(QStringLiteral("https://localhost:%1%2lines")
                                         .arg(port)
                                         .arg(QLatin1String(protocol::basePath))));
        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(replyTimeoutMs));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
    }
    const qint64 grownKiB = residentKiB(server.pid()) - before;
    QVERIFY2(grownKiB < 256 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(grownKiB)));

    // The deadlines (5 s) pass while the drip goes on, and the server closes them all.
    QTRY_COMPARE_WITH_TIMEOUT(count(plain, closed), long(plain.size()), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(count(slowHeads, closed), long(slowHeads.size()), 15000);
    drip.stop();
    QCOMPARE(linesStatus(), 200);
}

// A decoded path can hold line breaks and terminal escapes; the log shows them as escapes.
void TestServerUnderAttack::logEscapesControlCharacters()
{
    QByteArray forged = "2000-01-01T00:00:00.000Z 127.0.0.1 GET /velmora_brickfall/lines";
    QCOMPARE(rawExchange(port, get(protocol::basePath + QByteArray("x%0A") +
                                   forged.replace(' ', "%20") + "%20200%2011%1B[2J%5C")),
             404);
    QTRY_VERIFY(server.output().contains("x\\x0a2000-01-01T00:00:00.000Z"));
    const QByteArray log = server.output();
    QVERIFY(!log.contains('\x1b'));
    QVERIFY(log.contains("\\x1b[2J\\x5c 404"));
    for (const QByteArray &line : log.split('\n'))
        QVERIFY2(!line.startsWith("2000-01-01"), line.constData());
}

// Until a client sends its first byte, its connection holds no TLS state, so that connections
// that never start TLS cost the server little.
void TestServerUnderAttack::silentConnectionsCostLittleMemory()
{
    constexpr int count = 1000;
    QCOMPARE(linesStatus(), 200);
    const qint64 before = residentKiB(server.pid());
    const auto silent = openIdle(port, count);
    // Connections are taken in order: once a later one is answered, all of these are held.
    QCOMPARE(linesStatus(), 200);
    const qint64 eachKiB = (residentKiB(server.pid()) - before) / count;
    // With its TLS stream made at once, each cost some 66 KiB.
    QVERIFY2(eachKiB < 16, qPrintable(QStringLiteral("%1 KiB each").arg(eachKiB)));
}

// What a burst of connections held goes back to the system once they are gone, rather than
// leaving the server at its peak.
void TestServerUnderAttack::memoryGoesBackAfterABurst()
{
#ifdef __SANITIZE_ADDRESS__
    QSKIP("the sanitizer's allocator, not the system's, holds the server's freed memory");
#endif
    constexpr int count = 800;
    QCOMPARE(linesStatus(), 200);
    const qint64 before = residentKiB(server.pid());
    {
        // The start of a TLS handshake, so that the server sets up a TLS stream for each.
        const auto held = openIdle(port, count, QHostAddress(), QByteArray("\x16\x03\x01\x02", 4));
        QTRY_VERIFY_WITH_TIMEOUT(residentKiB(server.pid()) - before > 20 * 1024, 5000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(residentKiB(server.pid()) - before < 10 * 1024, 5000);
    QCOMPARE(linesStatus(), 200);
}

// A full server takes a new client by closing the connection that has waited longest without a
// request, rather than turning the new one away.
void TestServerUnderAttack::aFullServerMakesRoomForNewClients()
{
    QString error;
    QVERIFY2(restart({QStringLiteral("--connections"), QStringLiteral("20")}, &error),
             qPrintable(error));
    const auto idle = openIdle(port, 20);
    // Each request's connection may still be open when the next comes, so each closes one
    // more idle connection, or none.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(linesStatus(), 200);
    bool oldestFirst = false;
    QTRY_VERIFY_WITH_TIMEOUT(closedCount(idle, &oldestFirst) > 0, 3000);
    QVERIFY(closedCount(idle, &oldestFirst) <= 5);
    QVERIFY(oldestFirst);
}

// Connections from one address beyond its share close that address's oldest idle ones, before
// the handshake deadline would; its next client still gets in, and other addresses see nothing.
void TestServerUnderAttack::oneAddressHoldsOnlyItsShare()
{
    QString error;
    QVERIFY2(restart({QStringLiteral("--connections-per-address"), QStringLiteral("10")}, &error),
             qPrintable(error));
    const QHostAddress other(QStringLiteral("127.0.0.2"));
    const auto idle = openIdle(port, 25, other);
    bool oldestFirst = false;
    QTRY_COMPARE_WITH_TIMEOUT(closedCount(idle, &oldestFirst), 15, 3000);
    QVERIFY(oldestFirst);
    QCOMPARE(rawExchange(port, get(protocol::basePath + QByteArray("lines")), other), 200);
    QTRY_COMPARE_WITH_TIMEOUT(closedCount(idle, &oldestFirst), 16, 3000);
    QCOMPARE(linesStatus(), 200);
    QCOMPARE(closedCount(idle, &oldestFirst), 16);
    QVERIFY(oldestFirst);
}

void TestServerUnderAttack::stopsOnASignalAtAnyMoment_data()
{
    QTest::addColumn<int>("delayMs");
    // -1: once it listens.
    for (int delayMs : {0, 10, 50, 100, 200, 400, -1})
        QTest::addRow("%d ms", delayMs) << delayMs;
}

// SIGTERM during start-up or while serving ends the process within a second.
void TestServerUnderAttack::stopsOnASignalAtAnyMoment()
{
    QFETCH(int, delayMs);
    server.stop();
    if (delayMs < 0) {
        QString error;
        QVERIFY2(server.start(ServerProcess::freePort(), &error), qPrintable(error));
    } else {
        server.launch(ServerProcess::freePort());
        if (delayMs > 0)
            QTest::qSleep(delayMs);
    }
    QVERIFY2(server.stopsWithin(1000), server.output().constData());
}

QTEST_GUILESS_MAIN(TestServerUnderAttack)
#include "tst_serverunderattack.moc"
