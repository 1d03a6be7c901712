#include "gameserver/store/reportstore.h"
#include "protocol/protocol.h"
#include "tests/gameserver/serverprocess.h"
#include "tests/support/httpsrequest.h"
#include "tests/support/reportfixture.h"
#include "tests/support/warningguard.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTest>

#include <memory>

#include <unistd.h>

using testsupport::HttpsAnswer;
using testsupport::httpsRequest;

namespace {

constexpr int lineGoal = 4;

} // namespace

class TestGameServerProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusesToStart_data();
    void refusesToStart();
    void refusesDatabaseItCannotWrite_data();
    void refusesDatabaseItCannotWrite();
    void servesTls12AndStopsCleanly();
    void acknowledgedRecordsSurviveAKill();
    void refusesAnswersBeforeTheOpening();

private:
    ServerProcess server;
    QTcpServer occupant;
};

void TestGameServerProcess::initTestCase()
{
    testsupport::failOnWarnings();
    QString error;
    QVERIFY2(server.prepare(reportfixture::eventJson(lineGoal), &error), qPrintable(error));
    QFile invalid(server.path("invalid-event.json"));
    QVERIFY(invalid.open(QIODevice::WriteOnly));
    invalid.write(reportfixture::eventJson(0));
    QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
}

void TestGameServerProcess::refusesToStart_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    const QStringList good = server.defaultArguments(ServerProcess::freePort());
    const auto replaced = [&good](const QString &option, const QString &value) {
        QStringList arguments = good;
        arguments[arguments.indexOf(option) + 1] = value;
        return arguments;
    };
    QTest::newRow("no event option") << QStringList(good.mid(2)) << "--event is required";
    QTest::newRow("missing event file")
        << replaced("--event", server.path("none.json")) << "none.json";
    QTest::newRow("invalid event file")
        << replaced("--event", server.path("invalid-event.json")) << "line_goal";
    QTest::newRow("missing certificate")
        << replaced("--cert", server.path("none.pem")) << "none.pem";
    QTest::newRow("key of another certificate")
        << replaced("--key", server.path("ca.key")) << "cannot be used together";
    QTest::newRow("database in a missing folder")
        << replaced("--database", server.path("no/folder/x.db")) << "no/folder/x.db";
    QTest::newRow("password in the database URL")
        << replaced("--database", "postgresql://velmora:secret@127.0.0.1/velmora")
        << "must not hold the password";
    QTest::newRow("shared database, console without a token file")
        << (QStringList(replaced("--database", "postgresql://velmora@127.0.0.1/velmora"))
            << "--console"
            << "127.0.0.1:1")
        << "--console-token-file";
    QTest::newRow("port out of range") << replaced("--port", "70000") << "--port";
    QTest::newRow("no connections") << (QStringList(good) << "--connections"
                                                          << "0")
                                    << "--connections must be";
    QTest::newRow("connections per address not a count")
        << replaced("--connections-per-address", "many") << "--connections-per-address must be";
    QTest::newRow("port in use") << replaced("--port", QString::number(occupant.serverPort()))
                                 << "cannot listen";
    QTest::newRow("opening without a zone")
        << (QStringList(good) << "--opens"
                              << "2025-06-01T18:00:00")
        << "--opens: '2025-06-01T18:00:00' is not an ISO 8601 time with its zone";
    QTest::newRow("close before the opening") << (QStringList(good) << "--opens"
                                                                    << "2025-06-01T18:00:00Z"
                                                                    << "--closes"
                                                                    << "2025-06-01T19:00:00+02:00")
                                              << "--closes must be after --opens";
    QTest::newRow("address of another machine") << (QStringList(good) << "--address"
                                                                      << "192.0.2.1")
                                                << "cannot listen";
}

void TestGameServerProcess::refusesToStart()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QCOMPARE(server.run(arguments), 1);
    QVERIFY2(server.output().contains(message.toUtf8()), server.output().constData());
}

void TestGameServerProcess::refusesDatabaseItCannotWrite_data()
{
    QTest::addColumn<QString>("how");
    // SQLite treats a file whose header asks for a newer write format as read-only, whoever
    // the user, root included.
    QTest::newRow("marked read-only in its header") << "header";
    QTest::newRow("read-only file") << "mode";
}

// Records kept from an earlier run, in a file that can no longer be written: reads work and the
// tables exist, so only a write shows it.
void TestGameServerProcess::refusesDatabaseItCannotWrite()
{
    QFETCH(QString, how);
    if (how == "mode" && geteuid() == 0)
        QSKIP("root writes to a file whatever its mode; the header case covers root");
    const QString path = server.path(how + ".db");
    {
        ReportStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        QVERIFY(store.addAttempt({"kept", false}));
    }
    QFile file(path);
    if (how == "header") {
        // Bytes 18 and 19 are the write and read format versions: 2 is WAL, above 2 is unknown.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(18));
        QCOMPARE(file.read(2), QByteArray("\x02\x02"));
        QVERIFY(file.seek(18));
        QCOMPARE(file.write("\x03", 1), qint64(1));
        file.close();
    } else {
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    }

    QStringList arguments = server.defaultArguments(ServerProcess::freePort());
    arguments[arguments.indexOf("--database") + 1] = path;
    QCOMPARE(server.run(arguments), 1);
    const QByteArray output = server.output();
    QVERIFY2(output.contains(path.toUtf8()) && output.contains("cannot be written"),
             output.constData());
}

