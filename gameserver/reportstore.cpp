/*
 * Keeps every record in one SQLite file through a single writer thread. open() starts the thread,
 * which prepares the file and reports the outcome through a promise; each add call then queues its
 * record and blocks until the writer has committed or refused it. The writer takes the whole queue
 * as one batch in one transaction, and if that fails it retries each record alone, so only a
 * record that fails on its own gets a default result. Reports pass a replay check against
 * signed_contents and, when won, receive a claim code unique per game and opening. close() stops
 * the writer once the queue is empty.
 */
#include "reportstore.h"

#include "randomtext.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>

namespace {

// Numbers the Qt connection names, so that stores opened one after another or at the same time
// never share a name.
std::atomic<int> nextConnectionId{0};

// The first layout; files made before claims and replay checks still have it, so it is created
// as it was and the migrations below bring any file to the current one.
const char *const schema[] = {
    "CREATE TABLE IF NOT EXISTS attempts ("
    " id INTEGER PRIMARY KEY, received_at TEXT NOT NULL, code TEXT NOT NULL,"
    " known INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS reports ("
    " id INTEGER PRIMARY KEY, received_at TEXT NOT NULL, game_id INTEGER NOT NULL,"
    " key_index INTEGER NOT NULL, signature TEXT NOT NULL, board TEXT NOT NULL,"
    " answers TEXT NOT NULL, removed_lines INTEGER NOT NULL, won INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS reports_by_game ON reports (game_id)",
};

// Version 1: refused reports, the game each signed content first came from, and claims. The
// unique keys make the replay and claim decisions, so they hold across servers.
const char *const migrationTo1[] = {
    "ALTER TABLE reports ADD COLUMN answer_count INTEGER",
    "ALTER TABLE reports ADD COLUMN squares INTEGER",
    "ALTER TABLE reports ADD COLUMN claim TEXT",
    "CREATE TABLE refusals ("
    " id INTEGER PRIMARY KEY, received_at TEXT NOT NULL, reason TEXT NOT NULL,"
    " game_id INTEGER, key_index INTEGER, signature TEXT)",
    "CREATE TABLE signed_contents (signature TEXT PRIMARY KEY, game_id INTEGER NOT NULL)",
    "CREATE TABLE claims ("
    " id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, game_id INTEGER NOT NULL,"
    " opening TEXT NOT NULL, claimed_at TEXT NOT NULL, UNIQUE (game_id, opening))",
    // What the console reads every tick: recent records, codes found, a claim's reports.
    "CREATE INDEX attempts_by_time ON attempts (received_at)",
    "CREATE INDEX attempts_by_code ON attempts (known, code)",
    "CREATE INDEX reports_by_time ON reports (received_at)",
    "CREATE INDEX reports_by_claim ON reports (claim)",
    "CREATE INDEX refusals_by_time ON refusals (received_at)",
    // Reports stored before the check own their content in the order they came.
    "INSERT INTO signed_contents (signature, game_id)"
    " SELECT signature, game_id FROM reports"
    " WHERE id IN (SELECT MIN(id) FROM reports GROUP BY signature)",
    "PRAGMA user_version = 1",
};

// How many lookup-and-mint rounds claimFor makes for one report before it gives up with an empty
// code.
constexpr int claimAttempts = 8;

// Runs one statement on the given query and returns its error text, empty on success, so that
// callers can chain steps and stop at the first failure.
QString execute(QSqlQuery &query, const QString &statement)
{
    if (!query.exec(statement)) {
        return query.lastError().text();
    }
    return QString();
}

// All or nothing, so that a failure leaves the file as it was.
QString migrate(QSqlDatabase &db, QSqlQuery &query)
{
    QString error = execute(query, QStringLiteral("PRAGMA user_version"));
    if (!error.isEmpty()) {
        return error;
    }
    // A missing row reads as version 0, the same as a file no migration has touched.
    const int version = query.next() ? query.value(0).toInt() : 0;
    query.finish();
    // A file already at version 1 or later is left as it is.
    if (version >= 1) {
        return QString();
    }
    // The version is set by the last statement of the same transaction, so a failure part way
    // leaves it at 0 and the next open runs the whole migration again.
    if (!db.transaction()) {
        return db.lastError().text();
    }
    for (const char *statement : migrationTo1) {
        error = execute(query, QString::fromLatin1(statement));
        if (!error.isEmpty()) {
            db.rollback();
            return error;
        }
    }
    // A failed commit can leave the transaction open, so it is rolled back before the error is
    // returned.
    if (!db.commit()) {
        error = db.lastError().text();
        db.rollback();
    }
    return error;
}

// Opens the file and makes it ready; returns an error message or an empty text.
QString prepareDatabase(QSqlDatabase &db)
{
    if (!db.open()) {
        return db.lastError().text();
    }
    QSqlQuery query(db);
    QString error = execute(query, QStringLiteral("PRAGMA journal_mode=WAL"));
    if (!error.isEmpty()) {
        return error;
    }
    if (!query.next() || query.value(0).toString().compare("wal", Qt::CaseInsensitive) != 0) {
        return QStringLiteral("the file cannot be switched to WAL mode");
    }
    // A committed transaction must survive a crash of the machine, not only of the process.
    for (const char *statement : {"PRAGMA synchronous=FULL", "PRAGMA busy_timeout=5000"}) {
        // With busy_timeout, a statement that meets a lock held by another connection waits up to
        // 5000 ms before it fails.
        error = execute(query, QString::fromLatin1(statement));
        if (!error.isEmpty()) {
            return error;
        }
    }
    // Each statement creates only what is missing, so running them on every open leaves a current
    // file unchanged.
    for (const char *statement : schema) {
        error = execute(query, QString::fromLatin1(statement));
        if (!error.isEmpty()) {
            return error;
        }
    }
    // Runs after the base schema, since the migration alters the tables created there.
    error = migrate(db, query);
    if (!error.isEmpty()) {
        return QStringLiteral("the file cannot be brought to the current layout (%1)").arg(error);
    }
    // Tables that exist need no write above, so a file that takes none would open and then
    // refuse every record. A write transaction that changes nothing shows it now; it has to
    // write a table, as a bare BEGIN IMMEDIATE passes on such a file once it has been read.
    error = execute(query, QStringLiteral("BEGIN IMMEDIATE"));
    if (error.isEmpty()) {
        // Matches none of the rows this store inserts, as their ids are assigned from 1 upward,
        // yet still needs a write lock on the table.
        error = execute(query, QStringLiteral("DELETE FROM attempts WHERE id < 0"));
        // Rolled back in every case so that no transaction stays open; the delete's error, when
        // there is one, is reported instead of the rollback's.
        const QString rollback = execute(query, QStringLiteral("ROLLBACK"));
        if (error.isEmpty()) {
            error = rollback;
        }
    }
    if (!error.isEmpty()) {
        return QStringLiteral("the file cannot be written (%1)").arg(error);
    }
    return QString();
}

// A null QString binds as SQL NULL, which the NOT NULL columns refuse.
QString text(const QString &value)
{
    // QString() becomes a non-null empty text, while a non-null text, empty or not, passes
    // unchanged.
    return value.isNull() ? QStringLiteral("") : value;
}

} // namespace

