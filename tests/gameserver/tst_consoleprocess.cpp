/*
 * Runs the built server as a separate process and checks the console from outside: the token file
 * it writes, what its log prints, which port answers the console's routes, and the export
 * subcommand. The test functions share state through the fields and must run in declared order.
 * consoleServesItsOwnPortOnly starts the server, reads the token and plays a win, a replay and two
 * formula-like answers into the database that initTestCase prepared. The idle-connection test
 * reuses that token, and the export rows read the same database after the server has stopped. Run
 * alone, a later function stops at its guard on the empty token or claim.
 */
#include "protocol/protocol.h"
#include "tests/gameserver/serverprocess.h"
#include "tests/support/httpsrequest.h"
#include "tests/support/reportfixture.h"
#include "tests/support/warningguard.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <vector>

using namespace reportfixture;

using testsupport::HttpsAnswer;
using testsupport::httpsRequest;

namespace {

// Given to eventJson for the server's own event file and to reportfixture::event for sealing
// reports, so the two must stay equal.
constexpr int lineGoal = 2;

} // namespace

// The console as the organiser meets it: the real server process, its log and token file, the
// console's own port, and the export command.
class TestConsoleProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void consoleServesItsOwnPortOnly();
    void idleConnectionsDoNotLockTheOrganiserOut();
    void exportCommandRoundTrips_data();
    void exportCommandRoundTrips();

private:
    // One process object for every function: prepare writes the event and database once and each
    // start reuses them, so the records played in the first function are still there for the later
    // ones.
    ServerProcess server;
    // Both ports are asked fresh for each start; consolePort is overwritten by the idle-connection
    // test.
    int gamePort = 0;
    int consolePort = 0;
    // Read from the token file in the first function; the later functions need it and check that
    // it is set.
    QByteArray token;
    // The word after the last space in the winning reply; the console views and both exports are
    // matched against it.
    QString claim;
};

void TestConsoleProcess::initTestCase()
{
    testsupport::failOnWarnings();
    QString error;
    // Writes the event with a goal of lineGoal; on failure error holds the reason, shown by
    // QVERIFY2.
    QVERIFY2(server.prepare(eventJson(lineGoal), &error), qPrintable(error));
}

