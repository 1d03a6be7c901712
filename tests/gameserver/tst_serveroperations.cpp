#include "protocol/protocol.h"
#include "tests/gameserver/serverprocess.h"
#include "tests/support/httpsrequest.h"
#include "tests/support/reportfixture.h"
#include "tests/support/warningguard.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace reportfixture;
using testsupport::HttpsAnswer;
using testsupport::httpsRequest;

namespace {

constexpr int lineGoal = 4;
const QByteArray base = protocol::basePath;
const QByteArray answerPath = base + protocol::clientToken + "/answer";
// The balancer's address in these tests; the server is told to expect PROXY headers from it.
const QHostAddress balancer(QStringLiteral("127.0.0.2"));
const QHostAddress other(QHostAddress::LocalHost);

QByteArray get(const QByteArray &path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

QByteArray postHead(const QByteArray &path, int length)
{
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
}

QByteArray post(const QByteArray &path, const QByteArray &body)
{
    return postHead(path, body.size()) + body;
}

QByteArray answerBody(const QByteArray &code)
{
    return R"({"answer":")" + code + R"("})";
}

// A version 2 PROXY header naming 203.0.113.<host> port 40000 as the client, or a balancer's own
// connection (LOCAL) when host is negative.
QByteArray proxyV2(int host)
{
    QByteArray header = QByteArray::fromHex("0d0a0d0a000d0a515549540a");
    if (host < 0)
        return header + QByteArray::fromHex("20000000");
    header += QByteArray::fromHex("2111000c"
                                  "cb0071");
    header += static_cast<char>(host);
    return header + QByteArray::fromHex("c63364019c4020fb");
}

struct Reply
{
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// One connection driven by hand: from a chosen source address, with bytes in the clear before
// TLS (a PROXY header), then requests whole or in pieces.
class Client
{
public:
    bool open(int port, const QHostAddress &source, const QByteArray &prelude = QByteArray())
    {
        socket.bind(source);
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
        if (!socket.waitForConnected(5000))
            return false;
        socket.setPeerVerifyName(QStringLiteral("localhost"));
        if (!prelude.isEmpty()) {
            socket.write(prelude);
            socket.flush();
        }
        socket.startClientEncryption();
        return socket.waitForEncrypted(5000);
    }

    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }

    // The next reply; status 0 when none came in time.
    Reply reply(int timeoutMs = 5000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        Reply reply;
        for (;;) {
            buffer += socket.readAll();
            const int end = buffer.indexOf("\r\n\r\n");
            if (end >= 0) {
                reply.head = buffer.left(end + 4);
                int length = 0;
                for (const QByteArray &line : reply.head.split('\n'))
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toInt();
                if (buffer.size() >= end + 4 + length) {
                    reply.status = reply.head.mid(9, 3).toInt();
                    reply.body = buffer.mid(end + 4, length);
                    buffer.remove(0, end + 4 + length);
                    return reply;
                }
            }
            if (deadline.hasExpired() || socket.state() != QAbstractSocket::ConnectedState)
                return Reply();
            socket.waitForReadyRead(
                static_cast<int>(std::min<qint64>(deadline.remainingTime(), 100)));
        }
    }

    Reply exchange(const QByteArray &request)
    {
        send(request);
        return reply();
    }

    bool closedWithin(int timeoutMs)
    {
        return socket.state() == QAbstractSocket::UnconnectedState ||
               socket.waitForDisconnected(timeoutMs);
    }

private:
    QSslSocket socket;
    QByteArray buffer;
};

int countAttempts(const QString &databasePath, const QString &code)
{
    int count = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "count");
        db.setDatabaseName(databasePath);
        QSqlQuery query(db);
        if (db.open() &&
            query.exec(
                QStringLiteral("SELECT COUNT(*) FROM attempts WHERE code = '%1'").arg(code)) &&
            query.next())
            count = query.value(0).toInt();
    }
    QSqlDatabase::removeDatabase("count");
    return count;
}

} // namespace

// The server as a service behind a load balancer: the player's address from the PROXY header,
// the health route, draining on SIGTERM, the metrics, and a log that never blocks.
class TestServerOperations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void playerAddressComesFromTheBalancer_data();
    void playerAddressComesFromTheBalancer();
    void throttleTellsPlayersBehindTheBalancerApart();
    void drainFinishesWhatIsInFlightAndEndsAtItsBound();
    void metricsInPrometheusTextFormat();
    void stalledStderrBlocksNothing();

