#include "gameserver/store/reportstore.h"
#include "gameserver/store/sqlitebackup.h"
#include "tests/gameserver/serverprocess.h"
#include "tests/support/reportfixture.h"
#include "tests/support/warningguard.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using namespace reportfixture;

namespace {

constexpr int lineGoal = 3;
// Reports kept in flight at once, as several players would send them.
constexpr int inFlight = 6;
// Every this many reports one reaches the goal and mints a claim.
constexpr int winEvery = 25;

// The k-th of the fixture's 140 codes.
QString codeNumber(int k)
{
    return code(k / 20 % 7, k % 20);
}

// Report i of the load, of game i + 1 unless another is named, each with content of its own
// (a replay would be refused): two codes below the goal, or eight that reach it.
SealedReport loadReport(const EventFile &event, int i, qint64 gameId = 0)
{
    gameId = gameId > 0 ? gameId : i + 1;
    QStringList answers;
    if (i % winEvery == 0) {
        for (int j = 0; j < 8; ++j)
            answers << codeNumber((i / winEvery + j * 17) % 140);
        return seal(event, plainReport(answers, 2, lineGoal), i % 256, gameId);
    }
    const int first = i % 140;
    answers << codeNumber(first) << codeNumber((first + 1 + i / 140) % 140);
    return seal(event, plainReport(answers, 8, 0), i % 256, gameId);
}

QNetworkRequest reportRequest(int port, const SealedReport &report)
{
    QNetworkRequest request(QUrl(QStringLiteral("https://localhost:%1").arg(port) +
                                 QString::fromLatin1(reportPath(report))));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    return request;
}

// The first column of the first row of each statement, through a connection of its own.
QList<QVariant> firstValues(const QString &path, const QStringList &statements)
{
    QList<QVariant> values;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "check");
        db.setDatabaseName(path);
        if (db.open()) {
            for (const QString &statement : statements) {
                QSqlQuery query(statement, db);
                values << (query.next() ? query.value(0) : QVariant());
            }
        }
    }
    QSqlDatabase::removeDatabase("check");
    return values;
}

QFile::Permissions others()
{
    return QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
           QFile::WriteOther | QFile::ExeOther;
}

} // namespace

class TestBackup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusesWhatItCannotDo_data();
    void refusesWhatItCannotDo();
    void replacesAFileOnlyWhenAsked();
    void reportsProgressToTheEnd();
    void restoresEveryReportAcknowledgedBeforeIt();

private:
    // Files the backup left in the test's folder, besides those it was given.
    QStringList strayFiles() const;

    ServerProcess server;
    EventFile event = reportfixture::event(lineGoal);
    QTemporaryDir dir;
    QString records;
};

void TestBackup::initTestCase()
{
    testsupport::failOnWarnings();
    QVERIFY(dir.isValid());
    QString error;
    QVERIFY2(server.prepare(reportfixture::eventJson(lineGoal), &error), qPrintable(error));
    records = dir.filePath("records.db");
    ReportStore store;
    QVERIFY2(store.open(records, &error), qPrintable(error));
    QVERIFY(store.addAttempt({"kept", true}));
}

QStringList TestBackup::strayFiles() const
{
    return QDir(dir.path()).entryList({"*.partial-*", "missing*"}, QDir::Files);
}

void TestBackup::refusesWhatItCannotDo_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QFile notes(dir.filePath("notes.db"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write(QByteArray("not the records\n").repeated(300));
    QFile existing(dir.filePath("existing.db"));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("an earlier backup");

    const QString to = dir.filePath("backup.db");
    QTest::newRow("no --to") << QStringList{"--database", records} << "--to are required";
    QTest::newRow("missing database")
        << QStringList{"--database", dir.filePath("missing.db"), "--to", to} << "does not exist";
    QTest::newRow("not a database")
        << QStringList{"--database", notes.fileName(), "--to", to} << "file is not a database";
    QTest::newRow("PostgreSQL") << QStringList{"--database",
                                               "postgresql://velmora@127.0.0.1/velmora", "--to", to}
                                << "pg_dump";
    QTest::newRow("missing folder")
        << QStringList{"--database", records, "--to", dir.filePath("none/backup.db")}
        << "cannot write";
    QTest::newRow("existing file")
        << QStringList{"--database", records, "--to", existing.fileName()} << "exists already";
    QTest::newRow("the database itself")
        << QStringList{"--database", records, "--to", records, "--overwrite"}
        << "the database itself";
}

void TestBackup::refusesWhatItCannotDo()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QCOMPARE(server.run(QStringList{"backup"} + arguments), 1);
    QVERIFY2(server.output().contains(message.toUtf8()), server.output().constData());
    QCOMPARE(strayFiles(), QStringList());
    QVERIFY(!QFile::exists(dir.filePath("backup.db")));
    QFile existing(dir.filePath("existing.db"));
    QVERIFY(existing.open(QIODevice::ReadOnly));
    QCOMPARE(existing.readAll(), QByteArray("an earlier backup"));
    QCOMPARE(firstValues(records, {"SELECT code FROM attempts"}),
             QList<QVariant>{QStringLiteral("kept")});
}

