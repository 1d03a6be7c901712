/*
 * Tests how GameBoard checks typed codes against a local TLS server on port 8443. It covers which
 * codes the board accepts or reports, and how the client's replies become win signals. The server
 * and its list of requests last for the whole run, so each test counts requests from the size it
 * saw before its own steps. init puts back a default reply before every test. readsTheReplies
 * scripts its own reply per row; the other tests rely on the default, and settledRequests closes
 * their request counts with a sentinel wrong code.
 */
#include "exchange/http.h"
#include "game/gameboard.h"
#include "tests/support/builtevent.h"
#include "tests/support/probes/boardprobe.h"
#include "tests/support/tlsserver.h"
#include "tests/support/warningguard.h"

#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <memory>

using testsupport::ReceivedRequest;
using testsupport::ScriptedReply;
using testsupport::TlsServer;

namespace {

// Every answer report must use exactly this target; requests whose target holds "/check/" are
// board reports and are handled apart.
const QByteArray answerPath = "/velmora_brickfall/Qm7TzPw2LkVr9XcN4HsJd8FgBy/answer";
// Never a code of any event: longer than the entry field takes.
const QString sentinel = QStringLiteral("sentinel-not-a-code");
// Wrong codes, checked against the event at start.
const QString wrongCode = QStringLiteral("zebra");
// Non-Latin text must reach the server as the same UTF-8 bytes that answerBody builds.
const QString cyrillicWrongCode = QStringLiteral("ёжик");

// Builds the exact body the game must send for a code, so bodies can be compared byte for byte.
QByteArray answerBody(const QString &code)
{
    QByteArray quoted = code.toUtf8();
    // Backslashes are doubled before quotes are escaped, so the backslash added before a quote is
    // not doubled again: a"b becomes {"answer":"a\"b"}.
    quoted.replace('\\', "\\\\").replace('"', "\\\"");
    return "{\"answer\":\"" + quoted + "\"}";
}

} // namespace

class TestAnswerCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void reportsEveryCodeThatIsNotARepeat_data();
    void reportsEveryCodeThatIsNotARepeat();
    void readsTheReplies_data();
    void readsTheReplies();

private:
    // Requests that arrived for the steps so far, once a last wrong code shows that all of them
    // are in: nothing sent before it can still be on its way.
    QList<ReceivedRequest> settledRequests(GameBoard &board, int expected);

    // One server for all tests and rows, so absolute request counts mean nothing across tests.
    std::unique_ptr<TlsServer> server;
};

void TestAnswerCheck::initTestCase()
{
    testsupport::failOnWarnings();
    // A wrong code that is really an event code would make the rows expecting result 1 fail for
    // the wrong reason, so the run stops here instead.
    for (const QString &text : {wrongCode, cyrillicWrongCode})
        QVERIFY2(!isEventCode(text), "the event holds a code that this test needs as a wrong one");
    testsupport::trustTestCa();
    server.reset(new TlsServer(TlsServer::Protocol::Tls12Only, 8443));
    QVERIFY(server->isListening());
}

void TestAnswerCheck::init()
{
    // Drops any status or body scripted by a readsTheReplies row, so it cannot leak into the next
    // test.
    server->setReply(ScriptedReply());
}

QList<ReceivedRequest> TestAnswerCheck::settledRequests(GameBoard &board, int expected)
{
    const int before = server->requests().size();
    // qFatal ends the whole run, since an accepted sentinel would spoil every count that follows.
    if (board.answer(sentinel) != GameBoard::AnswerWrong)
        qFatal("the sentinel code was accepted");
    // The +1 is the sentinel itself; on timeout the empty list makes the caller's size comparison
    // fail.
    if (!server->waitForRequests(before + expected + 1))
        return {};
    // For example, with 5 requests before and expected 2, it waits for 8 and keeps the 3 after
    // index 5; dropping the sentinel leaves 2.
    QList<ReceivedRequest> requests = server->requests().mid(before);
    for (int i = 0; i < requests.size(); ++i) {
        if (requests.at(i).body == answerBody(sentinel)) {
            // Only the first match is removed, and at most one.
            requests.removeAt(i);
            break;
        }
    }
    return requests;
}

