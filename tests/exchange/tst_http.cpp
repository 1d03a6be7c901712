/*
 * Drives the Http client against a local TLS test server that records each request and answers
 * with a scripted reply or a responder. Each test builds a server and a client on the server's
 * URL. It attaches a Signals set, sends requests and waits until the spies together hold the
 * expected number of emissions. The rows cover how status and body become one of the three signals
 * and what reaches the wire: target, headers, body and TLS version. They also cover handshake,
 * connection, oversized and stalled failures, and the release or silence of replies. A body the
 * client refuses reports -1000; an HTTP or transport error reports its QNetworkReply code.
 */
#include "exchange/http.h"
#include "tests/support/declaredmethods.h"
#include "tests/support/tlsserver.h"
#include "tests/support/warningguard.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

using testsupport::ReceivedRequest;
using testsupport::ScriptedReply;
using testsupport::TlsServer;

namespace {
// Appended to the server's URL by every test but the no-separator row.
const QString basePath = QStringLiteral("/velmora_brickfall/");

// What the network library puts on every request by itself; the client adds only the content
// type of a POST.
const QStringList libraryHeaders = {"accept-encoding", "accept-language", "connection", "host",
                                    "user-agent"};

// Lower-cases and sorts the names, so header order and case do not matter when comparing with
// libraryHeaders.
QStringList headerNames(const ReceivedRequest &request)
{
    QStringList names;
    for (const auto &header : request.headers)
        names << QString::fromLatin1(header.first).toLower();
    names.sort();
    return names;
}

// The three signals of one client, for checking that a reply produced exactly one of them.
struct Signals
{
    QSignalSpy empty;
    QSignalSpy document;
    QSignalSpy failure;

    // Uses the string-based SIGNAL form, since onSuccess is overloaded and each spy must name one
    // overload.
    explicit Signals(Http *http)
        : empty(http, SIGNAL(onSuccess())), document(http, SIGNAL(onSuccess(QJsonDocument))),
          failure(http, SIGNAL(onFailure(int)))
    {}
    // A test waits for this total first, then checks which spy it was, so a second emission of any
    // kind shows up.
    int total() const { return empty.count() + document.count() + failure.count(); }
};

// A compact JSON object of exactly `size` bytes.
QByteArray objectOfSize(int size)
{
    // The fixed part {"answer":""} is 13 bytes, so objectOfSize(20) holds 7 'x's; size must be at
    // least 13.
    return "{\"answer\":\"" + QByteArray(size - 13, 'x') + "\"}";
}
} // namespace

class TestHttp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        testsupport::failOnWarnings();
        testsupport::trustTestCa();
    }

    void metaObjectInterfaceInOrder();
    void replyBecomesOneSignal_data();
    void replyBecomesOneSignal();
    void getRequestsBaseUrlFollowedByPath_data();
    void getRequestsBaseUrlFollowedByPath();
    void postSendsCompactJsonOverTls12_data();
    void postSendsCompactJsonOverTls12();
    void serverWithoutTls12FailsHandshake();
    void unreachableServerFails();
    void finishedRepliesAreReleased();
    void destroyingClientWithRequestInFlightEmitsNothing();
    void largeBodyIsRefusedUnread_data();
    void largeBodyIsRefusedUnread();
    void stalledRepliesTimeOutAndLaterRequestsGoOut_data();
    void stalledRepliesTimeOutAndLaterRequestsGoOut();
};

void TestHttp::metaObjectInterfaceInOrder()
{
    // Compares the full meta-object method list, including the order of declaration.
    QCOMPARE(testsupport::declaredMethods(Http::staticMetaObject),
             QStringList({"public signal onSuccess()", "public signal onSuccess(QJsonDocument)",
                          "public signal onFailure(int)",
                          "private slot replyFinished(QNetworkReply*)"}));
}