private:
    bool start(ServerProcess &process, const QStringList &extra);
    QByteArray metrics(int consolePort, const QString &databasePath);

    ServerProcess server;
    int port = 0;
};

void TestServerOperations::initTestCase()
{
    testsupport::failOnWarnings();
    QString error;
    QVERIFY2(server.prepare(eventJson(lineGoal), &error), qPrintable(error));
}

void TestServerOperations::cleanup()
{
    server.stop();
}

bool TestServerOperations::start(ServerProcess &process, const QStringList &extra)
{
    port = ServerProcess::freePort();
    QString error;
    const bool started =
        process.start(port,
                      QStringList{"--event", server.path("event.json"), "--cert",
                                  server.path("server.pem"), "--key", server.path("server.key")} +
                          extra,
                      &error);
    if (!started)
        qWarning("%s", qPrintable(error));
    return started;
}

void TestServerOperations::playerAddressComesFromTheBalancer_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QByteArray>("prelude");
    // Empty: the connection is closed before any request.
    QTest::addColumn<QString>("logged");

    const QString fromBalancer = balancer.toString();
    const QString fromOther = other.toString();
    QTest::newRow("version 2 from the balancer") << fromBalancer << proxyV2(7) << "203.0.113.7";
    QTest::newRow("version 1 from the balancer")
        << fromBalancer << QByteArray("PROXY TCP4 203.0.113.8 198.51.100.1 40000 8443\r\n")
        << "203.0.113.8";
    QTest::newRow("the balancer's own check") << fromBalancer << proxyV2(-1) << "127.0.0.2";
    QTest::newRow("the balancer without a header") << fromBalancer << QByteArray() << "";
    QTest::newRow("a header from anyone else") << fromOther << proxyV2(9) << "";
    QTest::newRow("anyone else without a header") << fromOther << QByteArray() << "127.0.0.1";
}

// The log (and with it the throttle, which takes the same address) sees the player that the
// balancer names, and only the balancer may name one.
void TestServerOperations::playerAddressComesFromTheBalancer()
{
    QFETCH(QString, source);
    QFETCH(QByteArray, prelude);
    QFETCH(QString, logged);
    QVERIFY(start(server, {"--proxy-from", "127.0.0.2"}));
    Client client;
    const bool encrypted = client.open(port, QHostAddress(source), prelude);
    if (logged.isEmpty()) {
        QVERIFY(!encrypted || client.exchange(get(base + "lines")).status == 0);
        if (QHostAddress(source) == balancer)
            QTRY_VERIFY(server.output().contains("127.0.0.2 closed: no valid PROXY header"));
        QCOMPARE(server.stop(), 0);
        QVERIFY2(!server.output().contains("lines 200"), server.output().constData());
        return;
    }
    QVERIFY(encrypted);
    QCOMPARE(client.exchange(get(base + "lines")).status, 200);
    QTRY_VERIFY2(server.output().contains(" " + logged.toLatin1() + " GET " + base + "lines 200"),
                 server.output().constData());
}

// The throttle counts each player the balancer names; the balancer's own address is not held
// to the limit of connections per address, which would otherwise close one player's idle
// connection for another's.
void TestServerOperations::throttleTellsPlayersBehindTheBalancerApart()
{
    QVERIFY(start(server, {"--proxy-from", "127.0.0.1,127.0.0.2", "--throttle", "0.01",
                           "--throttle-burst", "2", "--connections-per-address", "1"}));
    Client first;
    QVERIFY(first.open(port, balancer, proxyV2(10)));
    QCOMPARE(first.exchange(post(answerPath, answerBody("a"))).status, 200);
    QCOMPARE(first.exchange(post(answerPath, answerBody("b"))).status, 200);
    QCOMPARE(first.exchange(post(answerPath, answerBody("c"))).status, 429);
    Client second;
    QVERIFY(second.open(port, balancer, proxyV2(11)));
    QCOMPARE(second.exchange(post(answerPath, answerBody("d"))).status, 200);
    QCOMPARE(first.exchange(get(base + "lines")).status, 200);
    QTRY_VERIFY2(server.output().contains("203.0.113.10 POST " + answerPath + " 429"),
                 server.output().constData());
}