// Asked to, it replaces an earlier backup with a file of its own that only its owner reads and
// that needs no -wal beside it.
void TestBackup::replacesAFileOnlyWhenAsked()
{
    const QString to = dir.filePath("replaced.db");
    QFile earlier(to);
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.write("an earlier backup");
    earlier.close();
    QVERIFY(earlier.setPermissions(earlier.permissions() | QFile::ReadOther | QFile::ReadGroup));
    QCOMPARE(server.run({"backup", "--database", records, "--to", to}), 1);
    QCOMPARE(server.run({"backup", "--database", records, "--to", to, "--overwrite"}), 0);
    QVERIFY2(server.output().contains("copied"), server.output().constData());
    QCOMPARE(QFile::permissions(to) & others(), QFile::Permissions());
    QCOMPARE(firstValues(to, {"SELECT code FROM attempts", "PRAGMA journal_mode"}),
             QList<QVariant>({QStringLiteral("kept"), QStringLiteral("delete")}));
    QVERIFY(!QFile::exists(to + "-wal"));
    QCOMPARE(strayFiles(), QStringList());
}

void TestBackup::reportsProgressToTheEnd()
{
    const QString source = dir.filePath("large.db");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "large");
        db.setDatabaseName(source);
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec("CREATE TABLE padding (bytes BLOB)"));
        QVERIFY(query.exec("INSERT INTO padding VALUES (zeroblob(8 * 1024 * 1024))"));
    }
    QSqlDatabase::removeDatabase("large");
    const int pages = firstValues(source, {"PRAGMA page_count"}).value(0).toInt();
    QList<QPair<int, int>> steps;
    QString error;
    QVERIFY2(sqlitebackup::copy(
                 source, dir.filePath("large-backup.db"), false,
                 [&steps](int copied, int total) { steps.append(qMakePair(copied, total)); },
                 &error),
             qPrintable(error));
    QVERIFY(steps.size() > 2);
    for (int i = 0; i < steps.size(); ++i) {
        QCOMPARE(steps[i].second, pages);
        if (i > 0)
            QVERIFY(steps[i].first > steps[i - 1].first);
    }
    QCOMPARE(steps.last().first, pages);
}

