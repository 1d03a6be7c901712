/*
 * Qt Test cases that call GameServer::handle directly with a method, path, body and sometimes a
 * client address, then check the status, the reply JSON and the rows that ReportStore left in
 * SQLite. One GameServer is built once in initTestCase and shared by every row. init opens a
 * separate database file for each test function and data tag, and cleanup closes it. count and the
 * direct queries close the store and reopen the same file under their own connection. Reports come
 * from the reportfixture helpers: plainReport builds the content, seal signs and encrypts it under
 * a key index and game id, and reportPath and reportBody turn it into a request.
 */
#include "gameserver/common/randomtext.h"
#include "gameserver/common/throttle.h"
#include "gameserver/gameserver.h"
#include "gameserver/store/reportstore.h"
#include "protocol/protocol.h"
#include "tests/support/reportfixture.h"
#include "tests/support/warningguard.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace reportfixture;

namespace {

// The server's line goal. The lines route answers {"lines":3}, and a report claiming 3 removed
// lines is a win.
constexpr int lineGoal = 3;

// The result is basePath, then the client token, then rest, so rest must begin with '/', as in
// tokenPath("/answer").
QByteArray tokenPath(const QByteArray &rest)
{
    return QByteArray(protocol::basePath) + protocol::clientToken + rest;
}

// Toggles the lowest bit of one byte so that sealed bytes no longer match their signature. index
// must lie inside bytes.
void flipBit(QByteArray &bytes, int index)
{
    bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
}

} // namespace

// Data-driven cases: each name_data slot fills a table, and QTest runs the slot of the same name
// once per row, with init before the row and cleanup after it.
class TestGameServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void routesAndRefusals_data();
    void routesAndRefusals();
    void judgesEachReport_data();
    void judgesEachReport();
    void keyIndexRange_data();
    void keyIndexRange();
    void storesWhatAReportSays();
    void refusedInsertIsNotAcknowledged_data();
    void refusedInsertIsNotAcknowledged();
    void claimFollowsTheGame();
    void onlyAReplayedWinIsRefused();
    void floodIsThrottled();
    void followsTheEventsCourse_data();
    void followsTheEventsCourse();
    void readsCourseTimes_data();
    void readsCourseTimes();

private:
    // Each case gets a database of its own.
    QString dbPath() const
    {
        // Built from the running function and row tag, so init, count and the direct connections
        // all reach the same file during one row, and rows never share rows of data.
        return dir.filePath(
            QStringLiteral("%1-%2.db").arg(QTest::currentTestFunction(), QTest::currentDataTag()));
    }
    // Closes the store, then counts rows through a separate "check" connection. It returns -1 when
    // the file cannot be opened or the query fails. The argument is pasted into the SQL, so a
    // caller may append a WHERE clause.
    int count(const char *table);
    QString claimOf(const ServerReply &reply);

    // Shared by the server and by every seal call, so sealed reports use the keys the server
    // derived.
    EventFile event = reportfixture::event(lineGoal);
    QTemporaryDir dir;
    // server holds a pointer to store. Members are destroyed in reverse order, so server, declared
    // last, goes before store.
    ReportStore store;
    std::unique_ptr<GameServer> server;
};

void TestGameServer::initTestCase()
{
    testsupport::failOnWarnings();
    // On failure QVERIFY returns here, so no server is built and every case fails instead of
    // crashing on a null server.
    QVERIFY(dir.isValid());
    // Deriving the keys is the costly part, so one server serves every case.
    server = std::make_unique<GameServer>(event, &store);
}

// Each case gets a database of its own.
void TestGameServer::init()
{
    QString error;
    // The store reports why opening failed through error; QVERIFY2 prints it and skips the row.
    QVERIFY2(store.open(dbPath(), &error), qPrintable(error));
}

void TestGameServer::cleanup()
{
    // Closing lets the check connections see every write and frees the file before the next row
    // opens its own.
    store.close();
}

int TestGameServer::count(const char *table)
{
    // The store stays closed after this, so a row must call count only after its last handle call,
    // unless it reopens the store as claimFollowsTheGame does.
    store.close();
    int rows = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "check");
        db.setDatabaseName(dbPath());
        if (db.open()) {
            QSqlQuery query(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table), db);
            if (query.next())
                rows = query.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase("check");
    return rows;
}

