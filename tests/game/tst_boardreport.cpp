#include "crypto/encoding.h"
#include "crypto/tablecipher.h"
#include "game/gameboard.h"
#include "gameserver/reportverifier.h"
#include "tests/support/builtevent.h"
#include "tests/support/probes/boardprobe.h"
#include "tests/support/reference.h"
#include "tests/support/tlsserver.h"
#include "tests/support/warningguard.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using testsupport::ReceivedRequest;
using testsupport::TlsServer;

namespace {

// The indented text that the report must carry, written out by hand: four spaces per level,
// a comma after every element but the last, a line break at the end.
QByteArray indentedArray(const QList<QByteArray> &elements, int depth = 0)
{
    const QByteArray outer(4 * depth, ' ');
    const QByteArray inner(4 * (depth + 1), ' ');
    QByteArray text = "[\n";
    for (int i = 0; i < elements.size(); ++i)
        text += inner + elements.at(i) + (i + 1 < elements.size() ? ",\n" : "\n");
    text += outer + "]";
    return depth == 0 ? text + "\n" : text;
}

QByteArray boardText(const QStringList &rows)
{
    QList<QByteArray> rowTexts;
    for (const QString &row : rows) {
        QList<QByteArray> cells;
        for (const QChar mark : row)
            cells << (mark == QLatin1Char('.') ? "false" : "true");
        rowTexts << indentedArray(cells, 1);
    }
    return indentedArray(rowTexts);
}

QStringList emptyRows(int count)
{
    QStringList rows;
    for (int i = 0; i < count; ++i)
        rows << QStringLiteral("..........");
    return rows;
}

// What a server holding the event file makes of a report.
struct OpenedReport
{
    int keyIndex = -1;
    QString signature;
    QByteArray board;
    QByteArray answers;
    QByteArray lines;
    int gameId = -1;
};

QByteArray openMember(const QJsonObject &body, const char *name, int keyIndex)
{
    const EventFile &event = builtEvent();
    const TableKeys keys{reinterpret_cast<const unsigned char *>(event.keyTable.constData()),
                         reinterpret_cast<const unsigned char *>(event.keySeedTable.constData())};
    return decryptData(keys, fromBase64Url(body.value(QLatin1String(name)).toString()), keyIndex);
}

// The signature recomputed from the plain texts with OpenSSL and the agreed salts.
QString expectedSignature(const QByteArray &board, const QByteArray &answers,
                          const QByteArray &lines)
{
    const QByteArray salt16 = QByteArray::fromHex("5e0d1f7a93c24b68a1f03e9d7c6b2a41");
    const QByteArray salt32 =
        QByteArray::fromHex("0f4e8a2d6c1b9e7f3a5d2c8b4e6f1a0d9c3b7e5a2f8d4c6b1e9a7f3d5c2b8e4a");
    const QByteArray secretDigest =
        reference::sha3(reference::sha3(builtEvent().innerSecret) + salt16);
    return reference::base64Url(reference::sha3(reference::sha3(board) + salt32 +
                                                reference::sha3(answers) + secretDigest +
                                                reference::sha3(lines)));
}

// The key index comes from the generator reseeded with the current second.
int keyIndexOfSecond(qint64 second)
{
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    qsrand(static_cast<uint>(second));
    return qrand() % 256;
    QT_WARNING_POP
}

// Verifies a report the game sent as the server does: the signature and key index from the
// path, the three members from the body.
ReportVerifier::Outcome verifyReceived(const ReportVerifier &verifier,
                                       const ReceivedRequest &report, VerifiedReport *verified)
{
    const QList<QByteArray> path = report.target.split('/');
    const QJsonObject body = QJsonDocument::fromJson(report.body).object();
    const auto member = [&body](const char *name) {
        return fromBase64Url(body.value(QLatin1String(name)).toString());
    };
    const ReportCiphertexts sealed{member("board"), member("answers"), member("removed_lines")};
    QString reason;
    return verifier.verify(QString::fromLatin1(path.value(path.size() - 2)), path.last().toInt(),
                           sealed, verified, &reason);
}

} // namespace

