/*
 * Drives ConsoleServer in process, with requests built as HttpRequest values and a clock the test
 * controls, over a ReportStore filled through an in-process GameServer. init opens a fresh
 * database for each test function and data row and makes a console over it with the fixed token
 * and the `now` field as its clock; cleanup drops the console before the store is closed.
 * playSomeRecords writes a known mix of answers, games, a replay and a forged report. The tests
 * read that mix back through the live view, the claim check, the hand-out route and the exports,
 * and compare the exports with the database itself. Time moves only when a test moves `now`, which
 * drives the snapshot tick and the sign-in hold-back.
 */
#include "gameserver/console/consoleserver.h"
#include "gameserver/console/consoletoken.h"
#include "gameserver/gameserver.h"
#include "gameserver/store/readconnection.h"
#include "gameserver/store/recordexport.h"
#include "gameserver/store/reportstore.h"
#include "protocol/protocol.h"
#include "tests/support/reportfixture.h"
#include "tests/support/warningguard.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace reportfixture;

namespace {

// The winning game in playSomeRecords reaches this goal with 3 lines, which the claim check and
// the winners export show.
constexpr int lineGoal = 3;
// Forty-three characters, handed to every console made in init; tests change one character, cut it
// or extend it to get wrong tokens.
const QByteArray token = "Hk3VqLm9TzR2wXc8YbN4pJd6FsG7aE1uQo5iKyZtUvW";
const QByteArray byteOrderMark = "\xEF\xBB\xBF";

using Headers = QList<QPair<QByteArray, QByteArray>>;

// Client defaults to one documentation-range address, so every request that does not choose one
// counts against the same address in the hold-back.
HttpRequest request(const QByteArray &method, const QByteArray &path, const Headers &headers = {},
                    const QByteArray &query = {}, const QByteArray &body = {},
                    const QByteArray &client = "192.0.2.1")
{
    HttpRequest out;
    out.client = client;
    out.method = method;
    out.path = path;
    out.query = query;
    out.headers = headers;
    out.body = body;
    return out;
}

Headers bearer(const QByteArray &value)
{
    return {qMakePair(QByteArray("Authorization"), "Bearer " + value)};
}

// One cookie, name=value, among another.
Headers cookie(const QByteArray &pair)
{
    // The theme cookie comes first, so the console must find its own cookie among several, not
    // only as the sole one.
    return {qMakePair(QByteArray("Cookie"), "theme=dark; " + pair)};
}

QByteArray headerOf(const ServerReply &reply, const QByteArray &name)
{
    // Returns the first header whose name matches byte for byte, or an empty array when there is
    // none.
    for (const auto &header : reply.headers)
        if (header.first == name)
            return header.second;
    return QByteArray();
}

// The reply's body, run through its stream when it has one.
QByteArray bodyOf(const ServerReply &reply)
{
    // Streamed replies carry their content only in the stream; the sink appends each chunk and
    // returns true so the stream goes on.
    if (!reply.stream)
        return reply.body;
    QByteArray whole;
    const bool written = reply.stream([&whole](const QByteArray &chunk) {
        whole += chunk;
        return true;
    });
    // A failed stream gives a marker text, so the comparisons that follow fail on it rather than
    // on an empty body.
    return written ? whole : QByteArray("the stream failed");
}

// RFC 4180 as the export writes it: quoted fields may hold commas, quotes and line breaks.
QList<QStringList> parseCsv(const QByteArray &text)
{
    // Rows end only at CRLF: a lone '\n' or '\r' stays inside the field, which lets tests see
    // quoted line breaks survive. A last row with no closing CRLF is not returned.
    QList<QStringList> rows;
    QStringList row;
    QByteArray field;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one: the text "a ""b""" gives a "b".
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            // A quote outside quoting opens it even in the middle of a field.
            quoted = true;
        } else if (c == ',') {
            row << QString::fromUtf8(field);
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row << QString::fromUtf8(field);
            field.clear();
            rows << row;
            row.clear();
            ++i;
        } else {
            field += c;
        }
    }
    return rows;
}

// Eight codes from `first` on, their first argument wrapped at 7: eightAnswers(1) gives code(1,1)
// through code(6,6), then code(0,7) and code(1,8).
QStringList eightAnswers(int first)
{
    QStringList answers;
    for (int i = 0; i < 8; ++i)
        answers << code((first + i) % 7, first + i);
    return answers;
}

} // namespace

class TestConsoleServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void onlyTheTokenOpensTheConsole_data();
    void onlyTheTokenOpensTheConsole();
    void loginSetsAScopedCookie_data();
    void loginSetsAScopedCookie();
    void failedSignInsAreHeldBack_data();
    void failedSignInsAreHeldBack();
    void liveViewFollowsNewRecords();
    void claimShowsTheGameThatEarnedIt();
    void showsThePhaseAndTimeLeft_data();
    void showsThePhaseAndTimeLeft();
    void handOutCountsOnce();
    void handOutNeedsThePagesRequestToken_data();
    void handOutNeedsThePagesRequestToken();
    void exportRoundTrips_data();
    void exportRoundTrips();
    void csvNeutralisesFormulas_data();
    void csvNeutralisesFormulas();
    void exportOptions_data();
    void exportOptions();
    void tokenFileIsMadeOnceAndKeptPrivate();

private:
    void playSomeRecords();
    QJsonObject state();
    // Signs in with the token, as the login page does; the cookie it sets, name=value.
    QByteArray signIn();
    // What the console's claim check shows.
    QJsonObject claimDetails(const QString &claim);

    // The same event and line goal are given to the GameServer and to every console, so sealed
    // reports and views agree.
    EventFile event = reportfixture::event(lineGoal);
    // One temporary directory for the whole run; init gives each function and row its own database
    // file in it.
    QTemporaryDir dir;
    QString path;
    // Reopened on a new file in each init and closed in each cleanup; the GameServer is given its
    // address once.
    ReportStore store;
    std::unique_ptr<GameServer> server;
    std::unique_ptr<ConsoleServer> console;
    // The console's clock: reset to the clock's epoch in init and moved only by the tests.
    ConsoleServer::Clock::time_point now{};
};