// SIGTERM: the health route says so at once, a keep-alive exchange gets its next reply with
// the connection's end, a body still coming is read and its record committed, a connection
// idle since before is closed, then new connections are refused, and what never finishes is
// cut at the bound; the exit status is 0.
void TestServerOperations::drainFinishesWhatIsInFlightAndEndsAtItsBound()
{
    QVERIFY(start(server, {"--drain", "3"}));
    // The balancer's check and a player, each on a keep-alive connection; the next requests of
    // both come after the signal.
    Client check;
    Client keepAlive;
    Client idle;
    Client slow;
    Client stuck;
    for (Client *client : {&check, &keepAlive, &idle, &slow, &stuck})
        QVERIFY(client->open(port, other));
    QCOMPARE(check.exchange(get(base + "health")).status, 200);
    QCOMPARE(keepAlive.exchange(get(base + "lines")).status, 200);
    QCOMPARE(idle.exchange(get(base + "lines")).status, 200);
    const QByteArray body = answerBody("drained");
    slow.send(postHead(answerPath, body.size()) + body.left(5));
    stuck.send(postHead(answerPath, body.size()) + body.left(5));
    QTest::qWait(100);

    const QDeadlineTimer bound(3000);
    ::kill(static_cast<pid_t>(server.pid()), SIGTERM);
    QTRY_VERIFY(server.output().contains("draining"));
    const Reply health = check.exchange(get(base + "health"));
    QCOMPARE(health.status, 503);
    QVERIFY2(health.body.contains("draining"), health.body.constData());
    const Reply last = keepAlive.exchange(get(base + "lines"));
    QCOMPARE(last.status, 200);
    QVERIFY2(last.head.toLower().contains("connection: close"), last.head.constData());
    QVERIFY(keepAlive.closedWithin(2000));
    slow.send(body.mid(5));
    QCOMPARE(slow.reply().status, 200);
    QVERIFY(idle.closedWithin(3000));

    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    QVERIFY(!late.waitForConnected(2000));
    QCOMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);

    QCOMPARE(server.waitForExit(5000), 0);
    QVERIFY2(bound.hasExpired(), "the connection that never finished was cut before the bound");
    QVERIFY(stuck.closedWithin(100));
    QCOMPARE(countAttempts(server.databasePath(), "drained"), 1);
}

QByteArray TestServerOperations::metrics(int consolePort, const QString &databasePath)
{
    QFile tokenFile(databasePath + ".console-token");
    if (!tokenFile.open(QIODevice::ReadOnly))
        return QByteArray();
    const HttpsAnswer answer = httpsRequest(consolePort, "GET", "/metrics", QByteArray(),
                                            "Bearer " + tokenFile.readAll().trimmed());
    return answer.status == 200 ? answer.body : QByteArray();
}