void TestGameServerProcess::servesTls12AndStopsCleanly()
{
    const int port = ServerProcess::freePort();
    QString error;
    QVERIFY2(server.start(port, &error), qPrintable(error));
    const QByteArray base = protocol::basePath;

    HttpsAnswer lines = httpsRequest(port, "GET", base + "lines");
    QCOMPARE(lines.error, QNetworkReply::NoError);
    QCOMPARE(lines.body, QByteArray(R"({"lines":4})"));

    const QByteArray answerPath = base + protocol::clientToken + "/answer";
    HttpsAnswer answer = httpsRequest(port, "POST", answerPath, R"({"answer":"s3-code-7"})");
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.body, QByteArray(R"({"status":1})"));

    HttpsAnswer tls13 =
        httpsRequest(port, "GET", base + "lines", QByteArray(), QByteArray(), QSsl::TlsV1_3);
    QCOMPARE(tls13.error, QNetworkReply::SslHandshakeFailedError);

    // Refused before the body is read; the client, still sending (a body larger than the
    // socket's buffers), must get to read the reply.
    HttpsAnswer large = httpsRequest(port, "POST", answerPath, QByteArray(4 * 1024 * 1024, ' '));
    QCOMPARE(large.status, 413);

    HttpsAnswer unknown = httpsRequest(port, "GET", base + "nothing");
    QCOMPARE(unknown.status, 404);
    QVERIFY(!QJsonDocument::fromJson(unknown.body).object().value("error").toString().isEmpty());

    QCOMPARE(server.stop(), 0);
    const QByteArray log = server.output();
    QVERIFY2(log.contains("GET /velmora_brickfall/lines 200"), log.constData());
    QVERIFY2(log.contains("POST " + answerPath + " 200"), log.constData());
    QVERIFY2(log.contains("GET /velmora_brickfall/nothing 404"), log.constData());
    QVERIFY2(log.contains("POST " + answerPath + " 413"), log.constData());
    QVERIFY2(log.contains("stopped"), log.constData());

    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "check");
        db.setDatabaseName(server.databasePath());
        QVERIFY(db.open());
        QSqlQuery query("SELECT code, known FROM attempts", db);
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toString(), QStringLiteral("s3-code-7"));
        QCOMPARE(query.value(1).toInt(), 1);
        QVERIFY(!query.next());
    }
    QSqlDatabase::removeDatabase("check");
}

void TestGameServerProcess::acknowledgedRecordsSurviveAKill()
{
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(server.databasePath() + QLatin1String(suffix));
    const int port = ServerProcess::freePort();
    QString error;
    QVERIFY2(server.start(port, &error), qPrintable(error));
    const QByteArray answerPath =
        QByteArray(protocol::basePath) + protocol::clientToken + "/answer";
    constexpr int attempts = 20;
    for (int i = 0; i < attempts; ++i) {
        const HttpsAnswer answer = httpsRequest(
            port, "POST", answerPath, QStringLiteral(R"({"answer":"try %1"})").arg(i).toUtf8());
        QCOMPARE(answer.status, 200);
    }
    server.kill();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "check");
        db.setDatabaseName(server.databasePath());
        QVERIFY(db.open());
        QSqlQuery query("SELECT COUNT(*) FROM attempts", db);
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), attempts);
    }
    QSqlDatabase::removeDatabase("check");
}

// The course as the organiser gives it on the command line.
void TestGameServerProcess::refusesAnswersBeforeTheOpening()
{
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(server.databasePath() + QLatin1String(suffix));
    const QString opens =
        QDateTime::currentDateTimeUtc().addSecs(3600).toOffsetFromUtc(2 * 3600).toString(
            Qt::ISODate);
    const int port = ServerProcess::freePort();
    QString error;
    QVERIFY2(server.start(port, {"--opens", opens}, &error), qPrintable(error));
    QVERIFY2(server.output().contains("answers and reports are taken from " + opens.toUtf8()),
             server.output().constData());
    const QByteArray base = protocol::basePath;
    QCOMPARE(httpsRequest(port, "GET", base + "lines").body, QByteArray(R"({"lines":4})"));
    const HttpsAnswer answer =
        httpsRequest(port, "POST", base + protocol::clientToken + "/answer", R"({"answer":"x"})");
    QCOMPARE(answer.status, 403);
    QVERIFY2(answer.body.contains(opens.toUtf8()), answer.body.constData());
    QCOMPARE(server.stop(), 0);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "check");
        db.setDatabaseName(server.databasePath());
        QVERIFY(db.open());
        QSqlQuery query("SELECT COUNT(*) FROM attempts", db);
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), 0);
    }
    QSqlDatabase::removeDatabase("check");
}

QTEST_GUILESS_MAIN(TestGameServerProcess)
#include "tst_gameserverprocess.moc"