void TestConsoleServer::initTestCase()
{
    testsupport::failOnWarnings();
    QVERIFY(dir.isValid());
    // Made once; because the store it was given is reopened per test, its writes land in the
    // current test's database.
    server = std::make_unique<GameServer>(event, &store);
}

void TestConsoleServer::init()
{
    // The name comes from the function and data tag, spaces turned to underscores:
    // exportRoundTrips with tag "attempts" gives exportRoundTrips-attempts.db, so every row starts
    // empty.
    path = dir.filePath(QStringLiteral("%1-%2.db")
                            .arg(QTest::currentTestFunction(), QTest::currentDataTag())
                            .replace(' ', '_'));
    QString error;
    QVERIFY2(store.open(path, &error), qPrintable(error));
    now = {};
    // The clock lambda reads `now` through this, so a test that moves the field later moves the
    // console's time too.
    console = std::make_unique<ConsoleServer>(event, DatabaseLocation::file(path), token,
                                              [this] { return now; });
}

void TestConsoleServer::cleanup()
{
    // The console goes first, then the store is closed.
    console.reset();
    store.close();
}

// Two games with one id, the first winning; a game played alike to one of them; a replayed
// win; a refused report; answers right and wrong, one of them with the characters CSV must
// quote.
void TestConsoleServer::playSomeRecords()
{
    // Three answers: code(0, 0), a known code; one holding a comma, quotes and a line break; and
    // "nope". The live view then counts 3 attempts, 1 of them known.
    const QByteArray answerPath =
        QByteArray(protocol::basePath) + protocol::clientToken + "/answer";
    for (const QByteArray &body :
         {QByteArray(R"({"answer":")") + code(0, 0).toUtf8() + R"("})",
          QByteArray(R"({"answer":"a, \"quoted\"\nline"})"), QByteArray(R"({"answer":"nope"})")})
        QCOMPARE(server->handle("POST", answerPath, body).status, 200);
    // The winning report of game 77, eight answers long; the claim it earns is the one winner all
    // views show.
    const SealedReport winner = seal(event, plainReport(eightAnswers(0), 2, 3), 9, 77);
    QCOMPARE(server->handle("POST", reportPath(winner), reportBody(winner)).status, 200);
    // A second, losing report for game 77 with two answers; three reports over two game ids count
    // as two games.
    const SealedReport loser = seal(event, plainReport(eightAnswers(1).mid(0, 2), 8, 0), 9, 77);
    QCOMPARE(server->handle("POST", reportPath(loser), reportBody(loser)).status, 200);
    // Game 78 played alike to the losing report is accepted with 200; being alike to a game that
    // did not win is no replay.
    const SealedReport alike = seal(event, plainReport(eightAnswers(1).mid(0, 2), 8, 0), 9, 78);
    QCOMPARE(server->handle("POST", reportPath(alike), reportBody(alike)).status, 200);
    // The winning content under game id 78 is refused with 409 as a replay of 77, and the live
    // view links it to 77's claim.
    const SealedReport replay = seal(event, plainReport(eightAnswers(0), 2, 3), 9, 78);
    QCOMPARE(server->handle("POST", reportPath(replay), reportBody(replay)).status, 409);
    SealedReport forged = loser;
    // Flipping the first signature character, 'A' to 'B' and anything else to 'A', makes it wrong:
    // 403, counted as bad-signature.
    forged.signature[0] = forged.signature[0] == 'A' ? 'B' : 'A';
    QCOMPARE(server->handle("POST", reportPath(forged), reportBody(forged)).status, 403);
}

QByteArray TestConsoleServer::signIn()
{
    // Signs in from an address of its own; the Set-Cookie header's text up to the first ';' is
    // name=value, without the attributes.
    const QByteArray setCookie = headerOf(
        console->handle(request("POST", "/login", {}, {}, "token=" + token, "198.51.100.7")),
        "Set-Cookie");
    return setCookie.left(setCookie.indexOf(';'));
}

QJsonObject TestConsoleServer::state()
{
    const ServerReply reply = console->handle(request("GET", "/api/state", bearer(token)));
    // Any refusal gives an empty object, so callers' comparisons fail instead of reading a sign-in
    // page as JSON.
    if (reply.status != 200)
        return QJsonObject();
    return QJsonDocument::fromJson(reply.body).object();
}

QJsonObject TestConsoleServer::claimDetails(const QString &claim)
{
    const ServerReply reply =
        console->handle(request("GET", "/api/claims/" + claim.toLatin1(), bearer(token)));
    return QJsonDocument::fromJson(reply.body).object();
}

void TestConsoleServer::onlyTheTokenOpensTheConsole_data()
{
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<bool>("opens");

    // Every row but "bearer token" must be refused.
    QTest::newRow("no token") << Headers() << QByteArray() << false;
    QTest::newRow("bearer token") << bearer(token) << QByteArray() << true;
    QTest::newRow("wrong token") << bearer("x" + token.mid(1)) << QByteArray() << false;
    // The digests are compared whole, so the first and the last character count alike.
    QTest::newRow("wrong first character") << bearer("x" + token.mid(1)) << QByteArray() << false;
    QTest::newRow("wrong last character")
        << bearer(token.chopped(1) + "x") << QByteArray() << false;
    QTest::newRow("prefix of the token") << bearer(token.left(20)) << QByteArray() << false;
    QTest::newRow("token and more") << bearer(token + "x") << QByteArray() << false;
    QTest::newRow("empty bearer") << bearer("") << QByteArray() << false;
    QTest::newRow("in the query") << Headers() << "token=" + token << false;
    QTest::newRow("in a header of its own")
        << Headers{qMakePair(QByteArray("X-Console-Token"), token)} << QByteArray() << false;
    QTest::newRow("in a cookie of another name")
        << cookie("token=" + token) << QByteArray() << false;
    // Signing in sets a cookie that holds no token (see loginSetsAScopedCookie).
    QTest::newRow("in the cookie of an older release")
        << cookie("velmora_console=" + token) << QByteArray() << false;
    QTest::newRow("as basic credentials")
        << Headers{qMakePair(QByteArray("Authorization"), "Basic " + token)} << QByteArray()
        << false;
}

void TestConsoleServer::onlyTheTokenOpensTheConsole()
{
    QFETCH(Headers, headers);
    QFETCH(QByteArray, query);
    QFETCH(bool, opens);
    playSomeRecords();

    for (const QByteArray route :
         {"/", "/console.js", "/console.css", "/api/state", "/api/claims/ACDEFGHJ",
          "/export/records.json", "/export/attempts.csv", "/no/such/page"}) {
        const ServerReply reply = console->handle(request("GET", route, headers, query));
        // Without the token every route, even an unknown one, is 401, so the status tells nothing;
        // with it the unknown page and the made-up claim ACDEFGHJ are 404.
        const int expected = !opens                                                 ? 401
                             : route == "/no/such/page" || route.contains("claims") ? 404
                                                                                    : 200;
        QCOMPARE(reply.status, expected);
        if (!opens) {
            // The sign-in page and nothing of the event.
            QVERIFY2(bodyOf(reply).contains("<form"), route.constData());
            // The sign-in page must hold neither game id 77, the answer "nope", a code nor the
            // token.
            for (const QByteArray &secret :
                 {QByteArray("77"), QByteArray("nope"), code(0, 0).toUtf8(), token})
                QVERIFY2(!bodyOf(reply).contains(secret), route.constData());
        }
        // Every reply, served or refused, must carry Cache-Control: no-store.
        bool noStore = false;
        for (const auto &header : reply.headers)
            noStore |= header.first == "Cache-Control" && header.second == "no-store";
        QVERIFY(noStore);
    }
    // Writes are refused whoever asks.
    QCOMPARE(console->handle(request("POST", "/api/state", headers, query)).status,
             opens ? 405 : 401);
}

void TestConsoleServer::loginSetsAScopedCookie_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("opens");
    // A wrong token, a body without a token, or the token followed by URL-encoded cookie
    // attributes each get 401 and no cookie.
    QTest::newRow("right token") << "token=" + token << true;
    QTest::newRow("wrong token") << "token=" + token.chopped(1) + "x" << false;
    QTest::newRow("no token") << QByteArray("user=organiser") << false;
    QTest::newRow("cookie syntax in the token") << "token=" + token + "%3B%20Path%3D%2Fx" << false;
}

// The cookie holds a secret of this server's, not the token, under a name of this server's:
// another server's console on the same host (same token) neither takes it nor replaces it.
void TestConsoleServer::loginSetsAScopedCookie()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, opens);
    const ServerReply reply = console->handle(request("POST", "/login", {}, {}, body));
    const QByteArray setCookie = headerOf(reply, "Set-Cookie");
    // A good sign-in answers 303 to "/", and the cookie does the rest.
    QCOMPARE(reply.status, opens ? 303 : 401);
    if (!opens) {
        QVERIFY(setCookie.isEmpty());
        return;
    }
    QCOMPARE(headerOf(reply, "Location"), QByteArray("/"));
    // The cookie's name is a fixed prefix and eight letters or digits; its value is 43 letters or
    // digits; it is bound to Path=/, Secure, HttpOnly and SameSite=Strict.
    const QRegularExpression form(QStringLiteral(
        "^(velmora_console_[A-Za-z0-9]{8})=([A-Za-z0-9]{43}); Path=/; Secure; HttpOnly; "
        "SameSite=Strict$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(setCookie));
    QVERIFY2(match.hasMatch(), setCookie.constData());
    const QByteArray name = match.captured(1).toLatin1();
    const QByteArray value = match.captured(2).toLatin1();
    // The cookie's value is not the token itself.
    QVERIFY(value != token);
    const auto status = [](ConsoleServer &server, const QByteArray &pair) {
        return server.handle(request("GET", "/api/state", cookie(pair))).status;
    };
    // The issued value opens the console; the token under that cookie name, or the value with its
    // last character changed, does not.
    QCOMPARE(status(*console, name + '=' + value), 200);
    QCOMPARE(status(*console, name + '=' + token), 401);
    QCOMPARE(status(*console, name + '=' + value.chopped(1) + (value.endsWith('x') ? 'y' : 'x')),
             401);
    // A second console over the same database and token, with its default clock.
    ConsoleServer other(event, DatabaseLocation::file(path), token);
    const QByteArray otherCookie =
        headerOf(other.handle(request("POST", "/login", {}, {}, "token=" + token)), "Set-Cookie");
    // Its cookie has another name, so neither console takes or replaces the other's.
    QVERIFY(!otherCookie.startsWith(name + '='));
    QCOMPARE(status(other, name + '=' + value), 401);
    QCOMPARE(status(*console, otherCookie.left(otherCookie.indexOf(';'))), 401);
}

void TestConsoleServer::failedSignInsAreHeldBack_data()
{
    // Steps "CLIENT CREDENTIAL TIMES STATUS": TIMES requests from the address CLIENT, each
    // answered with STATUS. CREDENTIAL is a bearer token, right or wrong, the same through the
    // sign-in form (form-right, form-wrong), the cookie of a sign-in made at the start, or none.
    // "wait MS" moves the clock on.
    QTest::addColumn<QStringList>("steps");

    // One address may fail 10 times at once, then once every 5 s.
    QTest::newRow("one address, then held back")
        << QStringList{"a wrong 10 401", "a wrong 1 429", "a right 1 429", "wait 5000",
                       "a right 1 200",  "a wrong 1 401", "a wrong 1 429"};
    // Form sign-ins count as failures the same way, and while held back even the right form token
    // gets 429.
    QTest::newRow("the sign-in form alike")
        << QStringList{"a form-wrong 10 401", "a form-right 1 429", "a right 1 429", "wait 5000",
                       "a form-right 1 303"};
    // Holding back address a leaves address b free to sign in or fail.
    QTest::newRow("other addresses go on")
        << QStringList{"a wrong 10 401", "a wrong 1 429", "b right 1 200", "b wrong 1 401"};
    // Requests with no credential at all are not failures: fifty of them leave the right token
    // working.
    QTest::newRow("no token, no failure") << QStringList{"a none 50 401", "a right 1 200"};
    // All addresses together may fail 100 times at once, then twice a second.
    QStringList all;
    // Ten addresses, a to j, fail ten times each: 100 failures in all reach the shared limit.
    for (char client = 'a'; client < 'a' + 10; ++client)
        all << QStringLiteral("%1 wrong 10 401").arg(QLatin1Char(client));
    // Address k, which has not failed, is held back too; after 500 ms, one slot of the
    // twice-a-second rate, it gets in.
    QTest::newRow("all addresses together") << (QStringList(all) << "k right 1 429"
                                                                 << "wait 500"
                                                                 << "k right 1 200");
    // With both limits reached, cookies from a sign-in made before the failures still open the
    // console from a and from k.
    QTest::newRow("a signed-in organiser goes on") << (QStringList(all) << "a wrong 1 429"
                                                                        << "k right 1 429"
                                                                        << "a cookie 1 200"
                                                                        << "k cookie 1 200");
}

// Guesses at the token are held back, per address and from all addresses together, and while
// they are, not even the right token is looked at; a signed-in browser is never held back.
void TestConsoleServer::failedSignInsAreHeldBack()
{
    QFETCH(QStringList, steps);
    // The sign-in happens before any step, so the cookie exists before a limit is reached.
    const Headers signedInCookie = cookie(signIn());
    for (const QString &step : steps) {
        const QStringList part = step.split(QLatin1Char(' '));
        if (part[0] == QLatin1String("wait")) {
            now += std::chrono::milliseconds(part[1].toInt());
            continue;
        }
        const QByteArray client = part[0].toLatin1();
        const QString credential = part[1];
        // "right" credentials present the token, any other the token with its last character
        // changed; for "none" and "cookie" the value goes unused.
        const QByteArray presented =
            credential.endsWith(QLatin1String("right")) ? token : token.chopped(1) + "x";
        for (int i = 0; i < part[2].toInt(); ++i) {
            // The default is a GET of the live view; the credential then decides whether it
            // becomes a form sign-in, carries the cookie or the bearer, or stays bare.
            HttpRequest sent = request("GET", "/api/state", {}, {}, {}, client);
            if (credential.startsWith(QLatin1String("form")))
                sent = request("POST", "/login", {}, {}, "token=" + presented, client);
            else if (credential == QLatin1String("cookie"))
                sent.headers = signedInCookie;
            else if (credential != QLatin1String("none"))
                sent.headers = bearer(presented);
            const ServerReply reply = console->handle(sent);
            QVERIFY2(reply.status == part[3].toInt(),
                     qPrintable(QStringLiteral("%1: %2").arg(step).arg(reply.status)));
            // A held-back reply gives a wait of at least one second and no event data; the absent
            // "lineGoal" key shows no live view was served.
            if (reply.status == 429) {
                QVERIFY(headerOf(reply, "Retry-After").toInt() >= 1);
                QVERIFY(!reply.body.contains("lineGoal"));
            }
        }
    }
}

// However many consoles poll within a tick, the records are read once; the next tick shows
// what came meanwhile.
void TestConsoleServer::liveViewFollowsNewRecords()
{
    QJsonObject before = state();
    // toInt(-1) makes a missing field fail the comparison instead of reading as 0.
    QCOMPARE(before.value("totals").toObject().value("reports").toInt(-1), 0);
    QCOMPARE(before.value("event").toObject().value("lineGoal").toInt(), lineGoal);
    playSomeRecords();
    // Ten polls within one tick see the snapshot built before the records were played, and only
    // one snapshot is built.
    for (int console = 0; console < 10; ++console)
        QCOMPARE(state(), before);
    QCOMPARE(console->snapshotsBuilt(), 1);

    // Moving the clock by one tick makes the next poll build a second snapshot with the new
    // records.
    now += ConsoleServer::tick;
    const QJsonObject after = state();
    QCOMPARE(console->snapshotsBuilt(), 2);
    const QJsonObject totals = after.value("totals").toObject();
    // From playSomeRecords: 3 answers with 1 known, 3 accepted reports for games 77 and 78, one
    // win; the forged and replayed reports count only as refusals.
    QCOMPARE(totals.value("attempts").toInt(), 3);
    QCOMPARE(totals.value("knownAttempts").toInt(), 1);
    QCOMPARE(totals.value("reports").toInt(), 3);
    QCOMPARE(totals.value("games").toInt(), 2);
    QCOMPARE(totals.value("wins").toInt(), 1);
    QCOMPARE(
        totals.value("refused").toObject(),
        QJsonObject({{"bad-signature", 1}, {"malformed", 0}, {"implausible", 0}, {"replay", 1}}));
    QCOMPARE(after.value("event").toObject().value("requestsPerMinute").toInt(), 8);

    const QJsonArray winners = after.value("winners").toArray();
    QCOMPARE(winners.size(), 1);
    QCOMPARE(winners[0].toObject().value("gameId").toInt(), 77);
    QCOMPARE(winners[0].toObject().value("claim").toString().size(), 8);
    const QJsonArray games = after.value("games").toArray();
    QCOMPARE(games.size(), 2);
    // games[0] is game 78 and games[1] the won game 77.
    QCOMPARE(games[0].toObject().value("gameId").toInt(), 78);
    QCOMPARE(games[1].toObject().value("won").toBool(), true);
    QCOMPARE(games[1].toObject().value("answers").toInt(), 2);
    // The replayed win names both games, and the claim the first one earned.
    const QJsonArray replays = after.value("replays").toArray();
    QCOMPARE(replays.size(), 1);
    QCOMPARE(replays[0].toObject().value("gameId").toInt(), 78);
    QCOMPARE(replays[0].toObject().value("replayOf").toInt(), 77);
    QCOMPARE(replays[0].toObject().value("claim").toString(),
             winners[0].toObject().value("claim").toString());

    // One entry per code of the event; only code(0, 0) was found, once, and its shape is 0.
    const QJsonArray codes = after.value("codes").toArray();
    QCOMPARE(codes.size(), EventFile::codeCount);
    int found = 0;
    for (const QJsonValue &entry : codes) {
        found += entry.toObject().value("found").toInt();
        if (entry.toObject().value("code").toString() == code(0, 0)) {
            QCOMPARE(entry.toObject().value("found").toInt(), 1);
            QCOMPARE(entry.toObject().value("shape").toInt(), 0);
        }
    }
    QCOMPARE(found, 1);
    const QJsonArray chart = after.value("chart").toArray();
    // The chart has chartMinutes entries whose report counts add up to the 3 accepted reports.
    QCOMPARE(chart.size(), ConsoleServer::chartMinutes);
    int charted = 0;
    for (const QJsonValue &minute : chart) {
        charted += minute.toObject().value("reports").toInt();
        // Every time carries its zone, the chart's minutes too.
        const QDateTime at =
            QDateTime::fromString(minute.toObject().value("minute").toString(), Qt::ISODate);
        QVERIFY(at.isValid() && at.timeSpec() == Qt::UTC);
    }
    QCOMPARE(charted, 3);
}

void TestConsoleServer::claimShowsTheGameThatEarnedIt()
{
    playSomeRecords();
    const QString claim =
        state().value("winners").toArray().at(0).toObject().value("claim").toString();
    // As an organiser might type it.
    const QByteArray typed = claim.left(4).toLower().toLatin1() + "-" + claim.mid(4).toLatin1();
    const ServerReply found =
        console->handle(request("GET", "/api/claims/" + typed, bearer(token)));
    QCOMPARE(found.status, 200);
    const QJsonObject game = QJsonDocument::fromJson(found.body).object();
    QCOMPARE(game.value("claim").toString(), claim);
    QCOMPARE(game.value("gameId").toInt(), 77);
    QCOMPARE(game.value("lines").toInt(), 3);
    QCOMPARE(game.value("opening").toArray().size(), 8);

    QString unknown = claim;
    // Changing the first character, to 'C' if it was 'A' and to 'A' otherwise, gives a claim that
    // was never issued.
    unknown[0] = unknown[0] == QLatin1Char('A') ? QLatin1Char('C') : QLatin1Char('A');
    QCOMPARE(
        console->handle(request("GET", "/api/claims/" + unknown.toLatin1(), bearer(token))).status,
        404);
    // A percent-encoded NUL and quote are answered as an unknown claim.
    QCOMPARE(console->handle(request("GET", "/api/claims/%00%27", bearer(token))).status, 404);
}

void TestConsoleServer::showsThePhaseAndTimeLeft_data()
{
    QTest::addColumn<int>("opensIn");
    QTest::addColumn<int>("closesIn");
    QTest::addColumn<QString>("phase");
    // Seconds to the next change of phase, or -1 for none.
    QTest::addColumn<int>("left");

    // Seconds from now; 0 leaves the time unset.
    QTest::newRow("no course") << 0 << 0 << "open" << -1;
    // Before opening the time left counts to the opening, 7200 s.
    QTest::newRow("not yet open") << 7200 << 14400 << "not-yet-open" << 7200;
    // While open with a close set, it counts to the close, 3600 s.
    QTest::newRow("open") << -3600 << 3600 << "open" << 3600;
    QTest::newRow("open, no close") << -3600 << 0 << "open" << -1;
    // Once closed there is no next change, and secondsLeft is null.
    QTest::newRow("closed") << -7200 << -3600 << "closed" << -1;
}

void TestConsoleServer::showsThePhaseAndTimeLeft()
{
    QFETCH(int, opensIn);
    QFETCH(int, closesIn);
    QFETCH(QString, phase);
    QFETCH(int, left);
    // The course is set from the wall clock, while the console's own clock still stands at its
    // epoch.
    const QDateTime start = QDateTime::currentDateTimeUtc();
    EventCourse course;
    if (opensIn != 0)
        course.opens = start.addSecs(opensIn);
    if (closesIn != 0)
        course.closes = start.addSecs(closesIn);
    console = std::make_unique<ConsoleServer>(
        event, DatabaseLocation::file(path), token, [this] { return now; }, course);
    const QJsonObject shown = state().value("event").toObject();
    QCOMPARE(shown.value("phase").toString(), phase);
    const QJsonValue secondsLeft = shown.value("secondsLeft");
    if (left < 0) {
        QVERIFY(secondsLeft.isNull());
    } else {
        // Counted from the snapshot's moment, a little after `start`.
        QVERIFY2(secondsLeft.toInt() <= left && secondsLeft.toInt() >= left - 5,
                 qPrintable(QString::number(secondsLeft.toInt())));
    }
    const auto shownTime = [&shown](const char *name) {
        return QDateTime::fromString(shown.value(name).toString(), Qt::ISODateWithMs);
    };
    // Set times must come back to the millisecond; unset ones come back as text that parses to an
    // invalid QDateTime, equal to the unset course time.
    QCOMPARE(shownTime("opens"), course.opens);
    QCOMPARE(shownTime("closes"), course.closes);
}

// After the close, as prizes are handed out: the first hand-out counts, a second one is told
// whose it was. The name as typed, or else the address the console was used from.
void TestConsoleServer::handOutCountsOnce()
{
    playSomeRecords();
    EventCourse closed;
    // Closed a minute ago, so the console shows the closed phase.
    closed.closes = QDateTime::currentDateTimeUtc().addSecs(-60);
    console = std::make_unique<ConsoleServer>(
        event, DatabaseLocation::file(path), token, [this] { return now; }, closed);
    QCOMPARE(state().value("event").toObject().value("phase").toString(), QString("closed"));
    const QString claim =
        state().value("winners").toArray().at(0).toObject().value("claim").toString();
    // The claim is lowercased in the route, so it is matched regardless of case.
    const QByteArray route = "/api/claims/" + claim.toLower().toLatin1() + "/handout";
    const auto handOut = [this, &route](const QByteArray &body, const QByteArray &client) {
        HttpRequest marking = request("POST", route, bearer(token), {}, body);
        marking.client = client;
        return console->handle(marking);
    };

    // Refused with 400: an array, broken JSON, a name that is not a string, a name one over
    // maxNameLength, a control character, and a right-to-left override. None may mark the claim.
    for (const QByteArray &refused :
         {QByteArray("[]"), QByteArray("{"), QByteArray(R"({"by":5})"),
          R"({"by":")" + QByteArray(ConsoleServer::maxNameLength + 1, 'a') + R"("})",
          QByteArray(R"({"by":"Ann\u0007"})"), QByteArray(R"({"by":"Ann\u202e"})")})
        QVERIFY2(handOut(refused, "10.0.0.9").status == 400, refused.constData());
    QCOMPARE(claimDetails(claim).value("handedOutAt"), QJsonValue());

    const QDateTime before = QDateTime::currentDateTimeUtc();
    // A name of only spaces counts as none, so the client address is recorded instead.
    const ServerReply first = handOut(R"({"by":"  "})", "10.0.0.9");
    QCOMPARE(first.status, 200);
    const QJsonObject marked = QJsonDocument::fromJson(first.body).object();
    QCOMPARE(marked.value("claim").toString(), claim);
    QCOMPARE(marked.value("handedOutBy").toString(), QString("10.0.0.9"));
    QCOMPARE(marked.value("alreadyHandedOut").toBool(true), false);
    const QDateTime at = QDateTime::fromString(marked.value("handedOutAt").toString(), Qt::ISODate);
    // The 1 ms allowance covers handedOutAt being rounded down below `before`.
    QVERIFY(at >= before.addMSecs(-1) && at <= QDateTime::currentDateTimeUtc());

    // A second hand-out from another address, with a name, is refused with 409 and reports the
    // first one's address and time.
    const ServerReply again = handOut(R"({"by":"Ann Organiser"})", "10.0.0.10");
    QCOMPARE(again.status, 409);
    const QJsonObject twice = QJsonDocument::fromJson(again.body).object();
    QCOMPARE(twice.value("alreadyHandedOut").toBool(), true);
    QCOMPARE(twice.value("handedOutBy").toString(), QString("10.0.0.9"));
    QCOMPARE(twice.value("handedOutAt"), marked.value("handedOutAt"));
    QVERIFY(twice.value("error").toString().contains("10.0.0.9"));

    // Without waiting for the next tick, the live view and the claim check show it.
    const QJsonObject winner = state().value("winners").toArray().at(0).toObject();
    QCOMPARE(winner.value("handedOutBy").toString(), QString("10.0.0.9"));
    QCOMPARE(winner.value("handedOutAt"), marked.value("handedOutAt"));
    QCOMPARE(claimDetails(claim).value("handedOutBy").toString(), QString("10.0.0.9"));

    // Marking a claim that was never issued is 404.
    QCOMPARE(console
                 ->handle(request("POST", "/api/claims/00000000/handout", bearer(token), {},
                                  R"({"by":"Ann"})"))
                 .status,
             404);
    // Reading the hand-out route is 405, and the Allow field names POST as the only method.
    const ServerReply read = console->handle(request("GET", route, bearer(token)));
    QCOMPARE(read.status, 405);
    QCOMPARE(read.allow, QByteArray("POST"));
}

void TestConsoleServer::handOutNeedsThePagesRequestToken_data()
{
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<int>("status");

    // The request token as the live view gives it, and the cookie of signing in, both made in
    // the test function.
    const QByteArray given = "given";
    // The placeholders "given" and "signed-in" are swapped in the test function for the live
    // view's request token and the real session cookie.
    const QByteArray header = ConsoleServer::requestTokenHeader;
    const Headers signedIn = cookie("signed-in");
    QTest::newRow("cookie and the request token")
        << (Headers(signedIn) << qMakePair(header, given)) << 200;
    // The bearer token needs no request token.
    QTest::newRow("bearer token alone") << bearer(token) << 200;
    // What another site's page could make a browser send, were the cookie not SameSite.
    QTest::newRow("cookie alone") << signedIn << 403;
    QTest::newRow("cookie and an empty request token")
        << (Headers(signedIn) << qMakePair(header, QByteArray())) << 403;
    QTest::newRow("cookie and another request token")
        << (Headers(signedIn) << qMakePair(header, QByteArray("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")))
        << 403;
    // A request token does not stand in for signing in: 401.
    QTest::newRow("request token without the organiser's token")
        << Headers{qMakePair(header, given)} << 401;
    QTest::newRow("wrong bearer token and the request token")
        << (bearer("x" + token.mid(1)) << qMakePair(header, given)) << 401;
}

void TestConsoleServer::handOutNeedsThePagesRequestToken()
{
    QFETCH(Headers, headers);
    QFETCH(int, status);
    playSomeRecords();
    // The live view fetched with the session cookie hands out the request token in a header, at
    // least 32 bytes long.
    const QByteArray session = signIn();
    const ServerReply live = console->handle(request("GET", "/api/state", cookie(session)));
    const QByteArray requestToken = headerOf(live, ConsoleServer::requestTokenHeader);
    QVERIFY(requestToken.size() >= 32);
    for (auto &header : headers) {
        if (header.second == "given")
            header.second = requestToken;
        header.second.replace("signed-in", session);
    }
    const QString claim = QJsonDocument::fromJson(live.body)
                              .object()
                              .value("winners")
                              .toArray()
                              .at(0)
                              .toObject()
                              .value("claim")
                              .toString();
    const ServerReply reply = console->handle(
        request("POST", "/api/claims/" + claim.toLatin1() + "/handout", headers, {}, "{}"));
    QCOMPARE(reply.status, status);
    // Only a 200 leaves the claim with a hand-out time.
    QCOMPARE(claimDetails(claim).value("handedOutAt").isString(), status == 200);
}

void TestConsoleServer::exportRoundTrips_data()
{
    QTest::addColumn<QString>("table");
    // One row per table the export knows.
    for (const QString &table : recordexport::tableNames())
        QTest::newRow(qPrintable(table)) << table;
}

// Each table, as CSV and within the JSON export, gives back what the database holds: the game's
// texts as one line of JSON in CSV and as JSON values in JSON, times with their zone.
void TestConsoleServer::exportRoundTrips()
{
    QFETCH(QString, table);
    playSomeRecords();

    const ServerReply csv =
        console->handle(request("GET", "/export/" + table.toLatin1() + ".csv", bearer(token)));
    QCOMPARE(csv.status, 200);
    const ServerReply json = console->handle(request("GET", "/export/records.json", bearer(token)));
    QCOMPARE(json.status, 200);
    const QJsonObject all = QJsonDocument::fromJson(bodyOf(json)).object();
    // The JSON holds exactly these four tables; keys() lists them sorted.
    QCOMPARE(all.keys(), QStringList({"attempts", "refusals", "reports", "winners"}));
    const QJsonArray jsonRows = all.value(table).toArray();
    QVERIFY(bodyOf(csv).startsWith(byteOrderMark));
    // The three bytes of the mark are stripped before parsing.
    const QList<QStringList> csvRows = parseCsv(bodyOf(csv).mid(byteOrderMark.size()));

    // What the export should hold, read straight from the database.
    ReadConnection connection(path);
    QString error;
    QVERIFY2(connection.open(&error), qPrintable(error));
    QList<QVariantList> expected;
    QStringList columns;
    {
        QByteArray whole;
        // The same table written by recordexport straight from a read connection must equal the
        // console's CSV byte for byte.
        QVERIFY(recordexport::write(
            connection.database(), recordexport::Format::Csv, {table}, recordexport::Options(),
            [&whole](const QByteArray &chunk) {
                whole += chunk;
                return true;
            },
            &error));
        QCOMPARE(whole, bodyOf(csv));
    }
    // One query per table, in the export's column order; the winners' constant 3 and 8 are the
    // lines and answer count of the one win in playSomeRecords.
    const QMap<QString, QString> source{
        {"attempts", "SELECT id, received_at, code, known FROM attempts ORDER BY id"},
        {"reports", "SELECT id, received_at, game_id, key_index, signature, removed_lines,"
                    " answer_count, squares, won, claim, answers, board FROM reports ORDER BY id"},
        {"winners", "SELECT code, game_id, claimed_at, 3, 8 FROM claims ORDER BY id"},
        {"refusals", "SELECT id, received_at, reason, game_id, key_index, signature, replay_of"
                     " FROM refusals ORDER BY id"}};
    QSqlQuery query(source.value(table), connection.database());
    while (query.next()) {
        QVariantList row;
        for (int i = 0; i < query.record().count(); ++i)
            row << query.value(i);
        expected << row;
    }
    // Every table must have rows, so the comparisons below run.
    QVERIFY(!expected.isEmpty());
    // The CSV holds a header row plus one row per database row.
    QCOMPARE(csvRows.size(), expected.size() + 1);
    QCOMPARE(jsonRows.size(), expected.size());
    columns = csvRows[0];
    static const QRegularExpression isoWithZone(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d:\\d\\d)$"));
    for (int r = 0; r < expected.size(); ++r) {
        const QJsonObject jsonRow = jsonRows[r].toObject();
        QCOMPARE(jsonRow.keys().size(), columns.size());
        for (int c = 0; c < columns.size(); ++c) {
            const QVariant value = expected[r][c];
            const QString text = value.isNull() ? QString() : value.toString();
            const QJsonValue fromJson = jsonRow.value(columns[c]);
            const QString fromCsv = csvRows[r + 1][c];
            // Answers and board are stored as JSON text: in CSV they appear as one line of JSON,
            // in the JSON export as arrays.
            if (columns[c] == "answers" || columns[c] == "board") {
                const QJsonArray stored = QJsonDocument::fromJson(text.toUtf8()).array();
                QVERIFY(!fromCsv.contains('\n'));
                QCOMPARE(QJsonDocument::fromJson(fromCsv.toUtf8()).array(), stored);
                QCOMPARE(fromJson, QJsonValue(stored));
                continue;
            }
            // Every time column, named with "_at", must be ISO 8601 with 'Z' or an offset.
            if (columns[c].endsWith("_at"))
                QVERIFY2(isoWithZone.match(fromCsv).hasMatch(), qPrintable(fromCsv));
            // Base64url signatures may begin with '-', which CSV neutralises like a formula.
            QCOMPARE(fromCsv, text.startsWith('-') ? "'" + text : text);
            // Nulls stay null in JSON, numbers are compared as integers, and anything else as
            // text.
            if (value.isNull())
                QVERIFY(fromJson.isNull());
            else if (fromJson.isDouble())
                QCOMPARE(fromJson.toVariant().toLongLong(), value.toLongLong());
            else
                QCOMPARE(fromJson.toString(), text);
        }
    }
}

void TestConsoleServer::csvNeutralisesFormulas_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("shown");
    const QString link = QStringLiteral("=HYPERLINK(\"https://evil.example/\",\"claim\")");
    // A leading '=', '@', '+', '-', tab or carriage return gets an apostrophe before it.
    QTest::newRow("=") << link << "'" + link;
    QTest::newRow("@") << "@SUM(1)"
                       << "'@SUM(1)";
    QTest::newRow("+") << "+1"
                       << "'+1";
    QTest::newRow("-") << "-1"
                       << "'-1";
    QTest::newRow("tab") << "\t=1+1"
                         << "'\t=1+1";
    QTest::newRow("carriage return") << "\r=1+1"
                                     << "'\r=1+1";
    // A '=' later in the text, or a text that already begins with an apostrophe, is left as it is.
    QTest::newRow("plain") << "1=1"
                           << "1=1";
    QTest::newRow("apostrophe already") << "'=1"
                                        << "'=1";
}

