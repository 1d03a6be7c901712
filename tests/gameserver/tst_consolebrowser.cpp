#include "protocol/protocol.h"
#include "provisioning/eventfile.h"
#include "tests/gameserver/devtoolsbrowser.h"
#include "tests/gameserver/serverprocess.h"
#include "tests/support/httpsrequest.h"
#include "tests/support/reportfixture.h"
#include "tests/support/warningguard.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslKey>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace reportfixture;

namespace {

constexpr int browserTimeoutMs = 120000;

QByteArray post(int port, const QByteArray &path, const QByteArray &body)
{
    QNetworkAccessManager manager;
    QNetworkRequest req(
        QUrl(QStringLiteral("https://localhost:%1").arg(port) + QString::fromLatin1(path)));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    std::unique_ptr<QNetworkReply> reply(manager.post(req, body));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    finished.wait(10000);
    return reply->readAll();
}

// The text of the element with this id, in the DOM as the browser left it.
QString textOf(const QString &dom, const QString &id)
{
    const QRegularExpression element(QStringLiteral("id=\"%1\"[^>]*>([^<]*)<").arg(id));
    return element.match(dom).captured(1);
}

// The table with this id, in the DOM as the browser left it.
QString tableOf(const QString &dom, const QString &id)
{
    const int start = dom.indexOf(QStringLiteral("<table id=\"%1\"").arg(id));
    return start < 0 ? QString()
                     : dom.mid(start, dom.indexOf(QStringLiteral("</table>"), start) - start);
}

QStringList claimsIn(const QString &html)
{
    const QRegularExpression claim(QStringLiteral("<td class=\"claim\">([A-Z0-9]{8})</td>"));
    QStringList claims;
    for (auto it = claim.globalMatch(html); it.hasNext();)
        claims << it.next().captured(1);
    return claims;
}

} // namespace

// The console in a real browser: headless Chromium signs in with the token from the fragment
// of the URL that the server prints, runs the page's scripts and renders the live data. The
// browser trusts exactly the test server's key (by its SPKI digest), nothing else.
class TestConsoleBrowser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pageShowsTheEventAfterItsScriptsRan();
    void organiserHandsOutPrizesAfterTheClose();

private:
    // Starts the server with the console and these arguments; the console's URL goes to `url`.
    void startServer(const QStringList &extra);
    // Chromium's arguments, the same for every run.
    QStringList browserArguments() const;
    // Runs Chromium with these extra arguments on the console's URL; returns its stdout.
    QByteArray browse(const QStringList &extra);

    ServerProcess server;
    EventFile event;
    QString chromium;
    QTemporaryDir home;
    QString url;
    int gamePort = 0;
    int consolePort = 0;
    QByteArray spki;
};