void TestHttp::replyBecomesOneSignal_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected"); // "empty", "document" or "failure"
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<int>("failure");

    // The spaced body comes back compact, so the document is re-rendered and not passed through as
    // bytes.
    QTest::newRow("object") << 200 << QByteArray("{\"lines\": 40}") << "document"
                            << QByteArray("{\"lines\":40}") << 0;
    QTest::newRow("empty array") << 200 << QByteArray("[]") << "document" << QByteArray("[]") << 0;
    QTest::newRow("empty body") << 200 << QByteArray() << "empty" << QByteArray() << 0;
    // A lone number or string is refused: only an object or array becomes a document.
    QTest::newRow("number") << 200 << QByteArray("42") << "failure" << QByteArray() << -1000;
    QTest::newRow("string") << 200 << QByteArray("\"win\"") << "failure" << QByteArray() << -1000;
    QTest::newRow("not json") << 200 << QByteArray("<html>oops</html>") << "failure" << QByteArray()
                              << -1000;
    QTest::newRow("truncated object")
        << 200 << QByteArray("{\"status\": 0,") << "failure" << QByteArray() << -1000;
    // An error status wins over a readable body.
    QTest::newRow("404 with json")
        << 404 << QByteArray("{\"status\":0,\"answer\":\"x\"}") << "failure" << QByteArray()
        << int(QNetworkReply::ContentNotFoundError);
    // A failing status fails even with no body, and the code is the network error, not -1000.
    QTest::newRow("500 empty") << 500 << QByteArray() << "failure" << QByteArray()
                               << int(QNetworkReply::InternalServerError);
    // Refused before Qt's parser, which leaks the value that a repeated key replaces.
    QTest::newRow("repeated key") << 200
                                  << QByteArray("{\"status\":0,\"answer\":\"a\",\"answer\":\"b\"}")
                                  << "failure" << QByteArray() << -1000;
    // The escape spells the first key again, so repeats are found after unescaping.
    QTest::newRow("repeated key, escaped") << 200 << QByteArray("{\"lines\":3,\"\\u006cines\":4}")
                                           << "failure" << QByteArray() << -1000;
    QTest::newRow("repeated key, nested")
        << 200 << QByteArray("[{\"a\":{\"b\":1,\"b\":[]}}]") << "failure" << QByteArray() << -1000;
    // A key repeated only across sibling objects is no repeat.
    QTest::newRow("one key in two objects")
        << 200 << QByteArray("[{\"a\":1},{\"a\":2}]") << "document"
        << QByteArray("[{\"a\":1},{\"a\":2}]") << 0;
    // The limit is inclusive: a body of exactly maxReplyBody bytes passes and one byte more fails.
    const QByteArray largest = objectOfSize(Http::maxReplyBody);
    QTest::newRow("64 KiB") << 200 << largest << "document" << largest << 0;
    QTest::newRow("a byte over 64 KiB")
        << 200 << objectOfSize(Http::maxReplyBody + 1) << "failure" << QByteArray() << -1000;
}

void TestHttp::replyBecomesOneSignal()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    QFETCH(QByteArray, document);
    QFETCH(int, failure);

    TlsServer server;
    QVERIFY(server.isListening());
    server.setReply(ScriptedReply{status, body, "application/json"});
    Http http(server.url(basePath));
    Signals spies(&http);

    http.get(QStringLiteral("lines"));
    QTRY_COMPARE_WITH_TIMEOUT(spies.total(), 1, 10000);

    if (expected == QLatin1String("empty")) {
        QCOMPARE(spies.empty.count(), 1);
    } else if (expected == QLatin1String("document")) {
        QCOMPARE(spies.document.count(), 1);
        const auto doc = spies.document.at(0).at(0).value<QJsonDocument>();
        // Comparing compact text checks structure and values, not the server's spacing.
        QCOMPARE(doc.toJson(QJsonDocument::Compact), document);
    } else {
        QCOMPARE(spies.failure.count(), 1);
        QCOMPARE(spies.failure.at(0).at(0).toInt(), failure);
    }
}

void TestHttp::getRequestsBaseUrlFollowedByPath_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("target");

    QTest::newRow("lines") << basePath << "lines" << QByteArray("/velmora_brickfall/lines");
    QTest::newRow("nested") << basePath << "abc/check/Zm9v-_/25"
                            << QByteArray("/velmora_brickfall/abc/check/Zm9v-_/25");
    // Plain concatenation: no slash is added between the two.
    QTest::newRow("no separator") << "/velmora"
                                  << "lines" << QByteArray("/velmoralines");
    // Tolerant parsing escapes what cannot stand in a URL.
    QTest::newRow("space") << basePath << "a b" << QByteArray("/velmora_brickfall/a%20b");
}

void TestHttp::getRequestsBaseUrlFollowedByPath()
{
    QFETCH(QString, base);
    QFETCH(QString, path);
    QFETCH(QByteArray, target);

    TlsServer server;
    Http http(server.url(base));
    Signals spies(&http);
    http.get(path);
    QTRY_COMPARE_WITH_TIMEOUT(spies.total(), 1, 10000);
    // With no reply scripted, the server's answer leads to the no-argument success signal.
    QCOMPARE(spies.empty.count(), 1);

    const QList<ReceivedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 1);
    const ReceivedRequest &request = requests.first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, target);
    QCOMPARE(request.tlsVersion, QByteArray("TLSv1.2"));
    QVERIFY(request.body.isEmpty());
    // A GET carries only the library's own headers.
    QCOMPARE(headerNames(request), libraryHeaders);
    QCOMPARE(request.header("User-Agent"), QByteArray("Mozilla/5.0"));
}