// Players choose their answers, and a spreadsheet would run one that begins like a formula.
void TestConsoleServer::csvNeutralisesFormulas()
{
    QFETCH(QString, answer);
    QFETCH(QString, shown);
    const QByteArray answerPath =
        QByteArray(protocol::basePath) + protocol::clientToken + "/answer";
    QCOMPARE(
        server->handle("POST", answerPath, QJsonDocument(QJsonObject{{"answer", answer}}).toJson())
            .status,
        200);
    const QByteArray csv =
        bodyOf(console->handle(request("GET", "/export/attempts.csv", bearer(token))));
    const QList<QStringList> rows = parseCsv(csv.mid(byteOrderMark.size()));
    // A header plus the one attempt; column 2 is the code.
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[1][2], shown);
    // JSON is no spreadsheet's: the answer stays as it was.
    const QJsonObject all =
        QJsonDocument::fromJson(
            bodyOf(console->handle(request("GET", "/export/records.json", bearer(token)))))
            .object();
    // The JSON export keeps the answer exactly as sent.
    QCOMPARE(all.value("attempts").toArray().at(0).toObject().value("code").toString(), answer);
}

void TestConsoleServer::exportOptions_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("withMark");
    QTest::addColumn<bool>("texts");
    QTest::newRow("default") << QByteArray() << 200 << true << true;
    QTest::newRow("all on") << QByteArray("bom=on&texts=on") << 200 << true << true;
    QTest::newRow("no byte-order mark") << QByteArray("bom=off") << 200 << false << true;
    QTest::newRow("no texts") << QByteArray("texts=off") << 200 << true << false;
    QTest::newRow("neither") << QByteArray("texts=off&bom=off") << 200 << false << false;
    // An unknown value or an unknown option refuses both the CSV and the JSON export with 400.
    QTest::newRow("unknown value") << QByteArray("bom=no") << 400 << false << false;
    QTest::newRow("unknown option") << QByteArray("format=xml") << 400 << false << false;
}