void TestGameServer::routesAndRefusals_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // The exact reply body; an error reply only needs an "error" text.
    QTest::addColumn<QByteArray>("reply");
    // Rows expected in the attempts table. The routing cases never expect a row in reports.
    QTest::addColumn<int>("attemptsStored");

    const QByteArray base = protocol::basePath;
    // A check path whose segment is 43 'A' characters with a trailing slash; rows append the key
    // index. Without an index the route does not match and the reply is 404.
    const QByteArray check = tokenPath("/check/" + QByteArray(43, 'A') + "/");
    const QByteArray goodAnswer = R"({"answer":"s1-code-3"})";
    const QByteArray error;

    // The only GET route that carries no token; POST on it is 405.
    QTest::newRow("line goal") << QByteArray("GET") << base + "lines" << QByteArray() << 200
                               << QByteArray(R"({"lines":3})") << 0;
    QTest::newRow("line goal by POST")
        << QByteArray("POST") << base + "lines" << QByteArray() << 405 << error << 0;
    // Right, wrong and empty codes all get the identical reply {"status":1} and store one attempt
    // each, so the reply does not tell a right code from a wrong one.
    QTest::newRow("right code") << QByteArray("POST") << tokenPath("/answer") << goodAnswer << 200
                                << QByteArray(R"({"status":1})") << 1;
    QTest::newRow("wrong code") << QByteArray("POST") << tokenPath("/answer")
                                << QByteArray(R"({"answer":"nope"})") << 200
                                << QByteArray(R"({"status":1})") << 1;
    QTest::newRow("empty code") << QByteArray("POST") << tokenPath("/answer")
                                << QByteArray(R"({"answer":""})") << 200
                                << QByteArray(R"({"status":1})") << 1;

    // Matching is exact: the bare base path, a path outside it, an unknown route, an unknown or
    // shortened token and a tail after /answer are all 404.
    QTest::newRow("base path alone")
        << QByteArray("GET") << base << QByteArray() << 404 << error << 0;
    QTest::newRow("outside the base path")
        << QByteArray("GET") << QByteArray("/lines") << QByteArray() << 404 << error << 0;
    QTest::newRow("unknown route")
        << QByteArray("GET") << base + "score" << QByteArray() << 404 << error << 0;
    QTest::newRow("unknown token")
        << QByteArray("POST") << base + "Qm7TzPw2LkVr9XcN4HsJd8FgBz/answer" << goodAnswer << 404
        << error << 0;
    QTest::newRow("token prefix") << QByteArray("POST") << base + "Qm7TzPw2LkVr9XcN4HsJd8Fg/answer"
                                  << goodAnswer << 404 << error << 0;
    QTest::newRow("answer with a tail")
        << QByteArray("POST") << tokenPath("/answer/x") << goodAnswer << 404 << error << 0;
    QTest::newRow("check without key index")
        << QByteArray("POST") << check << QByteArray("{}") << 404 << error << 0;
    // A known route with the wrong method is 405 rather than 404.
    QTest::newRow("answer by GET")
        << QByteArray("GET") << tokenPath("/answer") << QByteArray() << 405 << error << 0;
    QTest::newRow("check by GET") << QByteArray("GET") << check + "1" << QByteArray() << 405
                                  << error << 0;

    // Bodies that parse but hold no string "answer" member are 400, and nothing is stored.
    QTest::newRow("answer not JSON") << QByteArray("POST") << tokenPath("/answer")
                                     << QByteArray("answer=x") << 400 << error << 0;
    QTest::newRow("answer as array") << QByteArray("POST") << tokenPath("/answer")
                                     << QByteArray(R"(["x"])") << 400 << error << 0;
    QTest::newRow("answer missing")
        << QByteArray("POST") << tokenPath("/answer") << QByteArray("{}") << 400 << error << 0;
    QTest::newRow("answer a number") << QByteArray("POST") << tokenPath("/answer")
                                     << QByteArray(R"({"answer":5})") << 400 << error << 0;
    // An answer of exactly maxAnswerLength characters is stored; one more character is refused in
    // the list below.
    QTest::newRow("longest answer kept")
        << QByteArray("POST") << tokenPath("/answer")
        << R"({"answer":")" + QByteArray(GameServer::maxAnswerLength, 'a') + R"("})" << 200
        << QByteArray(R"({"status":1})") << 1;
    // Hostile or ambiguous bodies: refused before anything is stored.
    const struct
    {
        const char *name;
        QByteArray body;
    } refusedAnswers[] = {
        {"answer longer than any code",
         R"({"answer":")" + QByteArray(GameServer::maxAnswerLength + 1, 'a') + R"("})"},
        {"answer named twice", R"({"answer":"cat","answer":"dog"})"},
        {"repeated name holding an array", R"({"x":[0,0],"x":1,"answer":"cat"})"},
        {"nested object beside the answer", R"({"answer":"cat","x":{"y":1}})"},
        {"array beside the answer", R"({"answer":"cat","x":[]})"},
        {"lone high surrogate", R"({"answer":"\ud800x"})"},
        {"lone low surrogate", R"({"answer":"\udc00"})"},
        {"reversed surrogate pair", R"({"answer":"\udc00\ud800"})"},
        {"invalid UTF-8", "{\"answer\":\"\xff\xfe\"}"},
        {"text after the object", R"({"answer":"cat"} {})"},
        {"number out of range", R"({"answer":"cat","n":1e999})"},
    };
    // Each hostile body is refused with 400 and leaves no attempt.
    for (const auto &refused : refusedAnswers) {
        QTest::newRow(refused.name)
            << QByteArray("POST") << tokenPath("/answer") << refused.body << 400 << error << 0;
    }
    // maxBodySize letters plus the JSON around them exceed maxBodySize, so the size check answers
    // 413.
    QTest::newRow("answer body too large")
        << QByteArray("POST") << tokenPath("/answer")
        << R"({"answer":")" + QByteArray(GameServer::maxBodySize, 'a') + R"("})" << 413 << error
        << 0;
    // A body of maxBodySize + 1 spaces is 413 rather than 400, so the size limit is applied before
    // the body is parsed.
    QTest::newRow("report body too large")
        << QByteArray("POST") << check + "1" << QByteArray(GameServer::maxBodySize + 1, ' ') << 413
        << error << 0;

    // Only plain decimal without leading zeros, sign, spaces, hex or trailing newline, up to 255,
    // is a key index; each of these is 400.
    for (const char *index : {"007", "00", "256", "1000", "-1", "+1", " 1", "1a", "0x1", "1\n"}) {
        QTest::addRow("key index '%s'", index)
            << QByteArray("POST") << check + index << QByteArray("{}") << 400 << error << 0;
    }
}