void TestConsoleBrowser::initTestCase()
{
    testsupport::failOnWarnings();
    chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    QVERIFY2(!chromium.isEmpty(), "chromium is missing; scripts/setup installs it");
    QVERIFY(home.isValid());
    QString error;
    QVERIFY2(loadEventFile(QStringLiteral(VELMORA_SOURCE_DIR "/provisioning/demo-event.json"),
                           &event, &error),
             qPrintable(error));
    QFile eventFile(QStringLiteral(VELMORA_SOURCE_DIR "/provisioning/demo-event.json"));
    QVERIFY(eventFile.open(QIODevice::ReadOnly));
    QVERIFY2(server.prepare(eventFile.readAll(), &error), qPrintable(error));

    const QList<QSslCertificate> certificate = QSslCertificate::fromPath(server.path("server.pem"));
    QCOMPARE(certificate.size(), 1);
    spki = QCryptographicHash::hash(certificate[0].publicKey().toDer(), QCryptographicHash::Sha256)
               .toBase64();

    // Open for the hour to come.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    startServer({"--opens", now.addSecs(-3600).toString(Qt::ISODate), "--closes",
                 now.addSecs(3600).toString(Qt::ISODate)});
    if (QTest::currentTestFailed())
        return;

    // Three games: two reach the goal, one of them on a later report too; one answer of a
    // code that does not exist; a game played alike to one of them; one replayed win.
    const QByteArray answerPath =
        QByteArray(protocol::basePath) + protocol::clientToken + "/answer";
    QStringList played;
    for (int game = 0; game < 3; ++game) {
        QStringList answers;
        for (int i = 0; i < 14; ++i)
            answers << event.codes[(game * 3 + i * 5) % event.codes.size()].code;
        for (int pieces = 1; pieces <= (game == 2 ? 6 : 14); ++pieces) {
            const QStringList sofar = answers.mid(0, pieces);
            played << sofar.last();
            const int lines = pieces * 4 / 10 >= event.lineGoal ? event.lineGoal : pieces * 4 / 10;
            const int filled = pieces * 4 - lines * 10;
            const SealedReport report =
                seal(event, plainReport(sofar, filled, lines), pieces % 256, 1000 + game);
            post(gamePort, reportPath(report), reportBody(report));
        }
    }
    for (const QString &code : played.mid(0, 20))
        post(gamePort, answerPath, QJsonDocument(QJsonObject{{"answer", code}}).toJson());
    post(gamePort, answerPath, R"({"answer":"unicorn"})");
    QStringList first;
    for (int i = 0; i < 14; ++i)
        first << event.codes[(i * 5) % event.codes.size()].code;
    // Game 0's third report, as another game that began alike sends it, and game 0's first
    // winning report, sent again as another game's.
    const SealedReport alike = seal(event, plainReport(first.mid(0, 3), 2, 1), 7, 4243);
    post(gamePort, reportPath(alike), reportBody(alike));
    const int goalPieces = (event.lineGoal * 10 + 3) / 4;
    const SealedReport replay = seal(
        event,
        plainReport(first.mid(0, goalPieces), goalPieces * 4 - event.lineGoal * 10, event.lineGoal),
        7, 4242);
    post(gamePort, reportPath(replay), reportBody(replay));
}

void TestConsoleBrowser::startServer(const QStringList &extra)
{
    gamePort = ServerProcess::freePort();
    consolePort = ServerProcess::freePort();
    QString error;
    QVERIFY2(server.start(gamePort,
                          QStringList{QStringLiteral("--console"),
                                      QStringLiteral("127.0.0.1:%1").arg(consolePort)} +
                              extra,
                          &error),
             qPrintable(error));
    const QRegularExpression printed(QStringLiteral("(https://\\S+/#token=\\S+)"));
    url = printed.match(QString::fromUtf8(server.output())).captured(1);
    QVERIFY2(!url.isEmpty(), server.output().constData());
}

QStringList TestConsoleBrowser::browserArguments() const
{
    return {"--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--user-data-dir=" + home.filePath(QStringLiteral("profile")),
            "--ignore-certificate-errors-spki-list=" + QString::fromLatin1(spki)};
}

QByteArray TestConsoleBrowser::browse(const QStringList &extra)
{
    QProcess browser;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Chromium keeps certificates and settings under the home folder; this one is thrown away.
    environment.insert(QStringLiteral("HOME"), home.path());
    // A zone of its own, 5 h 45 min east of UTC all year, so that a time shown in UTC or
    // without its zone stands out.
    environment.insert(QStringLiteral("TZ"), QStringLiteral("Asia/Kathmandu"));
    browser.setProcessEnvironment(environment);
    // Time enough, on a virtual clock, to sign in, load and poll.
    const QStringList arguments =
        browserArguments() + QStringList{"--virtual-time-budget=10000"} + extra + QStringList{url};
    browser.start(chromium, arguments);
    if (!browser.waitForFinished(browserTimeoutMs)) {
        browser.kill();
        browser.waitForFinished();
        return QByteArray();
    }
    return browser.readAllStandardOutput();
}

