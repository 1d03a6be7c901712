/*
 * Runs real game server processes against shared PostgreSQL databases and checks what they
 * acknowledge over HTTPS against the rows they store. initTestCase has the member server prepare
 * the event file and certificates once, and start hands those files to every server, so start
 * depends on initTestCase having run. The kill test and the claim test each get a fresh database
 * shared by two servers. The outage test makes a cluster of its own, stops and restarts it, and
 * cleanupTestCase removes it. Concurrent posts go through QNetworkAccessManager with finish
 * handlers that count replies, while one-off requests go through httpsRequest.
 */
#include "gameserver/console/consoleserver.h"
#include "gameserver/store/readconnection.h"
#include "protocol/protocol.h"
#include "tests/gameserver/serverprocess.h"
#include "tests/gameserver/testdatabase.h"
#include "tests/support/httpsrequest.h"
#include "tests/support/reportfixture.h"
#include "tests/support/warningguard.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTest>

#include <functional>
#include <memory>

using namespace reportfixture;

using testsupport::HttpsAnswer;
using testsupport::httpsRequest;

namespace {

// The same line goal builds the event the servers load and the local EventFile copy, so reports
// sealed here match the server's event; the claim test also passes it to plainReport for its
// winning reports.
constexpr int lineGoal = 2;

// Builds the request for QNetworkAccessManager posts, which return at once and finish by signal,
// so many reports can be in flight together; the path is appended to host and port as given.
QNetworkRequest jsonRequest(int port, const QByteArray &path)
{
    QNetworkRequest request(
        QUrl(QStringLiteral("https://localhost:%1").arg(port) + QString::fromLatin1(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    return request;
}

HttpsAnswer post(int port, const QByteArray &path, const QByteArray &body)
{
    return httpsRequest(port, "POST", path, body);
}

HttpsAnswer postReport(int port, const SealedReport &report)
{
    return post(port, reportPath(report), reportBody(report));
}

// Posts one answer code to the client route as the compact JSON object {"answer": code}.
HttpsAnswer postAnswer(int port, const QString &code)
{
    return post(port, QByteArray(protocol::basePath) + protocol::clientToken + "/answer",
                QJsonDocument(QJsonObject{{"answer", code}}).toJson(QJsonDocument::Compact));
}

// Takes the last space-separated word of the reply's answer member, so a text "a b c" gives "c"; a
// body that is not a JSON object, or lacks the member, gives an empty string.
QString claimOf(const HttpsAnswer &answer)
{
    return QJsonDocument::fromJson(answer.body)
        .object()
        .value("answer")
        .toString()
        .section(' ', -1);
}

// A game of its own for every i: its answers are two codes no other i plays in that order.
SealedReport uniqueReport(const EventFile &event, int i)
{
    // first walks through all codes as i grows and second sits a growing distance after it: with N
    // codes, i = 3 gives first 3 and second 4, while i = N + 3 gives first 3 and second 5.
    const int codes = EventFile::shapeCount * EventFile::codesPerShape;
    const int first = i % codes;
    const int second = (first + 1 + i / codes) % codes;
    const QStringList answers{
        code(first / EventFile::codesPerShape, first % EventFile::codesPerShape),
        code(second / EventFile::codesPerShape, second % EventFile::codesPerShape)};
    // The fourth argument, used as the game id in the claim test, is 10000 + i, so each i also
    // gets its own game; the third cycles through 0 to 255.
    return seal(event, plainReport(answers, 8, 0), i % 256, 10000 + i);
}

} // namespace

// Several game servers on one PostgreSQL database, as the real processes.
class TestSeveralServers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void killedServerLosesNothingAcknowledged();
    void winningGameThroughBothServersGetsOneClaim();
    void answers503WhileTheDatabaseIsDownAndRecovers();

private:
    // Starts a server on the database; the first one makes the event and certificates for all.
    bool start(ServerProcess &server, int *port, const QString &url, const QString &passwordFile,
               QString *error);

    // Its prepare wrote event.json and the certificate and key that start passes to every server;
    // the kill test also starts it and kills it as the victim.
    ServerProcess first;
    EventFile event;
    // A cluster directory apart from clusterDir(), so stopping it in the outage test leaves the
    // other tests' databases running.
    QString outageCluster;
};

void TestSeveralServers::initTestCase()
{
    testsupport::failOnWarnings();
    QString error;
    QVERIFY2(first.prepare(eventJson(lineGoal), &error), qPrintable(error));
    event = reportfixture::event(lineGoal);
    outageCluster = testdatabase::clusterDir() + QStringLiteral("-outage");
}

void TestSeveralServers::cleanupTestCase()
{
    QString error;
    // The result and error are ignored, so removing the outage cluster never fails the run.
    testdatabase::cluster({"remove", outageCluster}, &error);
}

bool TestSeveralServers::start(ServerProcess &server, int *port, const QString &url,
                               const QString &passwordFile, QString *error)
{
    *port = ServerProcess::freePort();
    // A new free port for each start, left in *port so the caller can reach the server; every file
    // comes from first, so initTestCase must already have prepared them.
    return server.start(*port,
                        {"--event", first.path("event.json"), "--cert", first.path("server.pem"),
                         "--key", first.path("server.key"), "--database", url,
                         "--database-password-file", passwordFile},
                        error);
}

// Reports spread over two servers while one of them is killed: every report that either
// acknowledged is stored exactly once, and the survivor goes on answering.
void TestSeveralServers::killedServerLosesNothingAcknowledged()
{
    DatabaseLocation location;
    QString error;
    QVERIFY2(
        testdatabase::fresh(testdatabase::postgresql, "servers_kill", QString(), &location, &error),
        qPrintable(error));
    const QString url = testdatabase::url("servers_kill");
    ServerProcess &victim = first;
    ServerProcess survivor;
    // ports[0] belongs to the victim and ports[1] to the survivor, so target i % 2 sends even
    // reports to the victim and odd ones to the survivor.
    int ports[2] = {};
    QVERIFY2(start(victim, &ports[0], url, testdatabase::passwordFile(), &error),
             qPrintable(error));
    QVERIFY2(start(survivor, &ports[1], url, testdatabase::passwordFile(), &error),
             qPrintable(error));

    constexpr int total = 300;
    QNetworkAccessManager manager;
    // Counted per signature rather than kept as a set, so a report acknowledged twice shows 2 and
    // fails the comparison below.
    QHash<QString, int> acknowledged;
    int finished = 0;
    // Reports the survivor acknowledged after the kill.
    int survivorAfterKill = 0;
    bool killed = false;
    // All posts are queued before the event loop runs; the handlers fire only during the QTRY
    // wait, and the locals they capture by reference live until that wait ends.
    for (int i = 0; i < total; ++i) {
        const SealedReport report = uniqueReport(event, i);
        const int target = i % 2;
        QNetworkReply *reply =
            manager.post(jsonRequest(ports[target], reportPath(report)), reportBody(report));
        connect(reply, &QNetworkReply::finished, this, [&, reply, target, report] {
            reply->deleteLater();
            ++finished;
            // A reply cut off by the kill has no HTTP status attribute, which reads as 0 and is
            // not counted as acknowledged.
            const bool ok =
                reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
            if (ok) {
                ++acknowledged[report.signature];
                survivorAfterKill += killed && target == 1 ? 1 : 0;
            }
            // A quarter acknowledged, or half answered on a slow machine: the victim goes.
            if (!killed && (acknowledged.size() == total / 4 || finished == total / 2)) {
                // With 300 reports this is the 75th distinct acknowledgement or the 150th finished
                // reply, whichever comes first; setting killed first stops later handlers from
                // killing again.
                killed = true;
                victim.kill();
            }
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(finished, total, 60000);
    QVERIFY(killed);
    QVERIFY(!acknowledged.isEmpty());

    ReadConnection reader(location);
    QVERIFY2(reader.open(&error), qPrintable(error));
    // Reads the rows straight from the database, grouped by signature, so a report stored twice
    // shows a count of 2.
    QSqlQuery rows("SELECT signature, COUNT(*) FROM reports GROUP BY signature", reader.database());
    QHash<QString, int> stored;
    while (rows.next())
        stored.insert(rows.value(0).toString(), rows.value(1).toInt());
    for (auto it = acknowledged.cbegin(); it != acknowledged.cend(); ++it) {
        QCOMPARE(it.value(), 1);
        QCOMPARE(stored.value(it.key()), 1);
    }
    // Stored rows may include reports the victim saved but never acknowledged; those are allowed,
    // but duplicates are not.
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        QCOMPARE(it.value(), 1);
    // Index total was never sent, so this is a new report, and the survivor must still take it.
    QCOMPARE(postReport(ports[1], uniqueReport(event, total)).status, 200);
}

// One game's winning reports and retries through both servers at once: one claim for it, in
// every reply; its content under another game id is a replay on either server.
void TestSeveralServers::winningGameThroughBothServersGetsOneClaim()
{
    DatabaseLocation location;
    QString error;
    QVERIFY2(testdatabase::fresh(testdatabase::postgresql, "servers_claim", QString(), &location,
                                 &error),
             qPrintable(error));
    const QString url = testdatabase::url("servers_claim");
    ServerProcess servers[2];
    int ports[2] = {};
    for (int s = 0; s < 2; ++s) {
        QVERIFY2(start(servers[s], &ports[s], url, testdatabase::passwordFile(), &error),
                 qPrintable(error));
    }
    QStringList answers;
    // Eight answer codes: the shape index wraps around shapeCount while the second argument runs
    // from 0 to 7.
    for (int i = 0; i < 8; ++i)
        answers << code(i % EventFile::shapeCount, i);
    // Each later report of the game holds more answers: another signed content, the same game.
    QList<SealedReport> reports;
    // played 5 to 8 gives four reports, all with game id 77 and the number of answers as the third
    // argument, each with different signed content.
    for (int played = 5; played <= 8; ++played)
        reports << seal(event, plainReport(answers.mid(0, played), 0, lineGoal), played, 77);
    QNetworkAccessManager manager;
    QStringList claims;
    int finished = 0;
    constexpr int rounds = 3;
    // Three rounds of the four reports make twelve posts; (r + round) % 2 switches the server each
    // round, so every report reaches both servers.
    for (int round = 0; round < rounds; ++round) {
        for (int r = 0; r < reports.size(); ++r) {
            QNetworkReply *reply =
                manager.post(jsonRequest(ports[(r + round) % 2], reportPath(reports[r])),
                             reportBody(reports[r]));
            connect(reply, &QNetworkReply::finished, this, [&, reply] {
                reply->deleteLater();
                ++finished;
                HttpsAnswer answer;
                answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                answer.body = reply->readAll();
                // A refused post records its raw body instead of a claim, so it fails the
                // comparison below and shows the server's reason.
                claims << (answer.status == 200 ? claimOf(answer) : QString::fromUtf8(answer.body));
            });
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(finished, rounds * reports.size(), 30000);
    QCOMPARE(claims.size(), rounds * reports.size());
    // Every reply must name the same eight-character claim, and the database must hold one claims
    // row however the posts raced.
    QCOMPARE(claims.first().size(), 8);
    for (const QString &claim : claims)
        QCOMPARE(claim, claims.first());
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM claims"), 1);

    // The first report's signed content, sent under game id 78, is refused with 409 on each server
    // and adds no claim.
    SealedReport replay = reports.first();
    replay.gameId = 78;
    for (int port : ports)
        QCOMPARE(postReport(port, replay).status, 409);
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM claims"), 1);

    // The console's queries on the shared database: the live view, the claim at the desk and
    // the export.
    const QByteArray token = "a-token-for-the-shared-database";
    // The console runs in-process through handle, against the same database location, with each
    // request carrying the bearer token it was built with.
    ConsoleServer console(event, location, token);
    const auto get = [&console, &token](const QByteArray &path) {
        HttpRequest request;
        request.method = "GET";
        request.path = path;
        request.headers = {qMakePair(QByteArray("Authorization"), "Bearer " + token)};
        return console.handle(request);
    };
    const ServerReply state = get("/api/state");
    QCOMPARE(state.status, 200);
    const QJsonObject live = QJsonDocument::fromJson(state.body).object();
    // The totals must count all twelve posts as reports and the two 409 posts as replay refusals.
    QCOMPARE(live.value("totals").toObject().value("reports").toInt(), rounds * reports.size());
    QCOMPARE(live.value("totals").toObject().value("refused").toObject().value("replay").toInt(),
             2);
    QCOMPARE(live.value("winners").toArray().at(0).toObject().value("claim").toString(),
             claims.first());
    const ServerReply lookup = get("/api/claims/" + claims.first().toLatin1());
    QCOMPARE(lookup.status, 200);
    QCOMPARE(QJsonDocument::fromJson(lookup.body).object().value("gameId").toInt(), 77);
    const ServerReply exported = get("/export/winners.csv");
    QCOMPARE(exported.status, 200);
    QByteArray csv;
    // The export arrives as a stream; the callback appends each chunk and returns true for each
    // one.
    QVERIFY(exported.stream([&csv](const QByteArray &chunk) {
        csv += chunk;
        return true;
    }));
    // The leading CRLF makes the claim start a line after the header, with game id 77 after it.
    QVERIFY2(csv.contains("\r\n" + claims.first().toLatin1() + ",77,"), csv.constData());
}

// While the database is down, the server acknowledges nothing and says when to try again, and
// its health route tells a balancer within a couple of seconds, before any player asks; it
// connects again by itself once the database is back.
void TestSeveralServers::answers503WhileTheDatabaseIsDownAndRecovers()
{
    QString error;
    // A new cluster for this test alone; the database named in the url lives on it.
    QVERIFY2(testdatabase::cluster({"new", outageCluster}, &error), qPrintable(error));
    const QString url = testdatabase::url("velmora", outageCluster);
    ServerProcess server;
    int port = 0;
    QVERIFY2(start(server, &port, url, testdatabase::passwordFile(outageCluster), &error),
             qPrintable(error));
    // Before the outage the server takes an answer and reports healthy; this answer is one of the
    // two attempts counted at the end.
    QCOMPARE(postAnswer(port, code(1, 1)).status, 200);
    const QByteArray health = QByteArray(protocol::basePath) + "health";
    QCOMPARE(httpsRequest(port, "GET", health).status, 200);

    QVERIFY2(testdatabase::cluster({"stop", outageCluster}, &error), qPrintable(error));
    // Polls health every 100 ms for up to 2.5 seconds; the loop stops at the first non-200 reply
    // or at the deadline, and that last reply must be 503.
    const QDeadlineTimer noticed(2500);
    HttpsAnswer unhealthy;
    while ((unhealthy = httpsRequest(port, "GET", health)).status == 200 && !noticed.hasExpired())
        QTest::qWait(100);
    QCOMPARE(unhealthy.status, 503);
    QVERIFY2(unhealthy.body.contains("out of reach"), unhealthy.body.constData());
    // Three tries during the outage: each answer gets 503 with Retry-After 1, and each report,
    // indexes 0 to 2, gets 503 too.
    for (int i = 0; i < 3; ++i) {
        const HttpsAnswer attempt = postAnswer(port, code(1, 2));
        QCOMPARE(attempt.status, 503);
        QCOMPARE(attempt.retryAfter, QByteArray("1"));
        QCOMPARE(postReport(port, uniqueReport(event, i)).status, 503);
    }
    QVERIFY2(server.output().contains("lost the database"), server.output().constData());

    QVERIFY2(testdatabase::cluster({"start", outageCluster}, &error), qPrintable(error));
    // After the restart, answers are posted every 200 ms for up to 20 seconds until one is not
    // 503; the 503 replies must store nothing, so only the final success adds an attempt.
    const QDeadlineTimer deadline(20000);
    int status = 0;
    while (!deadline.hasExpired() && (status = postAnswer(port, code(1, 3)).status) == 503)
        QTest::qWait(200);
    QCOMPARE(status, 200);
    // Index 3 was not used during the outage, so this is a new report and must be the only reports
    // row.
    QCOMPARE(postReport(port, uniqueReport(event, 3)).status, 200);
    QCOMPARE(httpsRequest(port, "GET", health).status, 200);

    DatabaseLocation location;
    QVERIFY(
        DatabaseLocation::parse(url, testdatabase::passwordFile(outageCluster), &location, &error));
    // Two attempts, one before and one after the outage, and a single report show that nothing
    // answered with 503 was written.
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM attempts"), 2);
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM reports"), 1);
    // stop must return 0 after the outage and the reconnection.
    QCOMPARE(server.stop(), 0);
}

QTEST_GUILESS_MAIN(TestSeveralServers)
#include "tst_severalservers.moc"
