/*
 * Exercises ReportStore on SQLite and PostgreSQL alike. Most tests take their back end from the
 * rows backends() adds, get their own empty database from fresh(), and read back through a
 * separate ReadConnection or testdatabase::count. Records go in synchronously, with the call
 * returning the result, or with a callback that the store runs later on its writer thread, which
 * Callbacks counts. Beyond storing and ordering, the tests cover claims and replay refusals under
 * concurrent stores on one database, hand-outs marked from many connections, refusal of unusable
 * or newer databases, file permissions and upgrading databases of earlier layouts.
 */
#include "gameserver/store/handouts.h"
#include "gameserver/store/readconnection.h"
#include "gameserver/store/reportstore.h"
#include "gameserver/store/storedialect.h"
#include "tests/gameserver/testdatabase.h"
#include "tests/support/warningguard.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// A win carrying an opening. Claims are unique per game id and opening, so these two decide which
// wins share a claim.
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

// Only board and answers are set, to empty lists; every other field keeps its default.
ReportRecord plainReport()
{
    ReportRecord report;
    report.boardText = "[]";
    report.answersText = "[]";
    return report;
}

// A report that is not a win, tied to a game and a signature.
ReportRecord openingReport(qint64 gameId, const QString &signature)
{
    ReportRecord report = plainReport();
    report.gameId = gameId;
    report.signature = signature;
    return report;
}

// The layout of version 1, before hand-outs and the replay check narrowed to wins, as the releases
// then wrote it on either back end, with the records an event of theirs left: a win, a report of
// that game, and another game's report of the same content refused as a replay.
const char *const releasedLayout[] = {
    "CREATE TABLE attempts (id {id}, received_at TEXT NOT NULL,"
    " code TEXT NOT NULL, known INTEGER NOT NULL)",
    "CREATE TABLE reports (id {id}, received_at TEXT NOT NULL,"
    " game_id {int64} NOT NULL, key_index INTEGER NOT NULL, signature TEXT NOT NULL,"
    " board TEXT NOT NULL, answers TEXT NOT NULL, removed_lines INTEGER NOT NULL,"
    " won INTEGER NOT NULL, answer_count INTEGER, squares INTEGER, claim TEXT)",
    "CREATE INDEX reports_by_game ON reports (game_id)",
    "CREATE TABLE refusals (id {id}, received_at TEXT NOT NULL,"
    " reason TEXT NOT NULL, game_id {int64}, key_index INTEGER, signature TEXT)",
    "CREATE TABLE signed_contents (signature TEXT PRIMARY KEY, game_id {int64} NOT NULL)",
    "CREATE TABLE claims (id {id}, code TEXT NOT NULL UNIQUE,"
    " game_id {int64} NOT NULL, opening TEXT NOT NULL, claimed_at TEXT NOT NULL,"
    " UNIQUE (game_id, opening))",
    "INSERT INTO attempts (received_at, code, known) VALUES ('t', 'kept', 1)",
    "INSERT INTO reports (received_at, game_id, key_index, signature, board, answers,"
    " removed_lines, won, answer_count, squares, claim)"
    " VALUES ('t', 7, 0, 'sig-open', '[]', '[\"a\"]', 0, 0, 1, 4, NULL)",
    "INSERT INTO reports (received_at, game_id, key_index, signature, board, answers,"
    " removed_lines, won, answer_count, squares, claim)"
    " VALUES ('t', 7, 0, 'sig-won', '[]', '[\"a\"]', 5, 1, 1, 4, 'ACDEFGHJ')",
    "INSERT INTO signed_contents VALUES ('sig-open', 7)",
    "INSERT INTO signed_contents VALUES ('sig-won', 7)",
    "INSERT INTO claims (code, game_id, opening, claimed_at) VALUES ('ACDEFGHJ', 7, '[\"a\"]', "
    "'t')",
    "INSERT INTO refusals (received_at, reason) VALUES ('t', 'malformed')",
    "INSERT INTO refusals (received_at, reason, game_id, key_index, signature)"
    " VALUES ('t', 'replay', 8, 0, 'sig-open')",
};