void TestGameServer::routesAndRefusals()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, reply);
    QFETCH(int, attemptsStored);

    const ServerReply answer = server->handle(method, path, body);
    QCOMPARE(answer.status, status);
    // An Allow list is present exactly on 405 replies.
    QCOMPARE(answer.allow.isEmpty(), status != 405);
    // An empty expected reply accepts any body with a non-empty "error" text.
    if (reply.isEmpty()) {
        const QJsonObject object = QJsonDocument::fromJson(answer.body).object();
        QVERIFY2(!object.value("error").toString().isEmpty(), answer.body.constData());
    } else {
        QCOMPARE(answer.body, reply);
    }
    // count closes the store, so these checks come after the request.
    QCOMPARE(count("attempts"), attemptsStored);
    QCOMPARE(count("reports"), 0);
}

void TestGameServer::judgesEachReport_data()
{
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<int>("filled");
    QTest::addColumn<int>("lines");
    // Squares of `filled` in the top row, where the piece that ends a game leaves them.
    QTest::addColumn<int>("topRow");
    // How the report is spoiled after it was built: see judgesEachReport.
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reply");

    // code comes from the fixture. two and eight are distinct code lists reused across rows.
    QStringList two = {code(1, 0), code(2, 0)};
    QStringList eight;
    for (int i = 0; i < 8; ++i)
        eight << code(i % 7, i);
    const QByteArray below = R"({"status":1})";
    const QByteArray win = "win";
    const QByteArray error;

    // An empty report is accepted as below the goal.
    QTest::newRow("no piece yet") << QStringList() << 0 << 0 << 0 << QString() << 200 << below;
    QTest::newRow("below the goal") << two << 8 << 0 << 0 << QString() << 200 << below;
    QTest::newRow("goal reached") << eight << 2 << 3 << 0 << QString() << 200 << win;
    // A later, longer report of a game that already reached the goal still gets a win.
    QTest::newRow("later report of a won game")
        << (QStringList(eight) << code(6, 19)) << 6 << 3 << 0 << QString() << 200 << win;
    QTest::newRow("lost game, squares left above the well")
        << two << 5 << 0 << 0 << QString() << 200 << below;
    QTest::newRow("non-ASCII code")
        << QStringList{code(0, 0)} << 4 << 0 << 0 << QString() << 200 << below;
    // The largest 32-bit game id is accepted like any other.
    QTest::newRow("any game id") << two << 8 << 0 << 0 << QString("game id") << 200 << below;

    // Spoiled sealed bytes and a key index other than the sealing one are 403: the seal does not
    // hold.
    for (const char *change : {"bit in board", "bit in last block of board", "bit in answers",
                               "bit in removed lines", "bit in signature", "wrong key index"})
        QTest::newRow(change) << two << 8 << 0 << 0 << QString(change) << 403 << error;
    // Two pieces supply only 8 squares, so 9 is 422: the sealed content is read but cannot happen.
    QTest::newRow("more squares than pieces") << two << 9 << 0 << 0 << QString() << 422 << error;
    QTest::newRow("more lines than pieces") << eight << 3 << 3 << 0 << QString() << 422 << error;
    QTest::newRow("unknown code") << (QStringList(two) << "s1-code-20") << 8 << 0 << 0 << QString()
                                  << 422 << error;
    // Codes are compared by case, and a code used twice is refused.
    QTest::newRow("code in another case")
        << QStringList{code(1, 0).toUpper()} << 0 << 0 << 0 << QString() << 422 << error;
    QTest::newRow("code twice") << (QStringList(two) << code(1, 0)) << 8 << 0 << 0 << QString()
                                << 422 << error;
    // Content changed before sealing is validly signed, so these 400 replies come from reading the
    // content or the body, not from the seal.
    QTest::newRow("board of 21 rows")
        << two << 0 << 0 << 0 << QString("short board") << 400 << error;
    QTest::newRow("lines with a leading zero")
        << two << 0 << 0 << 0 << QString("lines 00") << 400 << error;
    QTest::newRow("lines with a line break")
        << two << 0 << 0 << 0 << QString("lines line break") << 400 << error;
    QTest::newRow("board with text after a NUL byte")
        << two << 8 << 0 << 0 << QString("board NUL") << 400 << error;
    QTest::newRow("ciphertext with a line break")
        << two << 8 << 0 << 0 << QString("member line break") << 400 << error;
    QTest::newRow("member named twice")
        << two << 8 << 0 << 0 << QString("game id twice") << 400 << error;
    QTest::newRow("nested member beside the report")
        << two << 8 << 0 << 0 << QString("nested member") << 400 << error;
    QTest::newRow("answers holding an object with a repeated name")
        << two << 0 << 0 << 0 << QString("answers with object") << 400 << error;
    QTest::newRow("answers not an array")
        << two << 0 << 0 << 0 << QString("answers object") << 400 << error;

    // Row 0 is never removed and each removal copies it into the row below as well. Only the
    // piece that ends the game reaches row 0, so the copies are its squares there, once per
    // line it completes with its other squares: 2 in row 0 give at most 2 lines, 1 at most 3.
    const QStringList three = eight.mid(0, 3);
    const QStringList six = eight.mid(0, 6);
    QStringList ten = eight;
    ten << code(1, 8) << code(2, 9);
    // Six pieces leave 24 - 20 = 4 squares, and 2 copies of the top row for each of 2 lines add 4,
    // giving 8.
    QTest::newRow("last hook tops out completing two lines")
        << six << 8 << 2 << 2 << QString() << 200 << below;
    // Eight pieces leave 32 - 30 = 2 squares, and one top-row square copied for each of 3 lines
    // adds 3, giving 5.
    QTest::newRow("last bar tops out completing three lines")
        << eight << 5 << 3 << 1 << QString() << 200 << win;
    QTest::newRow("full top row claiming any lines")
        << three << 10 << 100 << 10 << QString() << 422 << error;
    // With one square in the top row at most 3 lines are possible, so 4 is 422.
    QTest::newRow("more lines than the last piece completes")
        << ten << 4 << 4 << 1 << QString() << 422 << error;
    QTest::newRow("flat bar in the top row completing a line")
        << three << 4 << 1 << 4 << QString() << 422 << error;
}