class TestBoardReport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void reportsTheBoardAsTheServerReadsIt_data();
    void reportsTheBoardAsTheServerReadsIt();
    void everyFixedPieceSendsOneReport();
    void lastReportOfALostGamePassesTheServer();
    void lastPieceToppingOutPassesTheServer_data();
    void lastPieceToppingOutPassesTheServer();

private:
    bool open(const ReceivedRequest &request, OpenedReport *report);
    QList<ReceivedRequest> checkRequests(int from);

    std::unique_ptr<TlsServer> server;
};

void TestBoardReport::initTestCase()
{
    testsupport::failOnWarnings();
    testsupport::trustTestCa();
    server.reset(new TlsServer(TlsServer::Protocol::Tls12Only, 8443));
    QVERIFY(server->isListening());
}

bool TestBoardReport::open(const ReceivedRequest &request, OpenedReport *report)
{
    static const QRegularExpression path(
        QStringLiteral("^/velmora_brickfall/Qm7TzPw2LkVr9XcN4HsJd8FgBy/check/([A-Za-z0-9_-]{43})/"
                       "(0|[1-9][0-9]{0,2})$"));
    // Compact, members sorted by name, each ciphertext in base64url.
    static const QRegularExpression body(
        QStringLiteral("^\\{\"answers\":\"[A-Za-z0-9_-]+\",\"board\":\"[A-Za-z0-9_-]+\","
                       "\"game_id\":(0|[1-9][0-9]*),\"removed_lines\":\"[A-Za-z0-9_-]+\"\\}$"));
    const QRegularExpressionMatch pathMatch = path.match(QString::fromUtf8(request.target));
    if (request.method != "POST" || !pathMatch.hasMatch() ||
        !body.match(QString::fromUtf8(request.body)).hasMatch()) {
        qWarning("unexpected report: %s %s %s", request.method.constData(),
                 request.target.constData(), request.body.constData());
        return false;
    }
    report->signature = pathMatch.captured(1);
    report->keyIndex = pathMatch.captured(2).toInt();
    if (report->keyIndex > 255)
        return false;
    const QJsonObject object = QJsonDocument::fromJson(request.body).object();
    report->board = openMember(object, "board", report->keyIndex);
    report->answers = openMember(object, "answers", report->keyIndex);
    report->lines = openMember(object, "removed_lines", report->keyIndex);
    report->gameId = object.value(QLatin1String("game_id")).toInt(-1);
    return true;
}

QList<ReceivedRequest> TestBoardReport::checkRequests(int from)
{
    QList<ReceivedRequest> found;
    const QList<ReceivedRequest> all = server->requests();
    for (int i = from; i < all.size(); ++i)
        if (all.at(i).target.contains("/check/"))
            found << all.at(i);
    return found;
}

void TestBoardReport::reportsTheBoardAsTheServerReadsIt_data()
{
    QTest::addColumn<QStringList>("rows"); // the lowest rows of the well
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QByteArray>("answersText");

    QTest::newRow("empty well, no answers, no lines")
        << QStringList() << QStringList() << QByteArray("[\n]\n");
    QTest::newRow("filled squares") << QStringList{"T.........", "TT.......O", "##########"}
                                    << QStringList{"cat"} << QByteArray("[\n    \"cat\"\n]\n");
    QTest::newRow("texts that need escaping")
        << QStringList{".........."} << QStringList{"cat", QStringLiteral("ёжик"), "a\"b\\c", "  "}
        << QStringLiteral("[\n    \"cat\",\n    \"ёжик\",\n    \"a\\\"b\\\\c\",\n    \"  \"\n]\n")
               .toUtf8();
}

void TestBoardReport::reportsTheBoardAsTheServerReadsIt()
{
    QFETCH(QStringList, rows);
    QFETCH(QStringList, answers);
    QFETCH(QByteArray, answersText);

    const qint64 second = QDateTime::currentDateTime().toSecsSinceEpoch();
    GameBoard board;
    BoardProbe probe(board);
    probe.setRows(rows);
    probe.setAnswers(answers);
    const int before = server->requests().size();
    probe.report();
    const bool sameSecond = QDateTime::currentDateTime().toSecsSinceEpoch() == second;
    QVERIFY(server->waitForRequests(before + 1));
    const QList<ReceivedRequest> reports = checkRequests(before);
    QCOMPARE(reports.size(), 1);

    OpenedReport report;
    QVERIFY(open(reports.first(), &report));
    const QByteArray expectedBoard = boardText(emptyRows(GameBoard::Rows - rows.size()) + rows);
    QCOMPARE(report.board, expectedBoard);
    QCOMPARE(report.answers, answersText);
    QCOMPARE(report.lines, QByteArray("0"));
    QCOMPARE(report.gameId, probe.gameId());
    if (sameSecond)
        QCOMPARE(report.keyIndex, keyIndexOfSecond(second));

    QCOMPARE(report.signature, expectedSignature(expectedBoard, answersText, "0"));
}