// Counts the store's callbacks, which come on its writer's thread, and waits for them.
class Callbacks
{
public:
    // Runs `note` under the lock, then counts the callback.
    template <typename Note>
    void count(const Note &note)
    {
        // Running note under the lock means the lists and counters it writes on the writer thread
        // are read safely by the waiting thread, which reads them only after waitFor returns under
        // the same lock.
        std::lock_guard<std::mutex> lock(mutex);
        note();
        ++done;
        // Woken on every callback; the waiter checks the count itself.
        ended.notify_all();
    }
    bool waitFor(int expected, std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits for exactly expected callbacks and returns false if limit passes first. A count
        // that overshoots expected never matches, so it also ends in the timeout.
        return ended.wait_for(lock, limit, [&] { return done == expected; });
    }

private:
    std::mutex mutex;
    std::condition_variable ended;
    int done = 0;
};

} // namespace

class TestReportStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Each _data function adds the back-end column, so the test runs once on SQLite and once on
    // PostgreSQL.
    void recordsSurviveReopening_data() { backends(); }
    void recordsSurviveReopening();
    void recordsFromManyThreadsAreAllCommitted_data() { backends(); }
    void recordsFromManyThreadsAreAllCommitted();
    void recordIsReadableOnceAddReturns_data() { backends(); }
    void recordIsReadableOnceAddReturns();
    void batchKeepsEachTablesOrder_data() { backends(); }
    void batchKeepsEachTablesOrder();
    void aFailingRecordIsRefusedAlone_data() { backends(); }
    void aFailingRecordIsRefusedAlone();
    void oneClaimPerGameThroughTwoStores_data() { backends(); }
    void oneClaimPerGameThroughTwoStores();
    void replayThroughTwoStoresPassesOnce_data() { backends(); }
    void replayThroughTwoStoresPassesOnce();
    void handOutCountsOnceAcrossConnections_data() { backends(); }
    void handOutCountsOnceAcrossConnections();
    void onlyAWinIsGuardedAgainstReplays_data() { backends(); }
    void onlyAWinIsGuardedAgainstReplays();
    void refusesUnusableDatabase_data();
    void refusesUnusableDatabase();
    // These tests have no data rows and open SQLite files by path, since fresh() needs the
    // back-end column.
    void refusesRecordsWhenClosed();
    void newDatabaseIsTheOwnersAlone();
    void refusesNewerLayout_data() { backends(); }
    void refusesNewerLayout();
    void bringsFirstLayoutFilesUpToDate();
    void keepsTheReleasedLayoutsRecords_data() { backends(); }
    void keepsTheReleasedLayoutsRecords();

private:
    void backends();
    // A fresh database for the current row's back end, named after the test.
    DatabaseLocation fresh();
    QStringList codes(const DatabaseLocation &location);

    // Holds the SQLite files and the password file of the unusable-database rows, and is removed
    // with the test object.
    QTemporaryDir dir;
};

void TestReportStore::initTestCase()
{
    testsupport::failOnWarnings();
    QVERIFY(dir.isValid());
}

void TestReportStore::backends()
{
    QTest::addColumn<QString>("backend");
    // The row name equals the back end's name, and fresh() and aFailingRecordIsRefusedAlone read
    // it back as the backend column.
    QTest::newRow(testdatabase::sqlite) << testdatabase::sqlite;
    QTest::newRow(testdatabase::postgresql) << testdatabase::postgresql;
}

DatabaseLocation TestReportStore::fresh()
{
    QFETCH(QString, backend);
    // Lower-cased test name, e.g. store_recordssurvivereopening, so no two tests share a database
    // name.
    const QString name =
        QStringLiteral("store_%1").arg(QString::fromLatin1(QTest::currentTestFunction()).toLower());
    DatabaseLocation location;
    QString error;
    // On failure the error is logged and the default-constructed location is returned.
    if (!testdatabase::fresh(backend, name, dir.path(), &location, &error))
        qCritical("%s", qPrintable(error));
    return location;
}