void TestGameServer::judgesEachReport()
{
    QFETCH(QStringList, answers);
    QFETCH(int, filled);
    QFETCH(int, lines);
    QFETCH(int, topRow);
    QFETCH(QString, change);
    QFETCH(int, status);
    QFETCH(QByteArray, reply);

    // Edits made here come before sealing, so the signature covers them.
    PlainReport plain = plainReport(answers, filled, lines, topRow);
    if (change == "short board") {
        // Drops the last row that starts with four spaces and '[', then the comma before it, and
        // closes the array, leaving 21 rows.
        plain.board = plain.board.left(plain.board.lastIndexOf("    ["));
        plain.board = plain.board.left(plain.board.lastIndexOf(',')) + "\n]\n";
    } else if (change == "lines 00") {
        plain.lines = "00";
    } else if (change == "lines line break") {
        plain.lines = "0\n";
    } else if (change == "board NUL") {
        // The length argument keeps the NUL; the const char* constructor alone would stop at it.
        plain.board += QByteArray("\0[]", 3);
    } else if (change == "answers object") {
        plain.answers = "{}";
    } else if (change == "answers with object") {
        plain.answers = R"([{"x":[0,0],"x":1}])";
    }
    // Sealed under key index 200 and game id 99; the edits below change the sealed result.
    SealedReport report = seal(event, plain, 200, 99);
    if (change == "bit in board") {
        flipBit(report.board, 0);
    } else if (change == "bit in last block of board") {
        // Flipping the final byte as well as the first shows that the whole field is checked, not
        // only its start.
        flipBit(report.board, report.board.size() - 1);
    } else if (change == "bit in answers") {
        flipBit(report.answers, 3);
    } else if (change == "bit in removed lines") {
        // Index 15 assumes that the sealed lines field holds at least 16 bytes.
        flipBit(report.lines, 15);
    } else if (change == "bit in signature") {
        // 'A' and 'B' differ in the lowest of the six bits.
        report.signature[5] = report.signature[5] == 'A' ? 'B' : 'A';
    } else if (change == "wrong key index") {
        // 201 is a valid index but not the one used for sealing, so the reply is 403 and not 400.
        report.keyIndex = 201;
    } else if (change == "game id") {
        report.gameId = 2147483647;
    }

    QByteArray body = reportBody(report);
    // replace acts on every '{' in the body, so these edits add the member to every object the
    // body holds.
    if (change == "game id twice")
        body.replace("{", R"({"game_id":-1,)");
    else if (change == "nested member")
        body.replace("{", R"({"extra":{"game_id":1},)");
    else if (change == "member line break")
        body.replace(R"(","game_id")", R"(\n","game_id")");
    const ServerReply answer = server->handle("POST", reportPath(report), body);
    QCOMPARE(answer.status, status);
    if (reply.isEmpty()) {
        QVERIFY2(!QJsonDocument::fromJson(answer.body).object().value("error").toString().isEmpty(),
                 answer.body.constData());
    } else if (reply == "win") {
        QVERIFY2(!claimOf(answer).isEmpty(), answer.body.constData());
    } else {
        QCOMPARE(answer.body, reply);
    }
    // An accepted report is stored once. Any refused report, including a 400 for a malformed body,
    // leaves one refusal row and no report.
    QCOMPARE(count("reports"), status == 200 ? 1 : 0);
    // Every refusal is kept for the organiser's totals.
    QCOMPARE(count("refusals"), status == 200 ? 0 : 1);
}