// The byte-order mark tells spreadsheets the CSV is UTF-8; the texts can be left out. JSON
// never has the mark.
void TestConsoleServer::exportOptions()
{
    QFETCH(QByteArray, query);
    QFETCH(int, status);
    QFETCH(bool, withMark);
    QFETCH(bool, texts);
    playSomeRecords();

    const ServerReply csv =
        console->handle(request("GET", "/export/reports.csv", bearer(token), query));
    const ServerReply json =
        console->handle(request("GET", "/export/records.json", bearer(token), query));
    QCOMPARE(csv.status, status);
    QCOMPARE(json.status, status);
    if (status != 200)
        return;
    const QByteArray csvBody = bodyOf(csv);
    QCOMPARE(csvBody.startsWith(byteOrderMark), withMark);
    // The header is the text up to the first '\r' of its CRLF.
    const QByteArray header = csvBody.mid(withMark ? byteOrderMark.size() : 0).split('\r').first();
    // With texts on, the header ends with the answers and board columns.
    QCOMPARE(header.endsWith(",answers,board"), texts);
    QVERIFY(header.startsWith("id,received_at,"));
    const QByteArray jsonBody = bodyOf(json);
    // The JSON body starts right with '{', so it never carries the mark, whatever the query.
    QVERIFY(jsonBody.startsWith('{'));
    const QJsonObject report =
        QJsonDocument::fromJson(jsonBody).object().value("reports").toArray().at(0).toObject();
    QVERIFY(report.contains("game_id"));
    QCOMPARE(report.contains("board"), texts);
    QCOMPARE(report.value("answers").isArray(), texts);
}