QStringList TestReportStore::codes(const DatabaseLocation &location)
{
    QStringList result;
    ReadConnection connection(location);
    QString error;
    // An open failure comes back as the list's only entry, so the caller's comparison prints it.
    if (!connection.open(&error))
        return {error};
    QSqlQuery query("SELECT code FROM attempts ORDER BY id", connection.database());
    while (query.next())
        result << query.value(0).toString();
    // For SQLite, every comparison against codes() also checks write-ahead-log mode, through a
    // marker that no expected list contains.
    if (!location.isPostgres()) {
        QSqlQuery mode("PRAGMA journal_mode", connection.database());
        if (!mode.next() || mode.value(0).toString() != "wal")
            result << "not in WAL mode";
    }
    return result;
}

void TestReportStore::recordsSurviveReopening()
{
    const DatabaseLocation location = fresh();
    QString error;
    // Each pass opens a new store and destroys it at the end of the body, so the second pass must
    // find the first pass's record in the reopened database.
    for (const char *code : {"first", "second"}) {
        ReportStore store;
        QVERIFY2(store.open(location, &error), qPrintable(error));
        QVERIFY(store.addAttempt({QString::fromLatin1(code), false}));
        QVERIFY(store.addReport(plainReport()).stored);
    }
    QCOMPARE(codes(location), QStringList({"first", "second"}));
}

void TestReportStore::recordsFromManyThreadsAreAllCommitted()
{
    const DatabaseLocation location = fresh();
    ReportStore store;
    QString error;
    QVERIFY2(store.open(location, &error), qPrintable(error));
    constexpr int threadCount = 8;
    constexpr int perThread = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < threadCount; ++t) {
        // 8 threads of 50 give 400 distinct codes, from 0-0 to 7-49. A count of 400 rules out lost
        // rows, and a set of 400 rules out rows written twice.
        threads.emplace_back([&store, &failures, t] {
            for (int i = 0; i < perThread; ++i)
                if (!store.addAttempt({QStringLiteral("%1-%2").arg(t).arg(i), true}))
                    ++failures;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    store.close();
    QCOMPARE(failures.load(), 0);
    const QStringList stored = codes(location);
    QCOMPARE(stored.size(), threadCount * perThread);
    QCOMPARE(QSet<QString>(stored.begin(), stored.end()).size(), threadCount * perThread);
}

void TestReportStore::recordIsReadableOnceAddReturns()
{
    const DatabaseLocation location = fresh();
    ReportStore store;
    QString error;
    QVERIFY2(store.open(location, &error), qPrintable(error));
    ReadConnection reader(location);
    QVERIFY2(reader.open(&error), qPrintable(error));
    // Counts through the separate reader; -1 means the query itself failed.
    const auto rows = [&reader](const char *table) {
        QSqlQuery query(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table), reader.database());
        return query.next() ? query.value(0).toInt() : -1;
    };
    // A store that answered before its commit ends would lose acknowledged records in a crash;
    // a reader would then miss them for a moment. One record at a time, so that no batch hides
    // a late commit.
    for (int i = 1; i <= 20; ++i) {
        QVERIFY(store.addAttempt({QString::number(i), false}));
        QCOMPARE(rows("attempts"), i);
        QVERIFY(store.addReport(plainReport()).stored);
        QCOMPARE(rows("reports"), i);
    }
}

// Records handed over without waiting commit together, plain ones many to a statement: each table
// still holds them in the order they came, and every record gets its own result.
void TestReportStore::batchKeepsEachTablesOrder()
{
    const DatabaseLocation location = fresh();
    ReportStore store;
    QString error;
    QVERIFY2(store.open(location, &error), qPrintable(error));
    constexpr int count = 150;
    Callbacks callbacks;
    int failed = 0;
    QStringList claims;
    // Builds one callback per record. winning is copied into each callback, while the counters and
    // lists are shared by reference and touched only under the lock in Callbacks.
    const auto result = [&](bool winning) {
        return [&, winning](const StoreResult &stored) {
            callbacks.count([&] {
                // A failure is a record not stored, or a win whose claim is not 8 characters long.
                failed += stored.stored && (!winning || stored.claim.size() == 8) ? 0 : 1;
                if (winning)
                    claims << stored.claim;
            });
        };
    };
    for (int i = 0; i < count; ++i) {
        // Attempts alternate known and unknown. Every tenth report (i = 9, 19 and so on, 15 in
        // all) is a win of its own game, so 15 distinct claims are expected.
        store.addAttempt({QStringLiteral("code-%1").arg(i), i % 2 == 0}, result(false));
        if (i % 10 == 9) {
            store.addReport(winningReport(i, QStringLiteral("won-%1").arg(i), QStringLiteral("[]")),
                            result(true));
        } else {
            store.addReport(openingReport(i, QStringLiteral("sig-%1").arg(i)), result(false));
        }
    }
    // Each of the 150 rounds hands over two records, so 300 callbacks.
    QVERIFY(callbacks.waitFor(2 * count, std::chrono::seconds(30)));
    QCOMPARE(failed, 0);
    QCOMPARE(QSet<QString>(claims.begin(), claims.end()).size(), count / 10);

    ReadConnection reader(location);
    QVERIFY2(reader.open(&error), qPrintable(error));
    // Report ids must follow the order of i: game id i, won only when i % 10 == 9.
    QSqlQuery query("SELECT game_id, won FROM reports ORDER BY id", reader.database());
    for (int i = 0; i < count; ++i) {
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), i);
        QCOMPARE(query.value(1).toInt(), i % 10 == 9 ? 1 : 0);
    }
    QVERIFY(!query.next());
    QStringList expected;
    for (int i = 0; i < count; ++i)
        expected << QStringLiteral("code-%1").arg(i);
    QCOMPARE(codes(location), expected);
}