void TestAnswerCheck::reportsEveryCodeThatIsNotARepeat_data()
{
    // "!land" drops the current piece through the probe, which sends a board report; "!restart"
    // starts a new game.
    QTest::addColumn<QStringList>("steps"); // codes, or "!land" and "!restart"
    QTest::addColumn<QList<int>>("results");
    QTest::addColumn<QStringList>("reported");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<int>("pieceShape"); // -1: no piece

    // Codes of the built event: a Z, an I and an S shape.
    const QString z = shortCode(0);
    const QString i = codesOfShape(Piece::I).first();
    const QString s = codesOfShape(Piece::S).first();
    QTest::newRow("right") << QStringList{z} << QList<int>{0} << QStringList{z} << QStringList{z}
                           << 0;
    QTest::newRow("wrong twice") << QStringList{wrongCode, wrongCode} << QList<int>{1, 1}
                                 << QStringList{wrongCode, wrongCode} << QStringList() << -1;
    // After the piece lands, the same code gives result 2: it is not reported again and not added
    // to the answers again.
    QTest::newRow("repeated") << QStringList{i, "!land", i} << QList<int>{0, 2} << QStringList{i}
                              << QStringList{i} << -1;
    // A restart forgets earlier codes, so the same code is accepted and reported again, while the
    // answers list holds it once.
    QTest::newRow("after restart") << QStringList{s, "!restart", s} << QList<int>{0, 0}
                                   << QStringList{s, s} << QStringList{s} << 1;
    const QStringList variants{otherCase(z), QLatin1Char(' ') + z, z + QLatin1Char(' ')};
    // Each variant gives result 1 yet is still reported, so codes are matched exactly as typed.
    QTest::newRow("letter case and spaces")
        << variants << QList<int>{1, 1, 1} << variants << QStringList() << -1;
    QTest::newRow("cyrillic") << QStringList{cyrillicWrongCode} << QList<int>{1}
                              << QStringList{cyrillicWrongCode} << QStringList() << -1;
    // The window never asks while a piece falls; the code is still recorded.
    QTest::newRow("accepted while a piece falls")
        << QStringList{z, i} << QList<int>{0, 0} << QStringList{z, i} << QStringList{z, i} << 0;
}

void TestAnswerCheck::reportsEveryCodeThatIsNotARepeat()
{
    QFETCH(QStringList, steps);
    QFETCH(QList<int>, results);
    QFETCH(QStringList, reported);
    QFETCH(QStringList, answers);
    QFETCH(int, pieceShape);

    GameBoard board;
    BoardProbe probe(board);
    QList<int> got;
    int landings = 0;
    for (const QString &step : steps) {
        if (step == QLatin1String("!land")) {
            probe.land();
            ++landings;
        } else if (step == QLatin1String("!restart")) {
            board.restartGame();
        } else {
            got << board.answer(step);
        }
    }
    QCOMPARE(got, results);
    QCOMPARE(probe.answers(), answers);
    // -1 stands for no falling piece; otherwise the type of the current piece is compared.
    QCOMPARE(probe.piece() ? probe.piece()->type : -1, pieceShape);

    // Each reported code sends one answer request, and each landing sends one board report.
    const QList<ReceivedRequest> requests = settledRequests(board, reported.size() + landings);
    QList<QByteArray> bodies;
    for (const ReceivedRequest &request : requests) {
        // Board reports are skipped here, but the size check at the end still counts them.
        if (request.target.contains("/check/"))
            continue;
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, answerPath);
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        bodies << request.body;
    }
    QList<QByteArray> expected;
    for (const QString &code : reported)
        expected << answerBody(code);
    // Parallel connections may deliver requests out of order.
    std::sort(bodies.begin(), bodies.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(bodies, expected);
    // Catches extra or missing board reports, which the body comparison alone would not.
    QCOMPARE(requests.size(), reported.size() + landings);
}