void TestBoardReport::everyFixedPieceSendsOneReport()
{
    GameBoard board;
    BoardProbe probe(board);
    // Four rows open only in the last column; an upright bar there clears them all.
    probe.setRows({"##........", "#########.", "#########.", "#########.", "#########."});
    const int before = server->requests().size();
    const QString bar = codesOfShape(Piece::I).first();
    QCOMPARE(board.answer(bar), int(GameBoard::AnswerAccepted));
    probe.press(QStringLiteral("RRRR"));
    probe.land();
    QCOMPARE(board.getLines(), 4);
    // The answer report, the board report and a last wrong code: once that is in, nothing
    // sent before it is still on its way.
    QCOMPARE(board.answer(QStringLiteral("sentinel-not-a-code")), int(GameBoard::AnswerWrong));
    QVERIFY(server->waitForRequests(before + 3));
    const QList<ReceivedRequest> reports = checkRequests(before);
    QCOMPARE(reports.size(), 1);

    OpenedReport report;
    QVERIFY(open(reports.first(), &report));
    const QByteArray expectedBoard =
        boardText(emptyRows(GameBoard::Rows - 1) + QStringList{"##........"});
    QCOMPARE(report.board, expectedBoard);
    QByteArray quoted = bar.toUtf8();
    quoted.replace('\\', "\\\\").replace('"', "\\\"");
    QCOMPARE(report.answers, indentedArray({'"' + quoted + '"'}));
    QCOMPARE(report.lines, QByteArray("4"));
    QCOMPARE(report.gameId, probe.gameId());
    QCOMPARE(report.signature, expectedSignature(expectedBoard, report.answers, "4"));
}

void TestBoardReport::lastReportOfALostGamePassesTheServer()
{
    // Towers in columns 0 and 5 hold row 3 up; the last bar, upright in column 5, completes row
    // 3 and tops out. Removing the row leaves row 0's square in place as well as moving it
    // down, so the well holds one square more than the 14 pieces brought beside the line.
    struct Move
    {
        int shape;
        const char *keys;
    };
    const int bar = 2, square = 4, hook = 5;
    const QList<Move> moves = {
        {bar, ""},      {bar, ""},      {bar, ""},      {bar, ""},      {square, ""},
        {bar, "LLLLL"}, {bar, "LLLLL"}, {bar, "LLLLL"}, {bar, "LLLLL"}, {square, "LLLLL"},
        {bar, "ULLL"},  {bar, "URRR"},  {hook, "L"},    {bar, ""},
    };
    QList<QStringList> codes;
    for (int shape = 0; shape < 7; ++shape)
        codes << codesOfShape(shape);

    GameBoard board;
    BoardProbe probe(board);
    const int before = server->requests().size();
    for (const Move &move : moves) {
        const QString code = codes[move.shape].takeFirst();
        QCOMPARE(board.answer(code), int(GameBoard::AnswerAccepted));
        probe.press(QLatin1String(move.keys));
        probe.land();
    }
    QVERIFY(probe.gameOver());
    QCOMPARE(board.getLines(), 1);
    QCOMPARE(probe.rows().mid(0, 7),
             (QStringList{".....I....", ".....I....", ".....I....", "...LLI....", "OO..LOO...",
                          "OO...OO...", "I....I...."}));

    QCOMPARE(board.answer(QStringLiteral("sentinel-not-a-code")), int(GameBoard::AnswerWrong));
    QVERIFY(server->waitForRequests(before + 2 * moves.size() + 1));
    const QList<ReceivedRequest> reports = checkRequests(before);
    QCOMPARE(reports.size(), moves.size());

    // The client may send over several connections at once, so reports can arrive out of
    // order: judge the one that carries every answer.
    const ReportVerifier verifier(builtEvent());
    VerifiedReport verified;
    for (const ReceivedRequest &report : reports) {
        VerifiedReport candidate;
        QCOMPARE(verifyReceived(verifier, report, &candidate), ReportVerifier::Outcome::Passed);
        if (candidate.answers.size() == moves.size())
            verified = candidate;
    }
    QCOMPARE(verified.answers.size(), moves.size());
    QCOMPARE(verified.filledSquares, 47);
    QCOMPARE(verified.removedLines, 1);
}