// A record that the database refuses (here through a trigger) fails its batch's commit: it alone
// is refused, and the records around it are stored in their order.
void TestReportStore::aFailingRecordIsRefusedAlone()
{
    QFETCH(QString, backend);
    const DatabaseLocation location = fresh();
    ReportStore store;
    QString error;
    QVERIFY2(store.open(location, &error), qPrintable(error));
    {
        // The trigger is added through a connection of its own after the store is open, so the
        // store meets it only when it inserts.
        QSqlDatabase db = location.addConnection("trigger");
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery query(db);
        // SQLite aborts the insert from the trigger body. PostgreSQL needs a plpgsql function that
        // raises, then a row trigger that calls it.
        const QStringList statements =
            backend == testdatabase::sqlite
                ? QStringList{"CREATE TRIGGER refuse_bad BEFORE INSERT ON attempts"
                              " WHEN NEW.code = 'bad' BEGIN SELECT RAISE(ABORT, 'bad'); END"}
                : QStringList{"CREATE FUNCTION refuse_bad() RETURNS trigger LANGUAGE plpgsql AS"
                              " $$ BEGIN IF NEW.code = 'bad' THEN RAISE EXCEPTION 'bad'; END IF;"
                              " RETURN NEW; END $$",
                              "CREATE TRIGGER refuse_bad BEFORE INSERT ON attempts FOR EACH ROW"
                              " EXECUTE FUNCTION refuse_bad()"};
        for (const QString &statement : statements)
            QVERIFY2(query.exec(statement), qPrintable(query.lastError().text()));
    }
    // Called only after the block has destroyed db and query; otherwise Qt warns that the
    // connection is still in use.
    QSqlDatabase::removeDatabase("trigger");

    constexpr int count = 300;
    // The only code the trigger refuses. Every other record must be stored, and listed in order
    // without it.
    constexpr int bad = 137;
    Callbacks callbacks;
    QList<int> refused;
    QStringList expected;
    for (int i = 0; i < count; ++i) {
        const QString code = i == bad ? QStringLiteral("bad") : QStringLiteral("code-%1").arg(i);
        if (i != bad)
            expected << code;
        // The callback captures i by value, so each result is matched to its own record's index.
        store.addAttempt({code, false}, [&, i](const StoreResult &stored) {
            callbacks.count([&] {
                if (!stored.stored)
                    refused << i;
            });
        });
    }
    QVERIFY(callbacks.waitFor(count, std::chrono::seconds(60)));
    // Exactly one refusal, and it must be the bad record's.
    QCOMPARE(refused, QList<int>{bad});
    QCOMPARE(codes(location), expected);
}