void TestConsoleBrowser::pageShowsTheEventAfterItsScriptsRan()
{
    const QString dom = QString::fromUtf8(browse({QStringLiteral("--dump-dom")}));
    QVERIFY2(dom.contains(QStringLiteral("data-updated=")), qPrintable(dom.left(2000)));
    QVERIFY2(textOf(dom, "status").startsWith(QStringLiteral("Live")), qPrintable(dom.left(2000)));
    QCOMPARE(textOf(dom, "line-goal"), QString::number(event.lineGoal));
    QCOMPARE(textOf(dom, "phase"), QStringLiteral("open"));
    // An hour at most: the start of a slow (sanitizer) build takes minutes of it.
    const QString left = textOf(dom, "time-left");
    const QRegularExpression hour("^closes in ([1-5]?[0-9] min [0-5][0-9] s|1 h 00 min)$");
    QVERIFY2(hour.match(left).hasMatch(), qPrintable(left));
    QCOMPARE(textOf(dom, "total-games"), QStringLiteral("4"));
    QCOMPARE(textOf(dom, "total-wins"), QStringLiteral("2"));
    QCOMPARE(textOf(dom, "reports-passed"), QStringLiteral("35"));
    QCOMPARE(textOf(dom, "reports-refused"), QStringLiteral("1"));
    QCOMPARE(textOf(dom, "unknown-attempts"), QStringLiteral("1"));
    QCOMPARE(textOf(dom, "known-attempts"), QStringLiteral("20"));

    // Two winners with their claims, in the order they reached the goal.
    const QStringList claims = claimsIn(tableOf(dom, "winners"));
    QCOMPARE(claims.size(), 2);
    QVERIFY(claims[0] != claims[1]);
    // The replayed win, with both games and the claim of the first.
    const QString replays = tableOf(dom, "replays");
    QVERIFY2(replays.contains(QStringLiteral("<td>4242</td><td>1000</td>")), qPrintable(replays));
    QCOMPARE(claimsIn(replays), QStringList{claims[0]});

    // One clock: the browser's zone, named with every time the page shows, the chart's too.
    QString text = dom.mid(dom.indexOf(QStringLiteral("<body")));
    text.replace(QRegularExpression(QStringLiteral("<[^>]*>")), QStringLiteral(" "));
    const QRegularExpression clockTime(
        QStringLiteral("(?<![+\\-\\d:])\\d{1,2}:\\d\\d(:\\d\\d)?(?![\\d:])(.{0,10})"));
    int times = 0;
    for (auto it = clockTime.globalMatch(text); it.hasNext(); ++times) {
        const QRegularExpressionMatch match = it.next();
        QVERIFY2(match.captured(2).startsWith(QStringLiteral(" UTC+05:45")),
                 qPrintable(match.captured(0)));
    }
    // Started, updated, two winners, four games twice, a replay, the chart's ends and bars.
    QVERIFY2(times >= 1 + 1 + 2 + 8 + 1 + 2 + 60, qPrintable(QString::number(times)));
    const QRegularExpression updated(QStringLiteral("data-updated=\"([^\"]+)\""));
    const QDateTime now = QDateTime::fromString(updated.match(dom).captured(1), Qt::ISODateWithMs);
    QVERIFY(now.isValid());
    QCOMPARE(textOf(dom, "chart-last"),
             now.toOffsetFromUtc((5 * 60 + 45) * 60).toString(QStringLiteral("HH:mm")) +
                 QStringLiteral(" UTC+05:45"));
    // Every code is listed under its shape; those never found are marked.
    QCOMPARE(dom.count(QStringLiteral("<h3>Shape ")), 7);
    const int never = dom.count(QStringLiteral("<li class=\"never\""));
    QCOMPARE(textOf(dom, "never-found-count"), QString::number(never));
    QVERIFY(never > 100 && never < event.codes.size());
    // The chart has a bar per minute of the last hour.
    QCOMPARE(dom.count(QStringLiteral("<rect ")) >= 60, true);

    // For the README: the same page as a picture, when asked for.
    const QString picture = qEnvironmentVariable("VELMORA_CONSOLE_SCREENSHOT");
    if (!picture.isEmpty()) {
        browse({"--hide-scrollbars", "--window-size=1100,1500", "--screenshot=" + picture});
        QVERIFY2(QFile::exists(picture), qPrintable(picture));
    }
}