void TestBoardReport::lastPieceToppingOutPassesTheServer_data()
{
    QTest::addColumn<int>("shape");
    // The well below row 0 before the last piece, which falls straight from its start.
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<int>("lines");
    QTest::addColumn<QStringList>("after");

    // The well holds four squares per answer before the last piece, so the copies of row 0
    // left by line removal are all the server can allow it: each case is at that edge.
    QStringList hook = QStringList{"#####.####", "#####.####"};
    for (int row = 3; row < GameBoard::Rows - 1; ++row)
        hook << "..........";
    hook << "##........";
    QStringList hookAfter = QStringList{"....LL....", "....LL....", "....LL...."};
    for (int row = 3; row < GameBoard::Rows - 1; ++row)
        hookAfter << "..........";
    hookAfter << "##........";
    // The hook's two squares in row 0, copied once per line its column completes.
    QTest::newRow("hook: two squares copied twice") << 5 << hook << 2 << hookAfter;

    QStringList bar = QStringList{"#####.####", "#####.####", "#####.####", ".....#...."};
    for (int row = 5; row < GameBoard::Rows; ++row)
        bar << "..........";
    QStringList barAfter =
        QStringList{".....I....", ".....I....", ".....I....", ".....I....", ".....#...."};
    for (int row = 5; row < GameBoard::Rows; ++row)
        barAfter << "..........";
    // The bar's one square in row 0, copied once per line of the three it completes.
    QTest::newRow("bar: one square copied three times") << 2 << bar << 3 << barAfter;
}

// The last piece of a lost game stops with squares in row 0 and completes lines below it:
// line removal copies row 0 into row 1 each time and keeps it as well. The server allows
// those copies and no more.
void TestBoardReport::lastPieceToppingOutPassesTheServer()
{
    QFETCH(int, shape);
    QFETCH(QStringList, rows);
    QFETCH(int, lines);
    QFETCH(QStringList, after);

    int squares = 0;
    for (const QString &row : rows)
        squares += GameBoard::Columns - row.count(QLatin1Char('.'));
    QCOMPARE(squares % 4, 0);
    QStringList earlier;
    for (int shapeOf = 0; earlier.size() < squares / 4; shapeOf = (shapeOf + 1) % 7)
        if (shapeOf != shape)
            earlier << codesOfShape(shapeOf).value(earlier.size() / 6);
    const QString last = codesOfShape(shape).first();

    GameBoard board;
    BoardProbe probe(board);
    probe.setRows(rows);
    probe.setAnswers(earlier);
    const int before = server->requests().size();
    QCOMPARE(board.answer(last), int(GameBoard::AnswerAccepted));
    probe.land();
    QVERIFY(probe.gameOver());
    QCOMPARE(board.getLines(), lines);
    QCOMPARE(probe.rows(), after);

    QCOMPARE(board.answer(QStringLiteral("sentinel-not-a-code")), int(GameBoard::AnswerWrong));
    QVERIFY(server->waitForRequests(before + 3));
    const QList<ReceivedRequest> reports = checkRequests(before);
    QCOMPARE(reports.size(), 1);
    const ReportVerifier verifier(builtEvent());
    VerifiedReport verified;
    QCOMPARE(verifyReceived(verifier, reports.first(), &verified), ReportVerifier::Outcome::Passed);
    QCOMPARE(verified.answers.size(), earlier.size() + 1);
    QCOMPARE(verified.removedLines, lines);
}

QTEST_MAIN(TestBoardReport)
#include "tst_boardreport.moc"