// Retries of one winning report racing each other through two stores on one database, as two
// servers would, in one batch or in several: the database's unique key leaves one claim, and
// every reply carries it.
void TestReportStore::oneClaimPerGameThroughTwoStores()
{
    const DatabaseLocation location = fresh();
    ReportStore stores[2];
    QString error;
    for (ReportStore &store : stores)
        QVERIFY2(store.open(location, &error), qPrintable(error));
    constexpr int threadCount = 8;
    constexpr int rounds = 5;
    std::vector<std::thread> threads;
    std::vector<QStringList> claims(threadCount);
    for (int t = 0; t < threadCount; ++t) {
        // Thread t writes through store (t / 2) % 2: threads 0, 1, 4 and 5 use the first store,
        // and 2, 3, 6 and 7 the second. Each store thus sees both openings, since odd threads send
        // ["a"] and even ones ["b"].
        threads.emplace_back([&stores, &claims, t] {
            for (int round = 0; round < rounds; ++round) {
                // Two games share the id; the opening tells them apart. Each round is another
                // report of the same two games.
                const QString opening =
                    t % 2 ? QStringLiteral("[\"a\"]") : QStringLiteral("[\"b\"]");
                // In each round, all four threads of one parity send the same signature, such as
                // ["a"]-3, so they are retries of one report.
                const QString signature = QStringLiteral("%1-%2").arg(opening).arg(round);
                claims[t]
                    << stores[(t / 2) % 2].addReport(winningReport(5, signature, opening)).claim;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // Every claim must equal thread 0's for even t and thread 1's for odd t: one claim per opening
    // across all rounds and both stores.
    for (int t = 0; t < threadCount; ++t) {
        for (const QString &claim : claims[t]) {
            QCOMPARE(claim.size(), 8);
            QCOMPARE(claim, claims[t % 2].first());
        }
    }
    QVERIFY(claims[0].first() != claims[1].first());
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM claims"), 2);
    // Retries are stored as reports too: 8 threads times 5 rounds gives 40 rows against 2 claims.
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM reports"), threadCount * rounds);
}

// One signed content sent under many game ids at once through two servers: one game owns it,
// every other is refused as a replay and mints nothing.
void TestReportStore::replayThroughTwoStoresPassesOnce()
{
    const DatabaseLocation location = fresh();
    ReportStore stores[2];
    QString error;
    for (ReportStore &store : stores)
        QVERIFY2(store.open(location, &error), qPrintable(error));
    constexpr int threadCount = 8;
    std::vector<std::thread> threads;
    std::vector<StoreResult> results(threadCount);
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&stores, &results, t] {
            // Game ids 100 to 107 differ while the signature is the same. Threads alternate
            // between the two stores by t % 2.
            results[t] = stores[t % 2].addReport(winningReport(100 + t, "same", "[]"));
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    int passed = 0;
    for (const StoreResult &result : results) {
        // Each result is either stored or a replay, and only a result that is not a replay carries
        // a claim.
        QVERIFY(result.stored || result.replay);
        QCOMPARE(result.claim.isEmpty(), result.replay);
        passed += result.replay ? 0 : 1;
    }
    // One game owns the content: one claim, and 7 refusals as replays.
    QCOMPARE(passed, 1);
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM claims"), 1);
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM refusals WHERE reason = 'replay'"),
             threadCount - 1);
}

// Organisers at two consoles, or at the consoles of two servers on one database, mark one
// claim at the same moment: one hand-out counts, and both are told whose it is.
void TestReportStore::handOutCountsOnceAcrossConnections()
{
    const DatabaseLocation location = fresh();
    QString claim;
    {
        // The claim is created through a store that closes at the end of this block, before the
        // markers start.
        ReportStore store;
        QString error;
        QVERIFY2(store.open(location, &error), qPrintable(error));
        claim = store.addReport(winningReport(3, "won", "[]")).claim;
        QVERIFY(!claim.isEmpty());
    }
    constexpr int threadCount = 6;
    std::vector<std::thread> threads;
    // Outcomes start as Failed, so a thread that cannot open its connection leaves a failure,
    // which the loop below reports with that thread's error.
    std::vector<handouts::Outcome> outcomes(threadCount, handouts::Outcome::Failed);
    std::vector<handouts::HandOut> firsts(threadCount);
    std::vector<QString> errors(threadCount);
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            ReadConnection connection(location);
            if (connection.open(&errors[t]))
                outcomes[t] =
                    handouts::mark(connection.database(), claim, QStringLiteral("desk %1").arg(t),
                                   &firsts[t], &errors[t]);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    int marked = -1;
    for (int t = 0; t < threadCount; ++t) {
        QVERIFY2(outcomes[t] != handouts::Outcome::Failed, qPrintable(errors[t]));
        if (outcomes[t] == handouts::Outcome::Marked) {
            // A second Marked would find marked already set and fail here.
            QCOMPARE(marked, -1);
            marked = t;
        }
    }
    QVERIFY(marked >= 0);
    // Every desk, the winner included, is told the same first hand-out: the winner's desk name and
    // time.
    for (const handouts::HandOut &first : firsts) {
        QCOMPARE(first.by, QStringLiteral("desk %1").arg(marked));
        QCOMPARE(first.at, firsts[marked].at);
    }
    ReadConnection connection(location);
    QString error;
    QVERIFY2(connection.open(&error), qPrintable(error));
    handouts::HandOut first;
    // No claim is drawn with a 0.
    QCOMPARE(handouts::mark(connection.database(), "00000000", "desk", &first, &error),
             handouts::Outcome::NoSuchClaim);
}

// Two players who type the same codes and drop them alike send the same content under their
// own game ids: all of it is theirs. Only a win another game earned first is refused, and the
// refusal names that game.
void TestReportStore::onlyAWinIsGuardedAgainstReplays()
{
    const DatabaseLocation location = fresh();
    ReportStore store;
    QString error;
    QVERIFY2(store.open(location, &error), qPrintable(error));
    for (const qint64 gameId : {1, 2}) {
        // The same opening content under games 1 and 2 is stored for both and refused for neither.
        const StoreResult opening = store.addReport(openingReport(gameId, "same-opening"));
        QVERIFY(opening.stored && !opening.replay);
    }
    const QString claim = store.addReport(winningReport(1, "same-win", "[\"a\"]")).claim;
    QCOMPARE(claim.size(), 8);
    const StoreResult replay = store.addReport(winningReport(2, "same-win", "[\"a\"]"));
    // Game 2's copy of game 1's win is a replay and gets no claim.
    QVERIFY(replay.replay && replay.claim.isEmpty());
    // The winner's own retry keeps its claim.
    QCOMPARE(store.addReport(winningReport(1, "same-win", "[\"a\"]")).claim, claim);
    store.close();
    // Four reports: two openings, plus game 1's win and its retry. The replay is kept only as a
    // refusal, the one refusal in the database, naming game 2 and the game it copied.
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM reports"), 4);
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM claims"), 1);
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM refusals WHERE reason = 'replay'"
                                           " AND game_id = 2 AND replay_of = 1"),
             1);
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM refusals"), 1);
}

void TestReportStore::refusesUnusableDatabase_data()
{
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("passwordFile");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
    // For file rows the expected message is the path itself. For PostgreSQL rows it is a fragment
    // of the server's error, or the URL.
    const QString missingFolder = dir.filePath("no/such/folder/x.db");
    QTest::newRow("missing folder") << missingFolder << QString() << QByteArray() << missingFolder;
    QTest::newRow("a folder") << dir.path() << QString() << QByteArray() << dir.path();
    const QString notes = dir.filePath("notes.txt");
    QTest::newRow("not a database")
        << notes << QString() << QByteArray("these are not the records you want\n").repeated(100)
        << notes;

    // The wrong password file is written here and closed when wrong leaves scope at the end of
    // this function, before any row runs.
    QFile wrong(dir.filePath("wrong-password"));
    QVERIFY(wrong.open(QIODevice::WriteOnly));
    wrong.write("not-the-password\n");
    const QString server = testdatabase::url(QStringLiteral("velmora"));
    QTest::newRow("postgresql: wrong password")
        << server << wrong.fileName() << QByteArray() << "password authentication failed";
    QTest::newRow("postgresql: no such database")
        << testdatabase::url("no_such_database") << testdatabase::passwordFile() << QByteArray()
        << "no_such_database";
    // Port 1 on the loopback address, where no server is expected to listen.
    const QString closed = QStringLiteral("postgresql://velmora@127.0.0.1:1/velmora");
    QTest::newRow("postgresql: nothing listens")
        << closed << testdatabase::passwordFile() << QByteArray() << closed;
}

void TestReportStore::refusesUnusableDatabase()
{
    QFETCH(QString, database);
    QFETCH(QString, passwordFile);
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    // Rows with content get their file written first. Rows without leave the path as it is,
    // missing or a folder.
    if (!content.isEmpty()) {
        QFile file(database);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    DatabaseLocation location;
    QString error;
    // Parsing must succeed for every row, so each failure comes from open, and its error must
    // contain the row's message.
    QVERIFY2(DatabaseLocation::parse(database, passwordFile, &location, &error), qPrintable(error));
    ReportStore store;
    QVERIFY(!store.open(location, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
    // A store whose open failed refuses records as well.
    QVERIFY(!store.addAttempt({"x", false}));
}

void TestReportStore::refusesRecordsWhenClosed()
{
    ReportStore store;
    QVERIFY(!store.addAttempt({"x", false}));
    QString error;
    // Opened, then closed, so the refusal below comes from closing and not from never having
    // opened.
    QVERIFY(store.open(dir.filePath("closed.db"), &error));
    store.close();
    const StoreResult result = store.addReport(ReportRecord());
    QVERIFY(!result.stored);
    QVERIFY(!result.unavailable);
}

// The records hold every player's answers, and so do the write-ahead log and its index.
void TestReportStore::newDatabaseIsTheOwnersAlone()
{
    const QString path = dir.filePath("private.db");
    ReportStore store;
    QString error;
    // What a shell gives by default: files readable by everyone.
    const mode_t umaskBefore = ::umask(022);
    const bool opened = store.open(path, &error);
    // The write makes sure the -wal and -shm files exist too, so all three are checked.
    const bool written = opened && store.addAttempt({"secret", true});
    ::umask(umaskBefore);
    // The umask was restored before any QVERIFY, since a failing check returns at once and would
    // leave 022 set for the tests after it.
    QVERIFY2(opened, qPrintable(error));
    QVERIFY(written);
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const QString file = path + QLatin1String(suffix);
        struct stat status = {};
        QVERIFY2(::stat(QFile::encodeName(file).constData(), &status) == 0, qPrintable(file));
        // Only the owner's read and write bits may be set.
        QCOMPARE(status.st_mode & 0777, mode_t(0600));
    }
}

// A database a later release has changed may hold what this server would misread or break.
void TestReportStore::refusesNewerLayout()
{
    const DatabaseLocation location = fresh();
    QString error;
    {
        ReportStore store;
        QVERIFY2(store.open(location, &error), qPrintable(error));
    }
    {
        ReadConnection connection(location);
        QVERIFY2(connection.open(&error), qPrintable(error));
        QSqlQuery query(connection.database());
        QVERIFY2(query.exec(location.isPostgres() ? "UPDATE schema_version SET version = 99"
                                                  : "PRAGMA user_version = 99"),
                 qPrintable(query.lastError().text()));
    }
    ReportStore store;
    QVERIFY(!store.open(location, &error));
    // Open must fail, and its error must say the database is newer.
    QVERIFY2(error.contains("newer"), qPrintable(error));
}

// A file written before claims and the replay check: it opens with its records kept, and the
// wins it already holds count for replays, owned by the game that sent them first.
void TestReportStore::bringsFirstLayoutFilesUpToDate()
{
    const QString path = dir.filePath("first-layout.db");
    {
        // The first layout, written by hand on SQLite: only attempts and reports. Games 7 and 8
        // share the opening sig-a, and game 7 holds the win sig-w.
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
              "INSERT INTO reports VALUES (2, 't', 8, 0, 'sig-a', '[]', '[]', 0, 0)",
              "INSERT INTO reports VALUES (3, 't', 7, 0, 'sig-w', '[]', '[]', 5, 1)"}) {
            QVERIFY2(query.exec(QString::fromLatin1(statement)),
                     qPrintable(query.lastError().text()));
        }
    }
    // Called once db and query have left scope, so the connection is no longer in use.
    QSqlDatabase::removeDatabase("old");

    QString claim;
    // Two passes: the first upgrades the file, and the second reopens the upgraded file, which
    // must answer the same way and keep the same claim.
    for (int opening = 0; opening < 2; ++opening) {
        ReportStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        // Game 8 sends sig-a again, which game 7 also sent. Openings are not guarded, so it is
        // stored.
        const StoreResult alike = store.addReport(openingReport(8, "sig-a"));
        QVERIFY(alike.stored && !alike.replay);
        const StoreResult otherGame = store.addReport(winningReport(8, "sig-w", "[]"));
        // Game 7 sent sig-w first, so game 8's copy is a replay.
        QVERIFY(otherGame.replay);
        QVERIFY(otherGame.claim.isEmpty());
        const StoreResult sameGame = store.addReport(winningReport(7, "sig-w", "[]"));
        QCOMPARE(sameGame.claim.size(), 8);
        QVERIFY(claim.isEmpty() || sameGame.claim == claim);
        claim = sameGame.claim;
    }
    const DatabaseLocation location = DatabaseLocation::file(path);
    QCOMPARE(codes(location), QStringList{"kept"});
    // 3 old reports plus 2 stored per pass (the opening and game 7's win) make 7. The 2 replays,
    // one per pass, both name game 7.
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM reports"), 7);
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM refusals WHERE reason = 'replay'"
                                           " AND replay_of = 7"),
             2);
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM claims"), 1);
}