void TestHttp::postSendsCompactJsonOverTls12_data()
{
    QTest::addColumn<QJsonDocument>("doc");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("answer") << QJsonDocument(QJsonObject{{"answer", "abc"}})
                            << QByteArray("{\"answer\":\"abc\"}");
    QTest::newRow("cyrillic as utf-8")
        << QJsonDocument(QJsonObject{{"answer", QString::fromUtf8("код 7")}})
        << QByteArray("{\"answer\":\"\xd0\xba\xd0\xbe\xd0\xb4 7\"}");
    QTest::newRow("report") << QJsonDocument(QJsonObject{{"answers", QJsonArray{"a", "b"}},
                                                         {"game_id", 12345},
                                                         {"removed_lines", 0}})
                            << QByteArray("{\"answers\":[\"a\",\"b\"],\"game_id\":12345,"
                                          "\"removed_lines\":0}");
}

void TestHttp::postSendsCompactJsonOverTls12()
{
    QFETCH(QJsonDocument, doc);
    QFETCH(QByteArray, body);

    TlsServer server;
    Http http(server.url(basePath));
    Signals spies(&http);
    http.post(QStringLiteral("token/answer"), doc);
    QTRY_COMPARE_WITH_TIMEOUT(spies.total(), 1, 10000);

    const QList<ReceivedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 1);
    const ReceivedRequest &request = requests.first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/velmora_brickfall/token/answer"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(request.body, body);
    QCOMPARE(request.tlsVersion, QByteArray("TLSv1.2"));
    // A POST adds content-length and content-type to the library's headers, and nothing else.
    QStringList names = libraryHeaders + QStringList{"content-length", "content-type"};
    names.sort();
    QCOMPARE(headerNames(request), names);
    QCOMPARE(request.header("Content-Length"), QByteArray::number(body.size()));
}

void TestHttp::serverWithoutTls12FailsHandshake()
{
    TlsServer server(TlsServer::Protocol::Tls13Only);
    QVERIFY(server.isListening());
    Http http(server.url(basePath));
    Signals spies(&http);
    http.get(QStringLiteral("lines"));
    QTRY_COMPARE_WITH_TIMEOUT(spies.total(), 1, 10000);
    QCOMPARE(spies.failure.count(), 1);
    // The client will not fall back to TLS 1.3, so no request is ever recorded.
    QCOMPARE(spies.failure.at(0).at(0).toInt(), int(QNetworkReply::SslHandshakeFailedError));
    QVERIFY(server.requests().isEmpty());
}

void TestHttp::unreachableServerFails()
{
    QString url;
    {
        TlsServer gone;
        // The URL outlives the server, which closes at the end of this block, so nothing listens
        // on its port.
        url = gone.url(basePath);
    }
    Http http(url);
    Signals spies(&http);
    http.post(QStringLiteral("lines"), QJsonDocument(QJsonObject()));
    QTRY_COMPARE_WITH_TIMEOUT(spies.total(), 1, 10000);
    QCOMPARE(spies.failure.count(), 1);
    QCOMPARE(spies.failure.at(0).at(0).toInt(), int(QNetworkReply::ConnectionRefusedError));
}

void TestHttp::finishedRepliesAreReleased()
{
    TlsServer server;
    server.setReply(ScriptedReply{200, "{\"lines\":3}", "application/json"});
    Http http(server.url(basePath));
    Signals spies(&http);
    auto *manager = http.findChild<QNetworkAccessManager *>();
    QVERIFY(manager);

    for (int i = 0; i < 5; ++i)
        http.get(QStringLiteral("lines"));
    // Right after the five calls all replies are still alive as children of the client's manager.
    QCOMPARE(manager->findChildren<QNetworkReply *>().size(), 5);
    QTRY_COMPARE_WITH_TIMEOUT(spies.document.count(), 5, 10000);
    // Deferred deletions run only when DeferredDelete events are delivered; sending them now lets
    // the check not depend on event-loop timing.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(manager->findChildren<QNetworkReply *>().isEmpty());
}

void TestHttp::destroyingClientWithRequestInFlightEmitsNothing()
{
    TlsServer server;
    auto *http = new Http(server.url(basePath));
    Signals spies(http);
    http->get(QStringLiteral("lines"));
    http->post(QStringLiteral("x/answer"), QJsonDocument(QJsonObject{{"answer", "abc"}}));
    // Two requests are still outstanding here; the wait gives their replies time to arrive, and
    // none may reach the spies.
    delete http;
    QTest::qWait(200);
    QCOMPARE(spies.total(), 0);
}

void TestHttp::largeBodyIsRefusedUnread_data()
{
    QTest::addColumn<bool>("declared");
    // Refused by its length, before the body comes.
    QTest::newRow("declared length") << true;
    // Measured as it comes: as good as endless.
    QTest::newRow("chunked") << false;
}