// Prepared statements made once per writer connection and reused for every record; they run only
// on the writer thread, inside the transaction commit() opens.
struct ReportStore::Statements
{
    explicit Statements(QSqlDatabase &db)
        : addAttempt(db), addReport(db), addRefusal(db), claimContent(db), contentOwner(db),
          mintClaim(db), findClaim(db)
    {
        // Positional placeholders: the bindValue indices in the insert methods follow the column
        // order written in each statement.
        addAttempt.prepare("INSERT INTO attempts (received_at, code, known) VALUES (?, ?, ?)");
        addReport.prepare("INSERT INTO reports (received_at, game_id, key_index, signature,"
                          " board, answers, removed_lines, won, answer_count, squares, claim)"
                          " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        addRefusal.prepare("INSERT INTO refusals (received_at, reason, game_id, key_index,"
                           " signature) VALUES (?, ?, ?, ?, ?)");
        // ON CONFLICT DO NOTHING turns a repeated signature into zero affected rows instead of an
        // error, which is how the report insert tells first sight from a repeat.
        claimContent.prepare("INSERT INTO signed_contents (signature, game_id) VALUES (?, ?)"
                             " ON CONFLICT DO NOTHING");
        contentOwner.prepare("SELECT game_id FROM signed_contents WHERE signature = ?");
        // A second mint for the same game and opening, or a code another game already holds, is
        // ignored rather than failing, so claimFor reads back which code stands.
        mintClaim.prepare("INSERT INTO claims (code, game_id, opening, claimed_at)"
                          " VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING");
        findClaim.prepare("SELECT code FROM claims WHERE game_id = ? AND opening = ?");
    }

    bool insert(const QString &receivedAt, const AttemptRecord &attempt, StoreResult *result);
    bool insert(const QString &receivedAt, const ReportRecord &report, StoreResult *result);
    bool insert(const QString &receivedAt, const RefusalRecord &refusal, StoreResult *result);
    // The claim of the report's game, minted if it has none; empty on failure.
    QString claimFor(const QString &receivedAt, const ReportRecord &report);

    QSqlQuery addAttempt;
    QSqlQuery addReport;
    QSqlQuery addRefusal;
    QSqlQuery claimContent;
    QSqlQuery contentOwner;
    QSqlQuery mintClaim;
    QSqlQuery findClaim;
};

// Sets result->stored and returns it; a false return makes commit() roll back the whole range.
bool ReportStore::Statements::insert(const QString &receivedAt, const AttemptRecord &attempt,
                                     StoreResult *result)
{
    addAttempt.bindValue(0, receivedAt);
    addAttempt.bindValue(1, text(attempt.code));
    addAttempt.bindValue(2, attempt.known ? 1 : 0);
    result->stored = addAttempt.exec();
    return result->stored;
}

bool ReportStore::Statements::insert(const QString &receivedAt, const RefusalRecord &refusal,
                                     StoreResult *result)
{
    addRefusal.bindValue(0, receivedAt);
    addRefusal.bindValue(1, text(refusal.reason));
    // A negative game id or key index, and a null signature, are stored as NULL rather than as a
    // value, unlike text(), which would store an empty signature.
    addRefusal.bindValue(2, refusal.gameId >= 0 ? QVariant(refusal.gameId) : QVariant());
    addRefusal.bindValue(3, refusal.keyIndex >= 0 ? QVariant(refusal.keyIndex) : QVariant());
    addRefusal.bindValue(4, refusal.signature.isNull() ? QVariant() : QVariant(refusal.signature));
    result->stored = addRefusal.exec();
    return result->stored;
}

QString ReportStore::Statements::claimFor(const QString &receivedAt, const ReportRecord &report)
{
    // Each round first looks for this game's claim on the opening and only then mints, so a mint
    // that took effect is found on the next round; running out of rounds returns an empty code,
    // which fails the report's insert.
    for (int attempt = 0; attempt < claimAttempts; ++attempt) {
        findClaim.bindValue(0, report.gameId);
        findClaim.bindValue(1, text(report.opening));
        if (!findClaim.exec()) {
            return QString();
        }
        // finish() releases the result so the same prepared query can run again in the next round
        // or for the next record.
        if (findClaim.next()) {
            const QString code = findClaim.value(0).toString();
            findClaim.finish();
            return code;
        }
        findClaim.finish();
        // A code that another game holds already is ignored like a second mint for this game;
        // the lookup above then finds nothing and another code is drawn.
        const QString code = randomtext::drawClaim();
        // A failed draw ends the search instead of minting an empty code.
        if (code.isEmpty()) {
            return QString();
        }
        mintClaim.bindValue(0, code);
        mintClaim.bindValue(1, report.gameId);
        mintClaim.bindValue(2, text(report.opening));
        mintClaim.bindValue(3, receivedAt);
        // An error here, unlike a conflict, ends the search at once.
        if (!mintClaim.exec()) {
            return QString();
        }
    }
    return QString();
}

bool ReportStore::Statements::insert(const QString &receivedAt, const ReportRecord &report,
                                     StoreResult *result)
{
    // signed_contents maps each signature to the first game that sent it; this insert takes the
    // signature for this game unless some game holds it already.
    claimContent.bindValue(0, text(report.signature));
    claimContent.bindValue(1, report.gameId);
    if (!claimContent.exec()) {
        return false;
    }
    // Content seen for the first time belongs to this game; only a repeat needs its owner read.
    qint64 owner = report.gameId;
    if (claimContent.numRowsAffected() != 1) {
        contentOwner.bindValue(0, text(report.signature));
        if (!contentOwner.exec() || !contentOwner.next()) {
            return false;
        }
        owner = contentOwner.value(0).toLongLong();
        contentOwner.finish();
    }
    // Content first stored by another game is a replay: if game 7 sends a signature that game 3
    // sent first, owner 3 differs from 7, so a refusal row is written in the same transaction and
    // neither report nor claim is. A repeat from the same game passes and is stored again.
    if (owner != report.gameId) {
        RefusalRecord refused;
        refused.reason = QString::fromLatin1(refusalReason::replay);
        refused.gameId = report.gameId;
        refused.keyIndex = report.keyIndex;
        refused.signature = report.signature;
        if (!insert(receivedAt, refused, result)) {
            return false;
        }
        // stored was already set by the refusal's insert, so the caller sees the refusal as
        // stored, marked as a replay.
        result->replay = true;
        return true;
    }
    // Only a won report gets a claim, and without one the whole insert fails, so no won report is
    // stored without its claim.
    if (report.won) {
        result->claim = claimFor(receivedAt, report);
        if (result->claim.isEmpty()) {
            return false;
        }
    }
    addReport.bindValue(0, receivedAt);
    addReport.bindValue(1, report.gameId);
    addReport.bindValue(2, report.keyIndex);
    addReport.bindValue(3, text(report.signature));
    addReport.bindValue(4, text(QString::fromUtf8(report.boardText)));
    addReport.bindValue(5, text(QString::fromUtf8(report.answersText)));
    addReport.bindValue(6, report.removedLines);
    addReport.bindValue(7, report.won ? 1 : 0);
    addReport.bindValue(8, report.answerCount);
    addReport.bindValue(9, report.filledSquares);
    // Reports that were not won get NULL here.
    addReport.bindValue(10, result->claim.isEmpty() ? QVariant() : QVariant(result->claim));
    result->stored = addReport.exec();
    return result->stored;
}

ReportStore::ReportStore() = default;

ReportStore::~ReportStore()
{
    close();
}

// Any writer still running is stopped first; stopping is cleared before the new thread starts, so
// that its wait does not end at once.
bool ReportStore::open(const QString &path, QString *error)
{
    close();
    std::promise<QString> opened;
    std::future<QString> result = opened.get_future();
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = false;
    }
    writer = std::thread(&ReportStore::run, this, path, std::move(opened));
    // Blocks until the writer has prepared the file; after an error the thread has already left
    // its loop, so the join returns promptly.
    const QString message = result.get();
    if (!message.isEmpty()) {
        writer.join();
        if (error) {
            *error = QStringLiteral("cannot open the database %1: %2").arg(path, message);
        }
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // running is set only once the file is ready, so submit() queues nothing before then.
    running = true;
    return true;
}

// Clears running first so submit() queues nothing more; the writer still commits everything
// already queued before it leaves.
void ReportStore::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        running = false;
    }
    wake.notify_all();
    if (writer.joinable()) {
        writer.join();
    }
}