void TestConsoleProcess::consoleServesItsOwnPortOnly()
{
    gamePort = ServerProcess::freePort();
    consolePort = ServerProcess::freePort();
    QString error;
    // The console listens on loopback at its own port, apart from the players' game port.
    QVERIFY2(
        server.start(gamePort,
                     {QStringLiteral("--console"), QStringLiteral("127.0.0.1:%1").arg(consolePort)},
                     &error),
        qPrintable(error));

    // The token: made on first start, the owner's alone, printed once with the console's URL.
    QFile file(server.databasePath() + QStringLiteral(".console-token"));
    // The token file sits next to the database under the ".console-token" suffix and must exist
    // after the first start.
    QVERIFY(file.open(QIODevice::ReadOnly));
    token = file.readAll().trimmed();
    // Masking with the group and other bits and comparing with no permissions asserts that only
    // owner bits are set; a mode such as 0640 leaves ReadGroup and fails.
    QCOMPARE(file.permissions() &
                 (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
    // The token travels in the URL's fragment, after '#', which a browser keeps to itself; the log
    // must hold this exact URL.
    const QByteArray url =
        QStringLiteral("https://127.0.0.1:%1/#token=").arg(consolePort).toLatin1() + token;
    QVERIFY2(server.output().contains(url), server.output().constData());

    // Answers a spreadsheet would take for formulas, a game that wins, and a report that is
    // refused.
    const QByteArray answerPath =
        QByteArray(protocol::basePath) + protocol::clientToken + "/answer";
    // One answer begins with '=' and one with '-'; both are accepted and come back with an
    // apostrophe in the attempts CSV checked by exportCommandRoundTrips.
    for (const QByteArray &body :
         {QByteArray(R"x({"answer":"=HYPERLINK(\"https://x.example\")"})x"),
          QByteArray(R"({"answer":"-1"})")})
        QCOMPARE(httpsRequest(gamePort, "POST", answerPath, body).status, 200);
    // Five codes, code(i, i) for i from 0 to 4, make the winning report.
    const EventFile event = reportfixture::event(lineGoal);
    QStringList answers;
    for (int i = 0; i < 5; ++i)
        answers << code(i, i);
    // 321 is the game id that the live view, the claim lookup and the exports must show for this
    // claim.
    const SealedReport winner = seal(event, plainReport(answers, 0, lineGoal), 4, 321);
    const HttpsAnswer won = httpsRequest(gamePort, "POST", reportPath(winner), reportBody(winner));
    QCOMPARE(won.status, 200);
    // Whatever follows the reply's final space is taken as the claim.
    claim = QJsonDocument::fromJson(won.body).object().value("answer").toString().section(' ', -1);
    // The same sealed content under game id 322 is refused with 409, and becomes the one "replay"
    // refusal counted below and in the export.
    SealedReport forged = winner;
    forged.gameId = 322;
    QCOMPARE(httpsRequest(gamePort, "POST", reportPath(forged), reportBody(forged)).status, 409);

    const QByteArray bearer = "Bearer " + token;
    // Each console route is tried four ways: on the game port it is 404 even with the bearer; on
    // the console port it is 401 without credentials and with the token in the query; only the
    // Authorization bearer gives 200.
    for (const QByteArray path : {"/", "/api/state", "/export/records.json", "/console.js"}) {
        // Nothing of the console on the players' port, token or not.
        QCOMPARE(httpsRequest(gamePort, "GET", path, {}, bearer).status, 404);
        QCOMPARE(httpsRequest(consolePort, "GET", path).status, 401);
        QCOMPARE(httpsRequest(consolePort, "GET", path + "?token=" + token).status, 401);
        QCOMPARE(httpsRequest(consolePort, "GET", path, {}, bearer).status, 200);
    }
    const QJsonObject state =
        QJsonDocument::fromJson(httpsRequest(consolePort, "GET", "/api/state", {}, bearer).body)
            .object();
    // One win from game 321 and one replay refusal from game 322.
    QCOMPARE(state.value("totals").toObject().value("wins").toInt(), 1);
    QCOMPARE(state.value("totals").toObject().value("refused").toObject().value("replay").toInt(),
             1);
    QCOMPARE(state.value("winners").toArray().at(0).toObject().value("claim").toString(), claim);
    // The claim lookup leads back to the game that earned it.
    const HttpsAnswer lookup =
        httpsRequest(consolePort, "GET", "/api/claims/" + claim.toLatin1(), {}, bearer);
    QCOMPARE(QJsonDocument::fromJson(lookup.body).object().value("gameId").toInt(), 321);
    // Exports come streamed, in chunks.
    const QJsonObject exported =
        QJsonDocument::fromJson(
            httpsRequest(consolePort, "GET", "/export/records.json", {}, bearer).body)
            .object();
    QCOMPARE(exported.value("reports").toArray().size(), 1);
    // A winners row begins with the claim and then the game id, so "claim,321," must appear in it.
    QVERIFY(httpsRequest(consolePort, "GET", "/export/winners.csv", {}, bearer)
                .body.contains(claim.toLatin1() + ",321,"));

    // The test expects 0 from stop for a clean shutdown before the log is counted.
    QCOMPARE(server.stop(), 0);
    // The token shows in the log once, in the line that gives the URL.
    QCOMPARE(server.output().count(token), 1);
}

// More idle connections than the console keeps, from several local addresses, as any user of the
// machine can make: the organiser's request still gets in, in place of the oldest of them.
void TestConsoleProcess::idleConnectionsDoNotLockTheOrganiserOut()
{
    // Depends on the first function; also stops this one when run alone.
    QVERIFY2(!token.isEmpty(), "needs the token of consoleServesItsOwnPortOnly");
    // A new console port for this start; the game port is not needed again.
    consolePort = ServerProcess::freePort();
    QString error;
    QVERIFY2(
        server.start(ServerProcess::freePort(),
                     {QStringLiteral("--console"), QStringLiteral("127.0.0.1:%1").arg(consolePort)},
                     &error),
        qPrintable(error));
    // Seventy raw TCP connections that send nothing; they stay open until the vector is destroyed
    // at the function's end.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 70; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i % 5)));
        idle.back()->connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(consolePort));
    }
    // Every socket must be connected, within 5 s each, before the organiser's request is sent.
    for (const auto &socket : idle)
        QVERIFY(socket->waitForConnected(5000));
    // With all seventy still open, a fresh HTTPS request with the bearer must still get 200.
    QCOMPARE(httpsRequest(consolePort, "GET", "/api/state", {}, "Bearer " + token).status, 200);
    QCOMPARE(server.stop(), 0);
}