void TestAnswerCheck::readsTheReplies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("signal"); // which of the client's signals the reply gives
    QTest::addColumn<QStringList>("wins");

    const QString text = QStringLiteral("Поздравляем!");
    const QByteArray quoted = "\"" + text.toUtf8() + "\"";
    const QString document = QStringLiteral("document");
    QTest::newRow("status 0 with text")
        << 200 << "{\"status\":0,\"answer\":" + quoted + "}" << document << QStringList{text};
    QTest::newRow("status 0, empty text")
        << 200 << QByteArray("{\"status\":0,\"answer\":\"\"}") << document << QStringList();
    QTest::newRow("status 0, no text")
        << 200 << QByteArray("{\"status\":0}") << document << QStringList();
    QTest::newRow("status 1 with text")
        << 200 << QByteArray("{\"status\":1,\"answer\":\"x\"}") << document << QStringList();
    QTest::newRow("status -3 with text")
        << 200 << QByteArray("{\"status\":-3,\"answer\":\"x\"}") << document << QStringList();
    // Beyond the range of int, no whole number the game can read: 0.
    QTest::newRow("status beyond int")
        << 200 << QByteArray("{\"status\":1e12,\"answer\":\"x\"}") << document << QStringList{"x"};
    QTest::newRow("no status") << 200 << QByteArray("{\"answer\":\"x\"}") << document
                               << QStringList{"x"};
    QTest::newRow("status 0.5") << 200 << QByteArray("{\"status\":0.5,\"answer\":\"x\"}")
                                << document << QStringList{"x"};
    // A status given as text is read as 0 as well, not parsed as the number 1.
    QTest::newRow("status as text")
        << 200 << QByteArray("{\"status\":\"1\",\"answer\":\"x\"}") << document << QStringList{"x"};
    QTest::newRow("answer not text")
        << 200 << QByteArray("{\"status\":0,\"answer\":5}") << document << QStringList();
    // A top-level array is not read as an object, so no win.
    QTest::newRow("array") << 200 << QByteArray("[{\"status\":0,\"answer\":\"x\"}]") << document
                           << QStringList();
    // An empty body emits the argument-free onSuccess, which never gives a win.
    QTest::newRow("empty body") << 200 << QByteArray() << "empty" << QStringList();
    QTest::newRow("not JSON") << 200 << QByteArray("answer") << "failure" << QStringList();
    // A server error gives a failure even when the body would win.
    QTest::newRow("error status") << 500 << QByteArray("{\"status\":0,\"answer\":\"x\"}")
                                  << "failure" << QStringList();
}

void TestAnswerCheck::readsTheReplies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, signal);
    QFETCH(QStringList, wins);

    ScriptedReply reply;
    reply.status = status;
    reply.body = body;
    server->setReply(reply);

    GameBoard board;
    BoardProbe probe(board);
    // The spies exist before answer is called, so a fast reply cannot be missed.
    QSignalSpy winSpy(&board, SIGNAL(win(QString)));
    QSignalSpy documents(probe.http(), SIGNAL(onSuccess(QJsonDocument)));
    QSignalSpy empties(probe.http(), SIGNAL(onSuccess()));
    QSignalSpy failures(probe.http(), SIGNAL(onFailure(int)));
    // The code is wrong on purpose: whether a win comes depends only on the scripted reply.
    QCOMPARE(board.answer(wrongCode), int(GameBoard::AnswerWrong));
    // The board hears the reply on the same signal, before the spies' turn is over.
    QTRY_COMPARE_WITH_TIMEOUT(documents.count() + empties.count() + failures.count(), 1, 10000);
    // A transport failure shows here, not as a missing win.
    const QString arrived =
        !documents.isEmpty() ? QStringLiteral("document")
        : !empties.isEmpty() ? QStringLiteral("empty")
                             : QStringLiteral("failure %1").arg(failures.first().first().toInt());
    // The check uses startsWith because the failure text carries the error code after the word.
    QVERIFY2(arrived.startsWith(signal), qPrintable(arrived));
    QStringList got;
    // An empty answer text gives no win signal at all, so got stays empty in those rows.
    for (const QList<QVariant> &arguments : winSpy)
        got << arguments.at(0).toString();
    QCOMPARE(got, wins);
}

QTEST_MAIN(TestAnswerCheck)
#include "tst_answercheck.moc"