// Each add call blocks its caller until the writer has committed or refused the record.
bool ReportStore::addAttempt(const AttemptRecord &attempt)
{
    return submit(attempt).stored;
}

StoreResult ReportStore::addReport(const ReportRecord &report)
{
    return submit(report);
}

bool ReportStore::addRefusal(const RefusalRecord &refusal)
{
    return submit(refusal).stored;
}

StoreResult ReportStore::submit(Record record)
{
    std::future<StoreResult> committed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A closed or never opened store answers at once with a default StoreResult and queues
        // nothing.
        if (!running) {
            return StoreResult();
        }
        Pending pending;
        // The receipt time is taken here on the caller's thread, so it is the moment of queueing,
        // not of the commit.
        pending.receivedAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        pending.record = std::move(record);
        committed = pending.committed.get_future();
        queue.push_back(std::move(pending));
    }
    wake.notify_one();
    // Waits for the writer to fulfil this record's promise.
    return committed.get();
}

bool ReportStore::commit(QSqlDatabase &db, Statements &statements,
                         std::deque<Pending>::iterator first, std::deque<Pending>::iterator last,
                         std::vector<StoreResult> *results)
{
    // Sized to the range up front, so after any failure the caller still finds one default result
    // per record.
    results->assign(static_cast<size_t>(last - first), StoreResult());
    if (!db.transaction()) {
        return false;
    }
    auto result = results->begin();
    for (auto it = first; it != last; ++it, ++result) {
        const QString &receivedAt = it->receivedAt;
        StoreResult *out = &*result;
        // std::visit calls the insert overload that matches the record's type: attempt, report or
        // refusal.
        const bool inserted = std::visit(
            [&](const auto &record) { return statements.insert(receivedAt, record, out); },
            it->record);
        if (!inserted) {
            // One failing record rolls back the whole range, including the records whose inserts
            // had succeeded.
            db.rollback();
            return false;
        }
    }
    if (!db.commit()) {
        db.rollback();
        return false;
    }
    return true;
}