// Each row gives the export arguments, the exit status, and a tag that picks the checks; an empty
// tag means a status of 1 and only the error prefix is checked.
void TestConsoleProcess::exportCommandRoundTrips_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("expect");
    const QString db = server.databasePath();
    QTest::newRow("json") << QStringList{"--format", "json"} << 0 << QString("json");
    QTest::newRow("json without texts")
        << QStringList{"--format", "json", "--no-texts"} << 0 << QString("json without texts");
    QTest::newRow("winners as csv")
        << QStringList{"--format", "csv", "--table", "winners"} << 0 << QString("csv");
    QTest::newRow("winners as csv without the byte-order mark")
        << QStringList{"--format", "csv", "--table", "winners", "--no-bom"} << 0
        << QString("csv without the mark");
    QTest::newRow("answers as csv")
        << QStringList{"--format", "csv", "--table", "attempts"} << 0 << QString("attempts");
    // CSV exports one table, so omitting --table fails; JSON refuses a table name that is not
    // known.
    QTest::newRow("csv needs a table") << QStringList{"--format", "csv"} << 1 << QString();
    QTest::newRow("unknown table")
        << QStringList{"--format", "json", "--table", "games"} << 1 << QString();
    QTest::newRow("unknown format") << QStringList{"--format", "xml"} << 1 << QString();
}

void TestConsoleProcess::exportCommandRoundTrips()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, expect);
    QVERIFY2(!claim.isEmpty(), "needs the game of consoleServesItsOwnPortOnly");

    // A second process only runs the export subcommand against the first one's database, after
    // that server has stopped.
    ServerProcess exporter;
    QCOMPARE(exporter.run(QStringList{"export", "--database", server.databasePath()} + arguments),
             status);
    const QByteArray out = exporter.output();
    // The UTF-8 byte-order mark, three bytes.
    const QByteArray byteOrderMark = "\xEF\xBB\xBF";
    if (expect.startsWith("json")) {
        const QJsonObject all = QJsonDocument::fromJson(out).object();
        QCOMPARE(all.value("reports").toArray().size(), 1);
        const QJsonObject report = all.value("reports").toArray().at(0).toObject();
        // --no-texts drops the answers array and the board field, so only the plain "json" row has
        // them.
        QCOMPARE(report.value("answers").isArray(), expect == "json");
        QCOMPARE(report.contains("board"), expect == "json");
        const QJsonObject refusal = all.value("refusals").toArray().at(0).toObject();
        // The refusal is game 322's, replaying game 321.
        QCOMPARE(refusal.value("reason").toString(), QStringLiteral("replay"));
        QCOMPARE(refusal.value("replay_of").toInt(), 321);
        QCOMPARE(all.value("winners").toArray().at(0).toObject().value("claim").toString(), claim);
    } else if (expect.startsWith("csv")) {
        QCOMPARE(out.startsWith(byteOrderMark), expect == "csv");
        // The three bytes of the mark are skipped only when the row expects them.
        const QList<QByteArray> lines = out.mid(expect == "csv" ? 3 : 0).split('\n');
        QVERIFY2(lines.value(0).startsWith("claim,game_id,claimed_at"), out.constData());
        QVERIFY2(lines.value(1).startsWith(claim.toLatin1() + ",321,"), out.constData());
    } else if (expect == "attempts") {
        // Inside a quoted CSV field the inner quotes are doubled and the leading '=' is preceded
        // by an apostrophe, so a spreadsheet takes the answer as text.
        QVERIFY2(out.contains(R"(,"'=HYPERLINK(""https://x.example""))"), out.constData());
        // The "-1" answer gets the same apostrophe.
        QVERIFY2(out.contains(",'-1,"), out.constData());
    } else {
        // A failing run prints its error after a fixed program prefix.
        QVERIFY2(out.contains("velmora-gameserver export: "), out.constData());
    }
}

QTEST_GUILESS_MAIN(TestConsoleProcess)
#include "tst_consoleprocess.moc"