void TestConsoleServer::tokenFileIsMadeOnceAndKeptPrivate()
{
    // The token file's default path is derived from the database path.
    const QString file = consoletoken::defaultPath(path);
    QByteArray made;
    QString error;
    // With the second argument true a missing file is made, holding a token of
    // consoletoken::length.
    QVERIFY2(consoletoken::load(file, true, &made, &error), qPrintable(error));
    QCOMPARE(made.size(), consoletoken::length);
    // Clearing the owner bits must leave nothing, so no group or other permission is set.
    QCOMPARE(QFile::permissions(file) &
                 ~(QFile::ReadUser | QFile::WriteUser | QFile::ReadOwner | QFile::WriteOwner),
             QFile::Permissions());
    QByteArray again;
    // A second load reads the same token back instead of making a new one.
    QVERIFY2(consoletoken::load(file, true, &again, &error), qPrintable(error));
    QCOMPARE(again, made);

    // A named file must exist, be the owner's alone and hold a plain token.
    QVERIFY(!consoletoken::load(dir.filePath("missing"), false, &again, &error));
    // Adding group read makes the load fail, and the error names chmod.
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    QVERIFY(!consoletoken::load(file, false, &again, &error));
    QVERIFY2(error.contains("chmod"), qPrintable(error));
    // An owner-only file holding "abc\n" is too short for a token and is refused.
    QFile short_(dir.filePath("short"));
    QVERIFY(short_.open(QIODevice::WriteOnly));
    short_.write("abc\n");
    short_.close();
    QVERIFY(QFile::setPermissions(short_.fileName(), QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY(!consoletoken::load(short_.fileName(), false, &again, &error));
}

QTEST_GUILESS_MAIN(TestConsoleServer)
#include "tst_consoleserver.moc"