// The end of the event at the prize desk: the event closed, the organiser checks the claims
// players show and marks their prizes handed out, while another desk does the same.
void TestConsoleBrowser::organiserHandsOutPrizesAfterTheClose()
{
    QVERIFY(server.stop() == 0);
    startServer({"--closes", QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODate)});
    if (QTest::currentTestFailed())
        return;
    const QByteArray token = url.section(QStringLiteral("#token="), 1).toLatin1();
    const QByteArray base = protocol::basePath;
    QCOMPARE(testsupport::httpsRequest(gamePort, "POST", base + protocol::clientToken + "/answer",
                                       R"({"answer":"cat"})")
                 .status,
             403);
    QCOMPARE(testsupport::httpsRequest(gamePort, "GET", base + "lines").status, 200);

    DevToolsBrowser browser;
    QString error;
    QVERIFY2(browser.start(chromium, browserArguments(), home.path(), &error), qPrintable(error));
    QVERIFY2(browser.open(url, &error), qPrintable(error));
    const auto text = [&browser, &error](const char *id) {
        return browser
            .evaluate(QStringLiteral("document.getElementById('%1').textContent").arg(id), &error)
            .toString();
    };
    const auto waitForText = [&browser, &error](const char *id, const char *start) {
        return browser
            .waitFor(QStringLiteral("(function (node) { return node.offsetParent !== null &&"
                                    " node.textContent.indexOf('%2') === 0 && node.textContent; })"
                                    "(document.getElementById('%1'))")
                         .arg(id, start),
                     20000, &error)
            .toString();
    };
    const auto submit = [&browser, &error](const char *field, const QString &value,
                                           const char *form) {
        browser.evaluate(QStringLiteral("document.getElementById('%1').value = '%2';"
                                        " document.getElementById('%3').requestSubmit(); true")
                             .arg(field, value, form),
                         &error);
    };
    QVERIFY2(!waitForText("status", "Live").isEmpty(), qPrintable(error));
    QCOMPARE(text("phase"), QStringLiteral("closed"));
    QCOMPARE(text("time-left"), QStringLiteral("–"));
    QVERIFY2(text("course").startsWith("Closed at "), qPrintable(text("course")));
    const QJsonArray claims =
        browser
            .evaluate("Array.prototype.map.call(document.querySelectorAll('#winners td.claim'),"
                      " function (td) { return td.textContent; })",
                      &error)
            .toArray();
    QCOMPARE(claims.size(), 2);

    // Checked at this desk, handed out at another before this one marks it.
    const QString first = claims[0].toString();
    submit("claim-code", first.left(4).toLower() + "-" + first.mid(4), "claim-form");
    QVERIFY2(waitForText("claim-result", "Valid").contains("not been handed out yet"),
             qPrintable(error));
    const testsupport::HttpsAnswer elsewhere = testsupport::httpsRequest(
        consolePort, "POST", "/api/claims/" + first.toLatin1() + "/handout", R"({"by":"Desk two"})",
        "Bearer " + token);
    QCOMPARE(elsewhere.status, 200);
    submit("handout-by", "Ann", "handout-form");
    const QString refused = waitForText("handout-result", "Already handed out");
    QVERIFY2(refused.contains("by Desk two"), qPrintable(refused + error));

    // The second claim is handed out here; checked again, it says by whom.
    const QString second = claims[1].toString();
    submit("claim-code", second, "claim-form");
    QVERIFY2(!waitForText("claim-result", "Valid").isEmpty(), qPrintable(error));
    submit("handout-by", "Ann", "handout-form");
    const QString recorded = waitForText("handout-result", "Recorded");
    QVERIFY2(recorded.contains(second) && recorded.contains("by Ann"),
             qPrintable(recorded + error));
    submit("claim-code", second, "claim-form");
    QVERIFY2(waitForText("claim-result", "Valid").contains("already handed out at"),
             qPrintable(error));
    QCOMPARE(browser.evaluate("document.getElementById('handout-form').hidden", &error).toBool(),
             true);

    // The winners table shows both hand-outs.
    QVERIFY2(browser
                 .waitFor("(function (text) { return text.indexOf('by Desk two') >= 0 &&"
                          " text.indexOf('by Ann') >= 0; })"
                          "(document.getElementById('winners').textContent)",
                          20000, &error)
                 .toBool(),
             qPrintable(error));
}

QTEST_GUILESS_MAIN(TestConsoleBrowser)
#include "tst_consolebrowser.moc"