// What a monitoring system reads: counts by route and status and by report outcome, the
// group commits, the gauges and the version, in a text that promtool accepts; only with the
// console's token.
void TestServerOperations::metricsInPrometheusTextFormat()
{
    const int consolePort = ServerProcess::freePort();
    QVERIFY(start(server, {"--console", QStringLiteral("127.0.0.1:%1").arg(consolePort),
                           "--throttle", "0.01", "--throttle-burst", "6"}));
    const EventFile event = reportfixture::event(lineGoal);
    const SealedReport passing = seal(event, plainReport({code(1, 0), code(2, 0)}, 8, 0), 3, 7);
    SealedReport forged = passing;
    forged.signature[0] = forged.signature[0] == QLatin1Char('A') ? 'B' : 'A';

    for (int i = 0; i < 2; ++i)
        QCOMPARE(httpsRequest(port, "GET", base + "lines").status, 200);
    QCOMPARE(httpsRequest(port, "GET", base + "nothing").status, 404);
    QCOMPARE(httpsRequest(port, "POST", reportPath(passing), reportBody(passing)).status, 200);
    QCOMPARE(httpsRequest(port, "POST", reportPath(forged), reportBody(forged)).status, 403);
    QCOMPARE(httpsRequest(port, "POST", reportPath(passing), "{}").status, 400);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(httpsRequest(port, "POST", answerPath, answerBody("m")).status, 200);
    QCOMPARE(httpsRequest(port, "POST", answerPath, answerBody("m")).status, 429);

    QCOMPARE(httpsRequest(consolePort, "GET", "/metrics").status, 401);
    const QByteArray text = metrics(consolePort, server.databasePath());
    QVERIFY(!text.isEmpty());
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray expected :
         {"velmora_requests_total{route=\"lines\",status=\"200\"} 2",
          "velmora_requests_total{route=\"other\",status=\"404\"} 1",
          "velmora_requests_total{route=\"check\",status=\"200\"} 1",
          "velmora_requests_total{route=\"answer\",status=\"429\"} 1",
          "velmora_reports_total{outcome=\"passed\"} 1",
          "velmora_reports_total{outcome=\"bad-signature\"} 1",
          "velmora_reports_total{outcome=\"malformed\"} 1",
          "velmora_reports_total{outcome=\"replay\"} 0", "velmora_throttled_requests_total 1",
          // Three answers, a report and two refusals, each committed before its reply.
          "velmora_commit_records_sum 6", "velmora_database_reachable 1", "velmora_draining 0",
          "velmora_log_lines_dropped_total 0",
          "velmora_build_info{version=\"" VELMORA_VERSION "\"} 1"})
        QVERIFY2(lines.contains(expected), qPrintable(expected + "\n" + text));
    QVERIFY2(text.contains("\nvelmora_commit_duration_seconds_bucket{le=\"+Inf\"} "), text);
    QVERIFY2(text.contains("\nvelmora_open_connections "), text);

    QProcess promtool;
    promtool.setProcessChannelMode(QProcess::MergedChannels);
    promtool.start(QStringLiteral("promtool"), {"check", "metrics"});
    QVERIFY2(promtool.waitForStarted(5000), "promtool is missing: run scripts/setup");
    promtool.write(text);
    promtool.closeWriteChannel();
    QVERIFY(promtool.waitForFinished(30000));
    QVERIFY2(promtool.exitCode() == 0, promtool.readAll().constData());
}

// stderr is a pipe that nobody reads: requests are served all the same, the lines that did not
// fit are dropped and counted, and once the pipe is read again the log says how many.
void TestServerOperations::stalledStderrBlocksNothing()
{
    const QString fifo = server.path("stderr.fifo");
    ::unlink(QFile::encodeName(fifo).constData());
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    ServerProcess stalled;
    stalled.setStandardErrorFile(fifo);
    const int consolePort = ServerProcess::freePort();
    QVERIFY(start(stalled, {"--database", server.path("stalled.db"), "--console",
                            QStringLiteral("127.0.0.1:%1").arg(consolePort)}));

    // Lines of 6 KB: several times what the pipe and the log's queue hold together.
    Client client;
    QVERIFY(client.open(port, other));
    const QByteArray longPath = base + QByteArray(6000, 'x');
    constexpr int requests = 400;
    for (int i = 0; i < requests; ++i)
        QCOMPARE(client.exchange(get(longPath)).status, 404);
    QCOMPARE(client.exchange(get(base + "lines")).status, 200);
    const QByteArray text = metrics(consolePort, server.path("stalled.db"));
    const QByteArray droppedLine = "\nvelmora_log_lines_dropped_total ";
    const int at = text.indexOf(droppedLine);
    QVERIFY2(at >= 0, text.constData());
    const int dropped = text.mid(at + droppedLine.size()).split('\n').value(0).toInt();
    QVERIFY2(dropped > 0, text.constData());

    QByteArray log;
    const QDeadlineTimer deadline(20000);
    while (!log.contains("log lines were dropped") && !deadline.hasExpired()) {
        char chunk[65536];
        const ssize_t n = ::read(reader, chunk, sizeof chunk);
        if (n > 0)
            log.append(chunk, static_cast<int>(n));
        else
            QTest::qWait(20);
    }
    ::close(reader);
    QVERIFY2(log.contains("log lines were dropped"), log.right(300).constData());
    QCOMPARE(stalled.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServerOperations)
#include "tst_serveroperations.moc"