void TestGameServer::keyIndexRange_data()
{
    QTest::addColumn<int>("keyIndex");
    QTest::addColumn<bool>("accepted");

    // The game draws 0 to 255, so about one report in 256 uses each edge, the winning one too.
    QTest::newRow("0") << 0 << true;
    QTest::newRow("255") << 255 << true;
    // Both have keys of their own (indexes count modulo 257), yet the game never sends them.
    QTest::newRow("256") << 256 << false;
    QTest::newRow("257") << 257 << false;
}

void TestGameServer::keyIndexRange()
{
    QFETCH(int, keyIndex);
    QFETCH(bool, accepted);

    QStringList eight;
    for (int i = 0; i < 8; ++i)
        eight << code(i % 7, i);
    // A winning report with 3 lines, so an accepted index must also bring a claim.
    const SealedReport report = seal(event, plainReport(eight, 2, lineGoal), keyIndex, 5);
    const ServerReply answer = server->handle("POST", reportPath(report), reportBody(report));
    const QJsonObject reply = QJsonDocument::fromJson(answer.body).object();
    if (accepted) {
        QCOMPARE(answer.status, 200);
        QVERIFY(!claimOf(answer).isEmpty());
    } else {
        QCOMPARE(answer.status, 400);
        // A refused index must not leak a claim.
        QVERIFY(!reply.contains("answer"));
    }
    // The stored key_index must be the index sent; a refused report stores none.
    store.close();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "check");
        db.setDatabaseName(dbPath());
        QVERIFY(db.open());
        QSqlQuery query("SELECT key_index FROM reports", db);
        QList<int> stored;
        while (query.next())
            stored << query.value(0).toInt();
        QCOMPARE(stored, accepted ? QList<int>{keyIndex} : QList<int>());
    }
    QSqlDatabase::removeDatabase("check");
}

void TestGameServer::storesWhatAReportSays()
{
    QStringList eight;
    for (int i = 0; i < 8; ++i)
        eight << code(i % 7, i);
    const PlainReport plain = plainReport(eight, 2, 3);
    // A game id above 16 bits and key index 0 must come back unchanged from the table.
    const SealedReport report = seal(event, plain, 0, 31337);
    QCOMPARE(server->handle("POST", reportPath(report), reportBody(report)).status, 200);
    store.close();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "check");
        db.setDatabaseName(dbPath());
        QVERIFY(db.open());
        QSqlQuery query(
            "SELECT game_id, key_index, signature, board, answers, removed_lines, won FROM reports",
            db);
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toLongLong(), 31337);
        QCOMPARE(query.value(1).toInt(), 0);
        QCOMPARE(query.value(2).toString(), report.signature);
        // board and answers are stored as decrypted text, equal to the plain report.
        QCOMPARE(query.value(3).toString().toUtf8(), plain.board);
        QCOMPARE(query.value(4).toString().toUtf8(), plain.answers);
        // won is 1 because the 3 removed lines meet the goal of 3.
        QCOMPARE(query.value(5).toInt(), 3);
        QCOMPARE(query.value(6).toInt(), 1);
        QVERIFY(!query.next());
    }
    QSqlDatabase::removeDatabase("check");
}

