#include "reportstore.h"
#include "warningguard.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <QSqlError>

#include <atomic>
#include <thread>
#include <vector>

namespace {

ReportRecord winningReport(qint64 gameId, const QString &signature, const QString &opening)
{
    ReportRecord report;
    report.gameId = gameId;
    report.signature = signature;
    report.boardText = "[]";
    report.answersText = "[]";
    report.won = true;
    report.opening = opening;
    return report;
}

} // namespace

class TestReportStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void recordsSurviveReopening();
    void recordsFromManyThreadsAreAllCommitted();
    void recordIsReadableOnceAddReturns();
    void refusesUnusableFile_data();
    void refusesUnusableFile();
    void refusesRecordsWhenClosed();
    void bringsFirstLayoutFilesUpToDate();
    void oneClaimPerGameFromManyThreads();

private:
    QStringList codes(const QString &path);

    QTemporaryDir dir;
};

void TestReportStore::initTestCase()
{
    testsupport::failOnWarnings();
    QVERIFY(dir.isValid());
}

QStringList TestReportStore::codes(const QString &path)
{
    QStringList result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "check");
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query("SELECT code FROM attempts ORDER BY id", db);
            while (query.next()) {
                result << query.value(0).toString();
            }
            QSqlQuery mode("PRAGMA journal_mode", db);
            if (!mode.next() || mode.value(0).toString() != "wal") {
                result << "not in WAL mode";
            }
        }
    }
    QSqlDatabase::removeDatabase("check");
    return result;
}

void TestReportStore::recordsSurviveReopening()
{
    const QString path = dir.filePath("reopen.db");
    QString error;
    for (const char *code : {"first", "second"}) {
        ReportStore store;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        QVERIFY(store.addAttempt({QString::fromLatin1(code), false}));
        ReportRecord report;
        report.boardText = "[]";
        report.answersText = "[]";
        QVERIFY(store.addReport(report).stored);
    }
    QCOMPARE(codes(path), QStringList({"first", "second"}));
}

void TestReportStore::recordsFromManyThreadsAreAllCommitted()
{
    const QString path = dir.filePath("threads.db");
    ReportStore store;
    QString error;
    QVERIFY2(store.open(path, &error), qPrintable(error));
    constexpr int threadCount = 8;
    constexpr int perThread = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&store, &failures, t] {
            for (int i = 0; i < perThread; ++i) {
                if (!store.addAttempt({QStringLiteral("%1-%2").arg(t).arg(i), true})) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    store.close();
    QCOMPARE(failures.load(), 0);
    const QStringList stored = codes(path);
    QCOMPARE(stored.size(), threadCount * perThread);
    QCOMPARE(QSet<QString>(stored.begin(), stored.end()).size(), threadCount * perThread);
}

void TestReportStore::recordIsReadableOnceAddReturns()
{
    const QString path = dir.filePath("visible.db");
    ReportStore store;
    QString error;
    QVERIFY2(store.open(path, &error), qPrintable(error));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "reader");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        const auto rows = [&db](const char *table) {
            QSqlQuery query(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table), db);
            return query.next() ? query.value(0).toInt() : -1;
        };
        // A store that answered before its commit ends would lose acknowledged records in a
        // crash; a reader would then miss them for a moment. One record at a time, so that
        // no batch hides a late commit.
        for (int i = 1; i <= 20; ++i) {
            QVERIFY(store.addAttempt({QString::number(i), false}));
            QCOMPARE(rows("attempts"), i);
            ReportRecord report;
            report.boardText = "[]";
            report.answersText = "[]";
            QVERIFY(store.addReport(report).stored);
            QCOMPARE(rows("reports"), i);
        }
    }
    QSqlDatabase::removeDatabase("reader");
}

void TestReportStore::refusesUnusableFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("missing folder") << dir.filePath("no/such/folder/x.db") << QByteArray();
    QTest::newRow("a folder") << dir.path() << QByteArray();
    QTest::newRow("not a database")
        << dir.filePath("notes.txt")
        << QByteArray("these are not the records you want\n").repeated(100);
}