// A database of the releases before this one opens as it is, on either back end: its rows
// stay, its claim still belongs to its game, its wins still count for replays, and its
// refused replays name the game they copied.
void TestReportStore::keepsTheReleasedLayoutsRecords()
{
    const DatabaseLocation location = fresh();
    const StoreDialect dialect(location.backend);
    QString error;
    {
        QSqlDatabase db = location.addConnection("released");
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery query(db);
        // Version bookkeeping first, then the released tables and rows with {id} and {int64}
        // filled in for this back end, then version 1 set.
        QStringList statements = dialect.versionSetup();
        for (const char *statement : releasedLayout)
            statements << dialect.schema(statement);
        for (const QString &statement : statements + dialect.setVersion(1))
            QVERIFY2(query.exec(statement), qPrintable(query.lastError().text()));
    }
    QSqlDatabase::removeDatabase("released");

    {
        ReportStore store;
        QVERIFY2(store.open(location, &error), qPrintable(error));
        // Game 7 wins again with the same opening ["a"] under a new signature, and gets back the
        // claim it already holds rather than a new one.
        QCOMPARE(store.addReport(winningReport(7, "sig-won-later", "[\"a\"]")).claim,
                 QStringLiteral("ACDEFGHJ"));
        // sig-won is still owned by game 7, so game 9 sending it is a replay.
        QVERIFY(store.addReport(winningReport(9, "sig-won", "[\"a\"]")).replay);
        // What the earlier releases refused as a replay is now a game's own report.
        const StoreResult alike = store.addReport(openingReport(8, "sig-open"));
        QVERIFY(alike.stored && !alike.replay);
        QVERIFY(store.addAttempt({"added", false}));
    }
    QCOMPARE(codes(location), QStringList({"kept", "added"}));
    // Opening the store has moved the version from 1 to 3.
    QCOMPARE(testdatabase::count(location, dialect.versionQuery()), 3);
    // Its claim's prize can be handed out.
    {
        ReadConnection connection(location);
        QVERIFY2(connection.open(&error), qPrintable(error));
        handouts::HandOut first;
        QCOMPARE(handouts::mark(connection.database(), "ACDEFGHJ", "desk", &first, &error),
                 handouts::Outcome::Marked);
    }
    // 2 old reports plus sig-won-later and game 8's sig-open make 4; game 9's replay is not among
    // them.
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM reports"), 4);
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM claims"), 1);
    // The two old refusals plus game 9's replay.
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM refusals"), 3);
    // Two replays name game 7: the old replay of game 8, which the upgrade links to game 7 as the
    // owner of sig-open, and game 9's new one.
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM refusals WHERE reason = 'replay'"
                                           " AND replay_of = 7"),
             2);
    // Both of game 7's wins, sig-won from the old rows and sig-won-later, are recorded under claim
    // ACDEFGHJ.
    QCOMPARE(testdatabase::count(location, "SELECT COUNT(*) FROM won_contents"
                                           " WHERE claim = 'ACDEFGHJ' AND game_id = 7"),
             2);
}

QTEST_GUILESS_MAIN(TestReportStore)
#include "tst_reportstore.moc"
