/*
 * Checks how GameBoard resends its board report to a local TLS test server on the game's port,
 * both when nothing answers and when the server answers 503, and when it stops resending. A
 * BoardProbe lands pieces, exposes the retry timer and fires the retry slot directly, so the test
 * never sits through the pauses and waits only for network replies. A report is any request whose
 * target contains "/check/". The server records every request, so attempts can be counted and
 * compared. Each test needs the port free and the test CA trusted.
 */
#include "game/gameboard.h"
#include "protocol/protocol.h"
#include "tests/support/probes/boardprobe.h"
#include "tests/support/tlsserver.h"
#include "tests/support/warningguard.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using testsupport::ReceivedRequest;
using testsupport::ScriptedReply;
using testsupport::TlsServer;

namespace {

// What the fixture server received of the board reports: target and body.
QList<QByteArray> reportsReceived(const TlsServer &server)
{
    QList<QByteArray> reports;
    for (const ReceivedRequest &request : server.requests())
        if (request.target.contains("/check/"))
            reports << request.target + ' ' + request.body;
    return reports;
}

ScriptedReply reply(int status, const QJsonObject &body)
{
    // The JSON object is sent in compact form with a JSON content type.
    return ScriptedReply{status, QJsonDocument(body).toJson(QJsonDocument::Compact),
                         "application/json"};
}

std::unique_ptr<TlsServer> serverOnTheGamesPort()
{
    // Only TLS 1.2 is offered, on the port taken from the protocol's constant.
    std::unique_ptr<TlsServer> server(
        new TlsServer(TlsServer::Protocol::Tls12Only, protocol::serverPort));
    // If the port is taken, the whole run aborts instead of going on with no fixture listening.
    if (!server->isListening())
        qFatal("port 8443 is taken");
    return server;
}

} // namespace

// Time is driven by calling the slot that the retry timer calls; only the network is waited for.
class TestReportRetry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        testsupport::failOnWarnings();
        testsupport::trustTestCa();
    }

    void newestReportIsSentAgainUntilTheServerAnswers_data();
    void newestReportIsSentAgainUntilTheServerAnswers();
    void answeredReportIsNotSentAgain_data();
    void answeredReportIsNotSentAgain();
    void replyToAnAnswerSendsTheWaitingReportAtOnce();
};

void TestReportRetry::newestReportIsSentAgainUntilTheServerAnswers_data()
{
    QTest::addColumn<bool>("listening");
    QTest::newRow("nothing listens") << false;
    QTest::newRow("503 from the server") << true;
}

void TestReportRetry::newestReportIsSentAgainUntilTheServerAnswers()
{
    QFETCH(bool, listening);
    std::unique_ptr<TlsServer> server;
    if (listening) {
        server = serverOnTheGamesPort();
        server->setReply(reply(503, {{"error", "later"}}));
    }

    GameBoard board;
    BoardProbe probe(board);
    // Each emission carries one bool; the last one tells whether the most recent attempt reached
    // the server.
    QSignalSpy reachable(&board, SIGNAL(serverReachable(bool)));
    QSignalSpy wins(&board, SIGNAL(win(QString)));
    QTimer *timer = probe.reportRetryTimer();

    // One second, doubling up to half a minute; a newer report goes at once and takes the place
    // of the waiting one.
    const QList<int> pauses{1000, 2000, 4000, 8000, 16000, 30000, 30000};
    // At step 3 a new piece lands instead of a retry; the expected pause there is still 8000, so
    // the newer report does not reset the doubling.
    const int newerAt = 3;
    board.addPiece(Piece::O);
    probe.land();
    // Step 0 is the first landing. Each later step either retries or lands the newer piece, and
    // the timer must be stopped until that attempt fails and arms it again with the next pause.
    for (int i = 0; i < pauses.size(); ++i) {
        if (i == newerAt) {
            board.addPiece(Piece::I);
            probe.land();
            QVERIFY(!timer->isActive());
        } else if (i > 0) {
            probe.retryReport();
            QVERIFY(!timer->isActive());
        }
        // Waits up to ten seconds for the failed attempt to arm the timer again.
        QTRY_VERIFY_WITH_TIMEOUT(timer->isActive(), 10000);
        QVERIFY(timer->isSingleShot());
        QCOMPARE(timer->interval(), pauses.at(i));
        QCOMPARE(reachable.last().first().toBool(), false);
    }
    QList<QByteArray> sent;
    if (server) {
        // Each attempt sends the same report until a newer one replaces it.
        sent = reportsReceived(*server);
        // Seven sends: the first report and two retries of it, then the newer landing and three
        // retries of that.
        QCOMPARE(sent.size(), pauses.size());
        // The first three sends are the same report; from newerAt on, every send is the newer
        // report.
        QCOMPARE(sent.mid(0, newerAt), QList<QByteArray>()
                                           << sent.first() << sent.first() << sent.first());
        QVERIFY(sent.at(newerAt) != sent.first());
        for (const QByteArray &report : sent.mid(newerAt))
            QCOMPARE(report, sent.at(newerAt));
    }

    // The server is back, and the newest report wins: the win arrives without another piece.
    if (!server)
        server = serverOnTheGamesPort();
    // The win text has non-ASCII characters, so the check below also covers decoding the answer as
    // UTF-8.
    const QString winText = QString::fromUtf8("Победа! K7M4PX9A");
    server->setReply(reply(200, {{"status", 0}, {"answer", winText}}));
    const int before = server->requests().size();
    // A single manual retry must now succeed: exactly one more request, one win, the timer stopped
    // and reachable reported as true.
    probe.retryReport();
    QTRY_COMPARE_WITH_TIMEOUT(wins.count(), 1, 10000);
    QCOMPARE(wins.first().first().toString(), winText);
    QVERIFY(!timer->isActive());
    QCOMPARE(reachable.last().first().toBool(), true);
    QCOMPARE(server->requests().size(), before + 1);
    // The send that succeeded carries the newer report, not the first one.
    if (!sent.isEmpty())
        QCOMPARE(reportsReceived(*server).last(), sent.last());
}