void TestGameServer::refusedInsertIsNotAcknowledged_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");

    QStringList eight;
    for (int i = 0; i < 8; ++i)
        eight << code(i % 7, i);
    // Key index 17 and game id 5; the rows name the table whose insert will fail.
    const SealedReport winning = seal(event, plainReport(eight, 2, lineGoal), 17, 5);
    QTest::newRow("winning report")
        << QByteArray("reports") << reportPath(winning) << reportBody(winning);
    QTest::newRow("attempt") << QByteArray("attempts") << tokenPath("/answer")
                             << QByteArray(R"({"answer":"s1-code-3"})");
}

// The database opened fine but refuses this one insert: no receipt and no win may claim that
// the record is kept.
void TestGameServer::refusedInsertIsNotAcknowledged()
{
    QFETCH(QByteArray, table);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);

    {
        // A separate connection adds a trigger that aborts every insert on the table. The store
        // already has the file open, so the table exists, and the trigger must be created before
        // the request.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "saboteur");
        db.setDatabaseName(dbPath());
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec("CREATE TRIGGER refuse BEFORE INSERT ON " + table +
                           " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    // Called after the scope, as in count, so that no handle is left.
    QSqlDatabase::removeDatabase("saboteur");

    const ServerReply answer = server->handle("POST", path, body);
    // A failed write is 500 with only an error, not a receipt or a claim.
    QCOMPARE(answer.status, 500);
    const QJsonObject reply = QJsonDocument::fromJson(answer.body).object();
    QVERIFY2(!reply.contains("status") && !reply.contains("answer"), answer.body.constData());
    QVERIFY(!reply.value("error").toString().isEmpty());
    // The aborted insert leaves the table empty.
    QCOMPARE(count(table.constData()), 0);
}

// The claim a winning reply carries after the win text, or empty when the reply is no win of
// that form.
QString TestGameServer::claimOf(const ServerReply &reply)
{
    const QJsonObject object = QJsonDocument::fromJson(reply.body).object();
    const QString answer = object.value("answer").toString();
    const QString prefix = winText() + QLatin1Char(' ');
    // A win has status 0, while a receipt has status 1. toInt(-1) makes a missing status unequal
    // to 0.
    if (reply.status != 200 || object.value("status").toInt(-1) != 0 || !answer.startsWith(prefix))
        return QString();
    const QString claim = answer.mid(prefix.size());
    // The claim must already equal its normalized form, otherwise it does not count.
    return randomtext::normalizedClaim(claim) == claim ? claim : QString();
}

void TestGameServer::claimFollowsTheGame()
{
    // Eight answers reach the goal of 3 at the earliest, so games that share an id are told
    // apart by their first eight.
    QStringList game;
    // Nine codes: the first eight reach the goal, and the ninth extends the same game.
    for (int i = 0; i < 9; ++i)
        game << code(i % 7, i);
    QStringList other = game;
    // other differs from game only in the order of its first two codes.
    other.swapItemsAt(0, 1);
    // Every report here has filled 0, and the caller chooses the lines, game id and key index.
    const auto send = [this](const QStringList &answers, int lines, qint64 gameId, int keyIndex) {
        const SealedReport report = seal(event, plainReport(answers, 0, lines), keyIndex, gameId);
        return server->handle("POST", reportPath(report), reportBody(report));
    };

    // Seven answers with 2 lines are below the goal.
    QCOMPARE(send(game.mid(0, 7), 2, 42, 1).body, QByteArray(R"({"status":1})"));
    const ServerReply first = send(game.mid(0, 8), 3, 42, 2);
    const QString claim = claimOf(first);
    QVERIFY2(!claim.isEmpty(), first.body.constData());
    // Sending the same winning report again gives a byte-identical reply, claim included.
    QCOMPARE(send(game.mid(0, 8), 3, 42, 2).body, first.body);
    // A longer report of the same game, under another key index, gets the same claim.
    QCOMPARE(claimOf(send(game, 3, 42, 3)), claim);

    // Same game id 42 but different first eight codes, so it gets a claim of its own.
    const QString otherClaim = claimOf(send(other.mid(0, 8), 3, 42, 4));
    QVERIFY(!otherClaim.isEmpty());
    QVERIFY(otherClaim != claim);
    QCOMPARE(claimOf(send(other, 3, 42, 5)), otherClaim);

    // The store decides, so a restart changes nothing.
    store.close();
    QString error;
    QVERIFY2(store.open(dbPath(), &error), qPrintable(error));
    // After reopening, the claim comes from the stored record.
    QCOMPARE(claimOf(send(game, 3, 42, 6)), claim);
    // One claim for each distinct first eight codes sent under id 42.
    QCOMPARE(count("claims"), 2);
}

// Two players who type the same first codes and drop them alike send the same content under
// their own game ids; both are stored. A win sent again under another game id is refused, and
// the refusal names the game that won with it.
void TestGameServer::onlyAReplayedWinIsRefused()
{
    QStringList eight;
    for (int i = 0; i < 8; ++i)
        eight << code(i % 7, i);
    // One code, 4 squares and no lines: an opening two players could send alike.
    const PlainReport opening = plainReport(eight.mid(0, 1), 4, 0);
    for (const qint64 gameId : {1000, 1001}) {
        const SealedReport alike = seal(event, opening, 10, gameId);
        QCOMPARE(server->handle("POST", reportPath(alike), reportBody(alike)).body,
                 QByteArray(R"({"status":1})"));
    }
    const PlainReport plain = plainReport(eight, 2, lineGoal);
    const SealedReport original = seal(event, plain, 10, 1000);
    QVERIFY(!claimOf(server->handle("POST", reportPath(original), reportBody(original))).isEmpty());
    // The same signed content under another game id, also encrypted anew.
    for (const int keyIndex : {10, 11}) {
        const SealedReport replay = seal(event, plain, keyIndex, 1001);
        const ServerReply reply = server->handle("POST", reportPath(replay), reportBody(replay));
        QCOMPARE(reply.status, 409);
        const QJsonObject object = QJsonDocument::fromJson(reply.body).object();
        QVERIFY(!object.contains("answer") && !object.value("error").toString().isEmpty());
    }
    // Two openings plus the win are stored; the two replays are only refusals.
    QCOMPARE(count("reports"), 3);
    QCOMPARE(count("claims"), 1);
    QCOMPARE(count("refusals"), 2);
    // The count argument carries a WHERE clause: both refusals name game 1001 as a replay of 1000.
    QCOMPARE(count("refusals WHERE game_id = 1001 AND replay_of = 1000"), 2);
}

// A tiny bucket that refills far slower than the test runs: the third request is over.
void TestGameServer::floodIsThrottled()
{
    Throttle throttle(0.001, 2);
    // Shares the fixture's store; handle is called on a const server.
    const GameServer throttled(event, &store, &throttle);
    const QByteArray answer = R"({"answer":"x"})";
    QCOMPARE(throttled.handle("POST", tokenPath("/answer"), answer, "10.0.0.1").status, 200);
    QCOMPARE(
        throttled.handle("GET", QByteArray(protocol::basePath) + "lines", {}, "10.0.0.1").status,
        200);
    QCOMPARE(throttled.handle("POST", tokenPath("/answer"), answer, "10.0.0.1").status, 200);
    const SealedReport report = seal(event, plainReport({code(0, 0)}, 4, 0), 3, 3);
    // The report from the same address comes after the two answers and the lines request, and it
    // is refused.
    const ServerReply over =
        throttled.handle("POST", reportPath(report), reportBody(report), "10.0.0.1");
    QCOMPARE(over.status, 429);
    // The first header tells the client how many seconds to wait, at least 1.
    QCOMPARE(over.headers.value(0).first, QByteArray("Retry-After"));
    QVERIFY(over.headers.value(0).second.toInt() >= 1);
    // Another address is not affected by the first address's limit.
    QCOMPARE(throttled.handle("POST", tokenPath("/answer"), answer, "10.0.0.2").status, 200);
    // Two attempts from the first address and one from the second. The throttled report is neither
    // judged nor stored.
    QCOMPARE(count("attempts"), 3);
    QCOMPARE(count("reports") + count("refusals"), 0);
}

void TestGameServer::followsTheEventsCourse_data()
{
    QTest::addColumn<QString>("opens");
    QTest::addColumn<QString>("closes");
    QTest::addColumn<QString>("now");
    // Whether answers and reports are taken; the line goal always is.
    QTest::addColumn<bool>("taken");

    // The opening at 18:00 with offset +02:00 is 16:00 UTC, and the close is two hours later. The
    // rows show that the opening is included and the close is not.
    const QString opens = "2025-06-01T18:00:00+02:00";
    const QString closes = "2025-06-01T20:00:00+02:00";
    QTest::newRow("before the opening") << opens << closes << "2025-06-01T15:59:59.999Z" << false;
    QTest::newRow("at the opening") << opens << closes << "2025-06-01T16:00:00Z" << true;
    QTest::newRow("a moment before the close")
        << opens << closes << "2025-06-01T17:59:59.999Z" << true;
    QTest::newRow("at the close") << opens << closes << "2025-06-01T18:00:00Z" << false;
    QTest::newRow("days after the close") << opens << closes << "2025-06-09T08:00:00Z" << false;
    // An empty string parses to an invalid QDateTime, which leaves that side of the course open.
    QTest::newRow("no opening, before the close")
        << QString() << closes << "2025-01-01T00:00:00Z" << true;
    QTest::newRow("no close, long after the opening")
        << opens << QString() << "2035-01-01T00:00:00Z" << true;
}

// The clock is set, never waited for. Outside the course nothing is stored, and the reply is an
// error status, for which the game shows nothing (it shows "answer" only with status 0 on a
// successful reply).
void TestGameServer::followsTheEventsCourse()
{
    QFETCH(QString, opens);
    QFETCH(QString, closes);
    QFETCH(QString, now);
    QFETCH(bool, taken);

    EventCourse course;
    course.opens = QDateTime::fromString(opens, Qt::ISODate);
    course.closes = QDateTime::fromString(closes, Qt::ISODate);
    // ISODateWithMs is needed to read the .999 rows.
    QDateTime clock = QDateTime::fromString(now, Qt::ISODateWithMs);
    QVERIFY(clock.isValid());
    // No throttle. The clock lambda returns the fixed time by reference, so the test never waits.
    const GameServer timed(event, &store, nullptr, course, [&clock] { return clock; });

    // The lines route answers in every row, whatever the time.
    const ServerReply lines = timed.handle("GET", QByteArray(protocol::basePath) + "lines", {});
    QCOMPARE(lines.status, 200);
    QCOMPARE(lines.body, QByteArray(R"({"lines":3})"));

    QStringList eight;
    for (int i = 0; i < 8; ++i)
        eight << code(i % 7, i);
    const SealedReport winning = seal(event, plainReport(eight, 2, lineGoal), 4, 8);
    const ServerReply replies[] = {
        timed.handle("POST", tokenPath("/answer"), R"({"answer":"s1-code-3"})"),
        timed.handle("POST", reportPath(winning), reportBody(winning))};
    for (const ServerReply &reply : replies) {
        const QJsonObject object = QJsonDocument::fromJson(reply.body).object();
        if (taken) {
            QCOMPARE(reply.status, 200);
            continue;
        }
        QCOMPARE(reply.status, 403);
        QVERIFY2(!object.contains("status") && !object.contains("answer"), reply.body.constData());
        // The error names the time that matters, as the organiser gave it.
        const QString error = object.value("error").toString();
        // Before the opening the error quotes the opening text, and otherwise the closing text,
        // each unconverted.
        QVERIFY2(error.contains(clock < course.opens ? opens : closes), qPrintable(error));
    }
    // Outside the course neither request stores anything, and a refusal for timing is not kept as
    // a report refusal.
    QCOMPARE(count("attempts"), taken ? 1 : 0);
    QCOMPARE(count("reports"), taken ? 1 : 0);
    QCOMPARE(count("refusals"), 0);
}

void TestGameServer::readsCourseTimes_data()
{
    QTest::addColumn<QString>("text");
    // The UTC time it stands for, or empty when it is refused.
    QTest::addColumn<QString>("utc");

    // 18:00 at +02:00 is 16:00 UTC, and 18:00 at -05:30 is 23:30 UTC.
    QTest::newRow("offset") << "2025-06-01T18:00:00+02:00"
                            << "2025-06-01T16:00:00.000Z";
    QTest::newRow("negative offset") << "2025-06-01T18:00:00-05:30"
                                     << "2025-06-01T23:30:00.000Z";
    QTest::newRow("UTC") << "2025-06-01T16:00:00Z"
                         << "2025-06-01T16:00:00.000Z";
    QTest::newRow("without seconds") << "2025-06-01T16:00Z"
                                     << "2025-06-01T16:00:00.000Z";
    QTest::newRow("milliseconds") << "2025-06-01T16:00:00.250Z"
                                  << "2025-06-01T16:00:00.250Z";
    // The machine's zone would decide.
    QTest::newRow("no zone") << "2025-06-01T18:00:00" << QString();
    QTest::newRow("date alone") << "2025-06-01" << QString();
    // A day the month lacks and hour 25 are refused instead of rolling over.
    QTest::newRow("no day of that date") << "2025-02-30T18:00:00Z" << QString();
    QTest::newRow("hour 25") << "2025-06-01T25:00:00Z" << QString();
    QTest::newRow("space for T") << "2025-06-01 18:00:00Z" << QString();
    QTest::newRow("zone name") << "2025-06-01T18:00:00 CEST" << QString();
    QTest::newRow("empty") << "" << QString();
}

void TestGameServer::readsCourseTimes()
{
    QFETCH(QString, text);
    QFETCH(QString, utc);
    QDateTime time;
    QString error;
    // parseTime returns whether the text was read and fills time or error.
    QCOMPARE(EventCourse::parseTime(text, &time, &error), !utc.isEmpty());
    if (utc.isEmpty())
        QVERIFY2(error.contains("zone"), qPrintable(error));
    else
        QCOMPARE(time.toUTC().toString(Qt::ISODateWithMs), utc);
}

// Runs the tests under a QCoreApplication; the moc include is needed because the Q_OBJECT class is
// declared in this source file.
QTEST_GUILESS_MAIN(TestGameServer)
#include "tst_gameserver.moc"