void TestReportStore::refusesUnusableFile()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, content);
    if (!content.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    ReportStore store;
    QString error;
    QVERIFY(!store.open(path, &error));
    QVERIFY2(error.contains(path), qPrintable(error));
    QVERIFY(!store.addAttempt({"x", false}));
}

void TestReportStore::refusesRecordsWhenClosed()
{
    ReportStore store;
    QVERIFY(!store.addAttempt({"x", false}));
    QString error;
    QVERIFY(store.open(dir.filePath("closed.db"), &error));
    store.close();
    QVERIFY(!store.addReport(ReportRecord()).stored);
}

// A file written before claims and the replay check: it opens with its records kept, and what
// it already holds counts for replays, owned by the game that sent it first.
void TestReportStore::bringsFirstLayoutFilesUpToDate()
{
    const QString path = dir.filePath("first-layout.db");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "old");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery query(db);
        for (const char *statement :
             {"CREATE TABLE attempts (id INTEGER PRIMARY KEY, received_at TEXT NOT NULL,"
              " code TEXT NOT NULL, known INTEGER NOT NULL)",
              "CREATE TABLE reports (id INTEGER PRIMARY KEY, received_at TEXT NOT NULL,"
              " game_id INTEGER NOT NULL, key_index INTEGER NOT NULL, signature TEXT NOT NULL,"
              " board TEXT NOT NULL, answers TEXT NOT NULL, removed_lines INTEGER NOT NULL,"
              " won INTEGER NOT NULL)",
              "INSERT INTO attempts VALUES (1, 't', 'kept', 1)",
              "INSERT INTO reports VALUES (1, 't', 7, 0, 'sig-a', '[]', '[]', 0, 0)",
              // A replay the first layout let through.
              "INSERT INTO reports VALUES (2, 't', 8, 0, 'sig-a', '[]', '[]', 0, 0)"}) {
            QVERIFY2(query.exec(QString::fromLatin1(statement)),
                     qPrintable(query.lastError().text()));
        }
    }
    QSqlDatabase::removeDatabase("old");

    for (int opening = 0; opening < 2; ++opening) {
        ReportStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        ReportRecord again = winningReport(7, "sig-a", "[]");
        again.won = false;
        const StoreResult sameGame = store.addReport(again);
        QVERIFY(sameGame.stored && !sameGame.replay);
        const StoreResult otherGame = store.addReport(winningReport(8, "sig-a", "[]"));
        QVERIFY(otherGame.replay);
        QVERIFY(otherGame.claim.isEmpty());
    }
    QCOMPARE(codes(path), QStringList{"kept"});
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "check");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery query("SELECT (SELECT COUNT(*) FROM reports), (SELECT COUNT(*) FROM refusals"
                        " WHERE reason = 'replay'), (SELECT COUNT(*) FROM claims)",
                        db);
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), 4);
        QCOMPARE(query.value(1).toInt(), 2);
        QCOMPARE(query.value(2).toInt(), 0);
    }
    QSqlDatabase::removeDatabase("check");
}

// Retries of one winning report racing each other, in one batch or in several: the database's
// unique key leaves one claim, and every reply carries it.
void TestReportStore::oneClaimPerGameFromManyThreads()
{
    ReportStore store;
    QString error;
    QVERIFY2(store.open(dir.filePath("claims.db"), &error), qPrintable(error));
    constexpr int threadCount = 8;
    std::vector<std::thread> threads;
    std::vector<QString> claims(threadCount);
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&store, &claims, t] {
            // Two games share the id; the opening tells them apart.
            const QString opening = t % 2 ? QStringLiteral("[\"a\"]") : QStringLiteral("[\"b\"]");
            claims[t] = store.addReport(winningReport(5, opening, opening)).claim;
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < threadCount; ++t) {
        QCOMPARE(claims[t].size(), 8);
        QCOMPARE(claims[t], claims[t % 2]);
    }
    QVERIFY(claims[0] != claims[1]);
}

QTEST_GUILESS_MAIN(TestReportStore)
#include "tst_reportstore.moc"
