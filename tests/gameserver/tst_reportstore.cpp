#include "reportstore.h"
#include "warningguard.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <thread>
#include <vector>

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
        QVERIFY(store.addReport(report));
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
            QVERIFY(store.addReport(report));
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
    QVERIFY(!store.addReport(ReportRecord()));
}

QTEST_GUILESS_MAIN(TestReportStore)
#include "tst_reportstore.moc"