void TestReportRetry::answeredReportIsNotSentAgain_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // Every row is some kind of answer, including an empty body, an error status and broken JSON,
    // and none of them may leave the timer running.
    QTest::newRow("accepted") << 200 << QByteArray("{\"status\":1}");
    QTest::newRow("accepted, empty") << 200 << QByteArray();
    QTest::newRow("refused as a replay") << 409 << QByteArray("{\"error\":\"replay\"}");
    QTest::newRow("refused as implausible") << 422 << QByteArray("{\"error\":\"no\"}");
    QTest::newRow("unreadable") << 200 << QByteArray("{\"status\":1");
}

void TestReportRetry::answeredReportIsNotSentAgain()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    const std::unique_ptr<TlsServer> server = serverOnTheGamesPort();
    server->setReply(ScriptedReply{status, body, "application/json"});

    GameBoard board;
    BoardProbe probe(board);
    QSignalSpy reachable(&board, SIGNAL(serverReachable(bool)));
    board.addPiece(Piece::T);
    probe.land();
    // Waits for exactly one reachable signal, which must be true, with exactly one report sent.
    QTRY_COMPARE_WITH_TIMEOUT(reachable.count(), 1, 10000);
    QCOMPARE(reachable.first().first().toBool(), true);
    QVERIFY(!probe.reportRetryTimer()->isActive());
    QCOMPARE(reportsReceived(*server).size(), 1);
}

void TestReportRetry::replyToAnAnswerSendsTheWaitingReportAtOnce()
{
    const std::unique_ptr<TlsServer> server = serverOnTheGamesPort();
    // Reports get 503 and every other request gets 200, so an answer goes through while the report
    // keeps failing.
    server->setResponder([](const ReceivedRequest &request) {
        return request.target.contains("/check/") ? reply(503, {{"error", "later"}})
                                                  : reply(200, {{"status", 1}});
    });
    GameBoard board;
    BoardProbe probe(board);
    QTimer *timer = probe.reportRetryTimer();
    board.addPiece(Piece::L);
    probe.land();
    QTRY_VERIFY_WITH_TIMEOUT(timer->isActive(), 10000);
    QCOMPARE(reportsReceived(*server).size(), 1);

    // Never a code: longer than the entry field takes.
    QCOMPARE(board.answer(QStringLiteral("sentinel-not-a-code")), int(GameBoard::AnswerWrong));
    QTRY_COMPARE_WITH_TIMEOUT(reportsReceived(*server).size(), 2, 10000);
    // The early resend is the same report as the first one.
    QCOMPARE(reportsReceived(*server).last(), reportsReceived(*server).first());
    // Still refused for now: the pauses go on growing.
    QTRY_VERIFY_WITH_TIMEOUT(timer->isActive(), 10000);
    // The pause after the second failed attempt has doubled to 2000 ms, so the early resend counts
    // as an attempt.
    QCOMPARE(timer->interval(), 2000);
}

QTEST_MAIN(TestReportRetry)
#include "tst_reportretry.moc"