// A backup taken while the real server commits reports from several connections, restored as
// an organiser would (the server started on a copy of it): every report acknowledged before the
// backup began is in it with its claim, and it holds one moment of the records, not a mix.
void TestBackup::restoresEveryReportAcknowledgedBeforeIt()
{
    const QString database = server.databasePath();
    // Padding makes the copy long, many steps, so that reports are committed while it runs.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "padding");
        db.setDatabaseName(database);
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec("CREATE TABLE padding (bytes BLOB)"));
        QVERIFY(query.exec("INSERT INTO padding VALUES (zeroblob(48 * 1024 * 1024))"));
    }
    QSqlDatabase::removeDatabase("padding");
    const int port = ServerProcess::freePort();
    QString error;
    QVERIFY2(server.start(port, &error), qPrintable(error));

    QNetworkAccessManager manager;
    int sent = 0;
    int waiting = 0;
    bool sending = true;
    QList<qint64> acknowledged;
    QHash<qint64, QString> claims;
    QStringList failures;
    // Declared after what the replies' handlers use, so that on an early return they are
    // disconnected before it goes.
    QObject handlers;
    std::function<void()> sendNext = [&] {
        const int i = sent++;
        const SealedReport report = loadReport(event, i);
        QNetworkReply *reply = manager.post(reportRequest(port, report), reportBody(report));
        ++waiting;
        connect(reply, &QNetworkReply::finished, &handlers, [&, reply, report] {
            --waiting;
            reply->deleteLater();
            const QJsonObject body = QJsonDocument::fromJson(reply->readAll()).object();
            if (reply->error() != QNetworkReply::NoError) {
                failures << reply->errorString();
            } else {
                acknowledged << report.gameId;
                if (body.contains("answer"))
                    claims.insert(report.gameId, body.value("answer").toString().right(8));
            }
            if (sending)
                sendNext();
        });
    };
    for (int i = 0; i < inFlight; ++i)
        sendNext();
    QTRY_VERIFY_WITH_TIMEOUT(acknowledged.size() >= 100, 60000);

    const QString backupPath = dir.filePath("under-load.db");
    QProcess backup;
    backup.setProcessChannelMode(QProcess::MergedChannels);
    const QSet<qint64> before(acknowledged.begin(), acknowledged.end());
    const QHash<qint64, QString> claimsBefore = claims;
    backup.start(QStringLiteral(VELMORA_GAMESERVER_PATH),
                 {"backup", "--database", database, "--to", backupPath});
    QTRY_VERIFY_WITH_TIMEOUT(backup.state() == QProcess::NotRunning, 60000);
    const int duringBackup = acknowledged.size() - before.size();
    const int afterBackup = acknowledged.size();
    QTRY_VERIFY_WITH_TIMEOUT(acknowledged.size() >= afterBackup + 20, 60000);
    sending = false;
    QTRY_COMPARE_WITH_TIMEOUT(waiting, 0, 30000);
    QCOMPARE(failures, QStringList());
    QVERIFY2(backup.exitStatus() == QProcess::NormalExit && backup.exitCode() == 0,
             backup.readAll().constData());
    // The load went on while the backup ran, else the test shows nothing.
    QVERIFY(duringBackup > 0);
    QCOMPARE(QFile::permissions(backupPath) & others(), QFile::Permissions());

    QSet<qint64> inBackup;
    QHash<qint64, QString> claimsInBackup;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "backup");
        db.setDatabaseName(backupPath);
        QVERIFY(db.open());
        QSqlQuery check("PRAGMA integrity_check", db);
        QVERIFY(check.next());
        QCOMPARE(check.value(0).toString(), QStringLiteral("ok"));
        // One moment: the writer numbers reports in commit order, so a moment holds all of
        // the first ones and nothing after them.
        QSqlQuery numbers("SELECT COUNT(*), MAX(id) FROM reports", db);
        QVERIFY(numbers.next());
        QCOMPARE(numbers.value(0).toLongLong(), numbers.value(1).toLongLong());
        QSqlQuery reports("SELECT game_id, claim FROM reports", db);
        while (reports.next()) {
            inBackup << reports.value(0).toLongLong();
            if (!reports.value(1).isNull())
                claimsInBackup.insert(reports.value(0).toLongLong(), reports.value(1).toString());
        }
        QSqlQuery minted("SELECT COUNT(*) FROM claims", db);
        QVERIFY(minted.next());
        QCOMPARE(minted.value(0).toInt(), claimsInBackup.size());
    }
    QSqlDatabase::removeDatabase("backup");
    QVERIFY2(before.size() <= inBackup.size(), qPrintable(QString::number(inBackup.size())));
    for (const qint64 gameId : before)
        QVERIFY2(inBackup.contains(gameId), qPrintable(QString::number(gameId)));
    for (const qint64 gameId : inBackup)
        QVERIFY(gameId >= 1 && gameId <= sent);
    for (auto it = claimsBefore.cbegin(); it != claimsBefore.cend(); ++it)
        QCOMPARE(claimsInBackup.value(it.key()), it.value());
    QVERIFY(!claimsBefore.isEmpty());
    QCOMPARE(server.stop(), 0);

    // Restored: a winner's next report gets the claim it had, and a win that was in the
    // backup, sent again under another game, is a replay.
    const QString restored = dir.filePath("restored.db");
    QVERIFY(QFile::copy(backupPath, restored));
    QVERIFY2(server.start(port, {"--database", restored}, &error), qPrintable(error));
    const auto send = [&](const SealedReport &report) {
        std::unique_ptr<QNetworkReply> reply(
            manager.post(reportRequest(port, report), reportBody(report)));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        finished.wait(15000);
        return qMakePair(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                         QJsonDocument::fromJson(reply->readAll()).object());
    };
    for (auto it = claimsBefore.cbegin(); it != claimsBefore.cend(); ++it) {
        const auto answer = send(loadReport(event, static_cast<int>(it.key() - 1)));
        QCOMPARE(answer.second.value("answer").toString().right(8), it.value());
    }
    QCOMPARE(
        send(loadReport(event, static_cast<int>(claimsBefore.cbegin().key() - 1), 999999)).first,
        409);
}

QTEST_GUILESS_MAIN(TestBackup)
#include "tst_backup.moc"