void ReportStore::run(const QString &path, std::promise<QString> opened)
{
    const QString connection = QStringLiteral("velmora-store-%1").arg(nextConnectionId++);
    {
        // Created and used only on this thread, as Qt's SQL connections belong to the thread that
        // made them; the block ends db and the statements before removeDatabase runs.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(path);
        const QString error = prepareDatabase(db);
        // Unblocks open(); after an error the thread goes straight to closing the connection.
        opened.set_value(error);
        if (error.isEmpty()) {
            Statements statements(db);
            std::vector<StoreResult> results;
            for (;;) {
                std::deque<Pending> batch;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    // Wakes for new records or for close(); once stopping, it still commits what
                    // is queued and leaves only when the queue is empty.
                    wake.wait(lock, [this] { return stopping || !queue.empty(); });
                    if (queue.empty()) {
                        break;
                    }
                    // Taking the whole queue lets callers queue the next batch while this one
                    // commits.
                    batch.swap(queue);
                }
                // One transaction, and so one durable commit, covers every record queued while the
                // previous batch was committing.
                if (!commit(db, statements, batch.begin(), batch.end(), &results)) {
                    // Find the record at fault, so that it alone is refused.
                    for (auto it = batch.begin(); it != batch.end(); ++it) {
                        // In a batch of five where only the third fails, the four others are
                        // stored and the third gets a default result.
                        const bool alone = commit(db, statements, it, it + 1, &results);
                        it->committed.set_value(alone ? results.front() : StoreResult());
                    }
                    continue;
                }
                for (size_t i = 0; i < batch.size(); ++i) {
                    // results holds one entry per record, in batch order, as commit() filled it.
                    batch[i].committed.set_value(results[i]);
                }
            }
        }
        db.close();
    }
    // Runs only after db has left its scope, so no handle to the connection remains.
    QSqlDatabase::removeDatabase(connection);
}