void TestHttp::largeBodyIsRefusedUnread()
{
    QFETCH(bool, declared);
    // One JSON text of 64 MB, at 6.4 MB a second: fast enough to show that the client stops
    // reading, slow enough for a sanitizer build's event loop to keep up.
    const qint64 total = 64 << 20;
    const QByteArray head = "{\"answer\":\"";
    std::atomic<qint64> sent{0};
    ScriptedReply reply;
    // Returns the head first, then 64 KiB of 'x' every 10 ms. 64 MiB is 1024 such chunks, so
    // sentSoFar reaches total + head.size() exactly; the closing "} goes once there, and an empty
    // array ends the stream after it.
    reply.stream = [&](qint64 sentSoFar) {
        // Records progress for the final check; std::atomic lets the lambda store it while the
        // test reads it.
        sent = sentSoFar;
        if (sentSoFar == 0)
            return head;
        if (sentSoFar >= total + head.size())
            return sentSoFar > total + head.size() ? QByteArray() : QByteArray("\"}");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return QByteArray(64 * 1024, 'x');
    };
    if (declared)
        reply.streamLength = head.size() + total + 2;
    TlsServer server;
    server.setReply(reply);
    Http http(server.url(basePath));
    Signals spies(&http);

    http.get(QStringLiteral("lines"));
    // A real event loop, which hears of the data as soon as it arrives.
    QVERIFY(spies.failure.wait(20000));
    QCOMPARE(spies.total(), 1);
    QCOMPARE(spies.failure.at(0).at(0).toInt(), -1000);
    // The client left long before the end; what the server could still write went into the
    // connection's buffers.
    QTest::qWait(200);
    // Less than half of the 64 MiB may have been produced before the client gave up.
    QVERIFY2(sent < total / 2, qPrintable(QString::number(sent)));
}

void TestHttp::stalledRepliesTimeOutAndLaterRequestsGoOut_data()
{
    QTest::addColumn<bool>("trickle");
    // Nothing arrives: the transfer timeout ends it.
    QTest::newRow("silent") << false;
    // A byte now and then keeps the transfer timeout away: the deadline ends it.
    QTest::newRow("trickling") << true;
}

void TestHttp::stalledRepliesTimeOutAndLaterRequestsGoOut()
{
#if QT_VERSION < QT_VERSION_CHECK(5, 15, 0)
    QSKIP("transfer timeouts need Qt 5.15");
#endif
    QFETCH(bool, trickle);
    TlsServer server;
    server.setResponder([trickle](const ReceivedRequest &request) {
        ScriptedReply reply{200, "{\"lines\":3}", "application/json"};
        // Only a target ending in "stall" is held back; any other request gets the plain reply.
        if (!request.target.endsWith("stall"))
            return reply;
        if (trickle) {
            // With a declared length, as the library then counts every byte as progress.
            reply.streamLength = 1000;
            // Each call sleeps 100 ms and sends one space, so 1000 declared bytes would take about
            // 100 s, far beyond the one-second deadline.
            reply.stream = [](qint64) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return QByteArray(" ");
            };
        } else {
            reply.stall = true;
        }
        return reply;
    });
    Http http(server.url(basePath));
    // The defaults are 15 s of transfer timeout and 30 s of deadline.
    QCOMPARE(http.transferTimeout(), 15000);
    QCOMPARE(http.deadline(), 30000);
    // Each row shortens only the limit named in its comment above, so that limit alone can end the
    // transfers.
    if (trickle)
        http.setDeadline(1000);
    else
        http.setTransferTimeout(300);
    Signals spies(&http);

    // One more stall than the six connections the library opens to a host: the last one
    // waits in its queue and times out there.
    const int stalls = 7;
    for (int i = 0; i < stalls; ++i)
        http.post(QStringLiteral("stall"), QJsonDocument(QJsonObject{{"answer", "abc"}}));
    QTRY_COMPARE_WITH_TIMEOUT(spies.failure.count(), stalls, 10000);
    for (const auto &failure : spies.failure)
        QCOMPARE(failure.at(0).toInt(), int(QNetworkReply::OperationCanceledError));
    QCOMPARE(spies.total(), stalls);

    // The full time again, so that a slow handshake on a busy machine cannot end it.
    http.setTransferTimeout(Http::defaultTransferTimeout);
    http.setDeadline(Http::defaultDeadline);
    // A request after the stalls must still be answered, so the timed-out ones gave back their
    // connections and queue places.
    http.get(QStringLiteral("lines"));
    QTRY_COMPARE_WITH_TIMEOUT(spies.total(), stalls + 1, 20000);
    QCOMPARE(spies.failure.count(), stalls);
    QCOMPARE(spies.document.count(), 1);
    // The last recorded request is this GET, after the seven stalls.
    QCOMPARE(server.requests().last().target, QByteArray("/velmora_brickfall/lines"));
}

QTEST_MAIN(TestHttp)
#include "tst_http.moc"
