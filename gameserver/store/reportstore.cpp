#include "gameserver/store/reportstore.h"

#include "gameserver/common/randomtext.h"
#include "gameserver/common/serverlog.h"
#include "gameserver/common/timestamp.h"
#include "gameserver/store/sqlstatement.h"
#include "gameserver/store/storedialect.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <variant>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<int> nextConnectionId{0};

constexpr int currentVersion = 3;

// The first layout; files made before claims and replay checks still have it, so it is created
// as it was and the migrations below bring any database to the current one. {id} and {int64}
// stand for the back end's types (StoreDialect).
const char *const schema[] = {
    "CREATE TABLE IF NOT EXISTS attempts ("
    " id {id}, received_at TEXT NOT NULL, code TEXT NOT NULL, known INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS reports ("
    " id {id}, received_at TEXT NOT NULL, game_id {int64} NOT NULL,"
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
    " id {id}, received_at TEXT NOT NULL, reason TEXT NOT NULL,"
    " game_id {int64}, key_index INTEGER, signature TEXT)",
    "CREATE TABLE signed_contents (signature TEXT PRIMARY KEY, game_id {int64} NOT NULL)",
    "CREATE TABLE claims ("
    " id {id}, code TEXT NOT NULL UNIQUE, game_id {int64} NOT NULL,"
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
};

// Version 2: when and by whom a claim's prize was handed out, set once (ClaimHandout).
const char *const migrationTo2[] = {
    "ALTER TABLE claims ADD COLUMN handed_out_at TEXT",
    "ALTER TABLE claims ADD COLUMN handed_out_by TEXT",
};

// Version 3: games that play alike send alike reports, so only a win is guarded against
// replays. A refused replay names the game that won with the content first.
const char *const migrationTo3[] = {
    "ALTER TABLE refusals ADD COLUMN replay_of {int64}",
    "UPDATE refusals SET replay_of ="
    " (SELECT game_id FROM signed_contents s WHERE s.signature = refusals.signature)"
    " WHERE reason = 'replay'",
    "CREATE TABLE won_contents (signature TEXT PRIMARY KEY, game_id {int64} NOT NULL, claim TEXT)",
    "INSERT INTO won_contents (signature, game_id, claim)"
    " SELECT signature, game_id, claim FROM reports"
    " WHERE id IN (SELECT MIN(id) FROM reports WHERE won = 1 GROUP BY signature)",
    "DROP TABLE signed_contents",
    // The console lists the latest replays.
    "CREATE INDEX refusals_by_reason ON refusals (reason, id)",
};

// The statements that bring a database of `version` to the next one; from version 0, which
// may also be a database without tables, they make the first layout's tables as well.
QStringList migrationFrom(int version, const StoreDialect &dialect)
{
    QStringList statements;
    const auto add = [&](const auto &list) {
        for (const char *statement : list)
            statements << dialect.schema(statement);
    };
    if (version == 0) {
        add(schema);
        add(migrationTo1);
    } else if (version == 1) {
        add(migrationTo2);
    } else if (version == 2) {
        add(migrationTo3);
    }
    return statements;
}

constexpr int claimAttempts = 8;

// A commit holds at most this many records, so that a failing one, whose records are then
// tried apart, holds up few clients and few statements are built at once.
constexpr std::size_t maxBatch = 512;

// Inside the migration transaction: brings the schema to the current version.
QString migrate(const StoreDialect &dialect, QSqlQuery &query)
{
    QString error = runStatements(query, dialect.versionSetup());
    if (error.isEmpty())
        error = runStatement(query, dialect.versionQuery());
    if (!error.isEmpty())
        return error;
    const int version = query.next() ? query.value(0).toInt() : 0;
    query.finish();
    if (version > currentVersion) {
        return QStringLiteral("its layout %1 is newer than this server's %2; use a newer server")
            .arg(version)
            .arg(currentVersion);
    }
    if (version == currentVersion)
        return QString();
    QStringList statements;
    for (int step = version; step < currentVersion; ++step)
        statements << migrationFrom(step, dialect);
    error = runStatements(query, statements + dialect.setVersion(currentVersion));
    return error.isEmpty()
               ? QString()
               : QStringLiteral("it cannot be brought to the current layout (%1)").arg(error);
}

// Opens the database and makes it ready; returns an error message or an empty text.
QString prepareDatabase(QSqlDatabase &db, const StoreDialect &dialect)
{
    if (!db.open())
        return db.lastError().text();
    QSqlQuery query(db);
    QString error = dialect.prepareWriter(query);
    if (!error.isEmpty())
        return error;
    // One transaction, all or nothing, which keeps out other servers starting at the same time.
    error = runStatements(query, dialect.beginMigration());
    if (!error.isEmpty())
        return error;
    error = migrate(dialect, query);
    // Tables that exist need no write above, so a database that takes none would open and
    // then refuse every record. A write that changes nothing shows it now; it has to write a
    // table, as a bare BEGIN IMMEDIATE passes on a read-only SQLite file once it has been read.
    if (error.isEmpty()) {
        error = runStatement(query, QStringLiteral("DELETE FROM attempts WHERE id < 0"));
        if (!error.isEmpty())
            error = QStringLiteral("it cannot be written (%1)").arg(error);
    }
    if (error.isEmpty())
        error = runStatement(query, QStringLiteral("COMMIT"));
    if (!error.isEmpty())
        runStatement(query, QStringLiteral("ROLLBACK"));
    return error;
}

// The records hold every player's answers: a new SQLite file is made for its owner alone, and
// SQLite gives its -wal and -shm files the mode of the database. A file that exists keeps the
// mode it has; where the file cannot be made, SQLite's own error says why.
void createPrivately(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0)
        ::close(fd);
}

// Over a broken connection there is nothing to roll back, and the driver would warn.
void rollback(QSqlDatabase &db)
{
    if (db.isOpen())
        db.rollback();
}

// After a transaction failed: empty when the connection still answers, else why not.
QString probe(QSqlDatabase &db)
{
    // The driver knows a broken connection once a statement failed on it.
    if (!db.isOpen())
        return QStringLiteral("the connection broke");
    QSqlQuery query(db);
    if (query.exec(QStringLiteral("SELECT 1")))
        return QString();
    const QString error = query.lastError().text();
    return error.isEmpty() ? QStringLiteral("no answer") : error;
}

// A null QString binds as SQL NULL, which the NOT NULL columns refuse.
QString text(const QString &value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

// One value of a row: NULL, an integer, or a text in UTF-8 (a null array stands for the empty
// text, as the columns that take texts refuse NULL).
using RowValue = std::variant<std::monostate, qint64, QByteArray>;

// Rows of one table that go in with one statement, up to rowsPerStatement of them: a round
// trip to PostgreSQL for many records. They go through the database library's own statements
// under Qt's connection and transaction, which take the texts' UTF-8 as it is: Qt's SQLite
// driver converts a report's few kilobytes to UTF-16 for SQLite to convert back, and its
// PostgreSQL driver writes every value into the statement's text for the server to read back.
class RowsStatement
{
public:
    static constexpr int rowsPerStatement = 32;
    // Appends the values of record `index`, one per column.
    using Values = std::function<void(int index, std::vector<RowValue> *values)>;

    // `table` and `columns` name the table and its columns.
    RowsStatement(const QSqlDatabase &db, const char *table, QStringList columns)
        : table(table), columns(std::move(columns))
    {
        const QVariant handle = db.driver()->handle();
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
            sqlite = *static_cast<sqlite3 *const *>(handle.data());
        else if (handle.isValid() && qstrcmp(handle.typeName(), "PGconn*") == 0)
            postgres = *static_cast<PGconn *const *>(handle.data());
    }
    ~RowsStatement() { release(); }
    RowsStatement(const RowsStatement &) = delete;
    // False when Qt's driver gave no connection of a library this build links.
    bool usable() const { return sqlite != nullptr || postgres != nullptr; }
    RowsStatement &operator=(const RowsStatement &) = delete;

    bool insert(int count, const Values &valuesOf)
    {
        std::vector<RowValue> values;
        for (int first = 0; first < count; first += rowsPerStatement) {
            const int rows = std::min(rowsPerStatement, count - first);
            values.clear();
            for (int row = 0; row < rows; ++row)
                valuesOf(first + row, &values);
            if (!(sqlite ? runSqlite(rows, values) : runPostgres(rows, values)))
                return false;
        }
        return true;
    }

    // SQLite's statements must go before its connection closes; PostgreSQL's end with theirs.
    void release()
    {
        for (const auto &entry : sqliteStatements)
            sqlite3_finalize(entry.second);
        sqliteStatements.clear();
        sqlite = nullptr;
        postgres = nullptr;
    }

private:
    // The statement's text; PostgreSQL numbers its placeholders.
    QByteArray text(int rows) const
    {
        QStringList values;
        int placeholder = 0;
        for (int row = 0; row < rows; ++row) {
            QStringList marks;
            for (int column = 0; column < columns.size(); ++column)
                marks << (postgres ? QStringLiteral("$%1").arg(++placeholder)
                                   : QStringLiteral("?"));
            values << QLatin1Char('(') + marks.join(QLatin1String(", ")) + QLatin1Char(')');
        }
        return QStringLiteral("INSERT INTO %1 (%2) VALUES %3")
            .arg(QLatin1String(table), columns.join(QLatin1String(", ")),
                 values.join(QLatin1String(", ")))
            .toUtf8();
    }

    // Statements are prepared once for each number of rows.
    bool runSqlite(int rows, const std::vector<RowValue> &values)
    {
        sqlite3_stmt *&statement = sqliteStatements[rows];
        if (!statement &&
            sqlite3_prepare_v3(sqlite, text(rows).constData(), -1, SQLITE_PREPARE_PERSISTENT,
                               &statement, nullptr) != SQLITE_OK)
            return false;
        for (size_t i = 0; i < values.size(); ++i) {
            const RowValue &value = values[i];
            const int at = static_cast<int>(i) + 1;
            if (const auto *number = std::get_if<qint64>(&value)) {
                sqlite3_bind_int64(statement, at, *number);
            } else if (const auto *utf8 = std::get_if<QByteArray>(&value)) {
                // The values outlive the step.
                sqlite3_bind_text(statement, at, utf8->isNull() ? "" : utf8->constData(),
                                  utf8->size(), SQLITE_STATIC);
            } else {
                sqlite3_bind_null(statement, at);
            }
        }
        const bool done = sqlite3_step(statement) == SQLITE_DONE;
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return done;
    }

    bool runPostgres(int rows, const std::vector<RowValue> &values)
    {
        if (!postgres)
            return false;
        const QByteArray name = QByteArray("velmora_") + table + '_' + QByteArray::number(rows);
        if (!preparedRows.count(rows)) {
            PGresult *prepared = PQprepare(postgres, name.constData(), text(rows).constData(),
                                           static_cast<int>(values.size()), nullptr);
            const bool ok = PQresultStatus(prepared) == PGRES_COMMAND_OK;
            PQclear(prepared);
            if (!ok)
                return false;
            preparedRows.insert(rows);
        }
        // In text form: each value NUL-terminated, NULL as a null pointer.
        std::vector<QByteArray> numbers;
        numbers.reserve(values.size());
        std::vector<const char *> texts;
        texts.reserve(values.size());
        for (const RowValue &value : values) {
            if (const auto *number = std::get_if<qint64>(&value)) {
                numbers.push_back(QByteArray::number(*number));
                texts.push_back(numbers.back().constData());
            } else if (const auto *utf8 = std::get_if<QByteArray>(&value)) {
                texts.push_back(utf8->isNull() ? "" : utf8->constData());
            } else {
                texts.push_back(nullptr);
            }
        }
        PGresult *result =
            PQexecPrepared(postgres, name.constData(), static_cast<int>(texts.size()), texts.data(),
                           nullptr, nullptr, 0);
        const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        return done;
    }

    const char *const table;
    const QStringList columns;
    sqlite3 *sqlite = nullptr;
    PGconn *postgres = nullptr;
    std::map<int, sqlite3_stmt *> sqliteStatements;
    std::set<int> preparedRows;
};

} // namespace

struct ReportStore::Statements
{
    explicit Statements(QSqlDatabase &db)
        : addRefusal(db), claimWin(db), winOwner(db), noteWinClaim(db), mintClaim(db),
          findClaim(db), addAttempts(db, "attempts", {"received_at", "code", "known"}),
          addReports(db, "reports",
                     {"received_at", "game_id", "key_index", "signature", "board", "answers",
                      "removed_lines", "won", "answer_count", "squares", "claim"})
    {
        addRefusal.prepare("INSERT INTO refusals (received_at, reason, game_id, key_index,"
                           " signature, replay_of) VALUES (?, ?, ?, ?, ?, ?)");
        claimWin.prepare("INSERT INTO won_contents (signature, game_id) VALUES (?, ?)"
                         " ON CONFLICT DO NOTHING");
        winOwner.prepare("SELECT game_id FROM won_contents WHERE signature = ?");
        noteWinClaim.prepare("UPDATE won_contents SET claim = ? WHERE signature = ?");
        mintClaim.prepare("INSERT INTO claims (code, game_id, opening, claimed_at)"
                          " VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING");
        findClaim.prepare("SELECT code FROM claims WHERE game_id = ? AND opening = ?");
    }

    // Records of one kind that need no decision, each with its time and its result.
    template <typename Record>
    struct Row
    {
        const QByteArray *receivedAt;
        const Record *record;
        StoreResult *result;
    };
    bool usable() const { return addAttempts.usable() && addReports.usable(); }
    bool insert(const std::vector<Row<AttemptRecord>> &attempts);
    // Reports that did not win.
    bool insert(const std::vector<Row<ReportRecord>> &reports);

    bool insert(const QByteArray &receivedAt, const ReportRecord &report, StoreResult *result);
    bool insert(const QByteArray &receivedAt, const RefusalRecord &refusal, StoreResult *result);
    // The claim of the report's game, minted if it has none; empty on failure.
    QString claimFor(const QByteArray &receivedAt, const ReportRecord &report);
    // The game that first won with the report's content, which is this game's unless the
    // report replays another's win; -1 on failure.
    qint64 winnerOf(const ReportRecord &report, bool *first);

    QSqlQuery addRefusal;
    QSqlQuery claimWin;
    QSqlQuery winOwner;
    QSqlQuery noteWinClaim;
    QSqlQuery mintClaim;
    QSqlQuery findClaim;
    RowsStatement addAttempts;
    RowsStatement addReports;

    void releaseOwn()
    {
        addAttempts.release();
        addReports.release();
    }
};

namespace {

void reportValues(const QByteArray &receivedAt, const ReportRecord &report, const QString &claim,
                  std::vector<RowValue> *values)
{
    values->push_back(receivedAt);
    values->push_back(report.gameId);
    values->push_back(qint64(report.keyIndex));
    values->push_back(report.signature.toUtf8());
    values->push_back(report.boardText);
    values->push_back(report.answersText);
    values->push_back(qint64(report.removedLines));
    values->push_back(qint64(report.won ? 1 : 0));
    values->push_back(qint64(report.answerCount));
    values->push_back(qint64(report.filledSquares));
    values->push_back(claim.isEmpty() ? RowValue() : RowValue(claim.toUtf8()));
}

// Rows of one kind through their multi-row statement; each row's result says whether it went in.
template <typename Rows, typename Write>
bool insertRows(RowsStatement &statement, const Rows &rows, const Write &write)
{
    const bool stored = statement.insert(static_cast<int>(rows.size()),
                                         [&](int index, std::vector<RowValue> *values) {
                                             write(rows[static_cast<size_t>(index)], values);
                                         });
    for (const auto &row : rows)
        row.result->stored = stored;
    return stored;
}

} // namespace

bool ReportStore::Statements::insert(const std::vector<Row<AttemptRecord>> &attempts)
{
    return insertRows(
        addAttempts, attempts,
        [](const Row<AttemptRecord> &row, std::vector<RowValue> *values) {
            values->push_back(*row.receivedAt);
            values->push_back(row.record->code.toUtf8());
            values->push_back(qint64(row.record->known ? 1 : 0));
        });
}

bool ReportStore::Statements::insert(const std::vector<Row<ReportRecord>> &reports)
{
    return insertRows(
        addReports, reports,
        [](const Row<ReportRecord> &row, std::vector<RowValue> *values) {
            reportValues(*row.receivedAt, *row.record, QString(), values);
        });
}

bool ReportStore::Statements::insert(const QByteArray &receivedAt, const RefusalRecord &refusal,
                                     StoreResult *result)
{
    addRefusal.bindValue(0, QString::fromLatin1(receivedAt));
    addRefusal.bindValue(1, text(refusal.reason));
    addRefusal.bindValue(2, refusal.gameId >= 0 ? QVariant(refusal.gameId) : QVariant());
    addRefusal.bindValue(3, refusal.keyIndex >= 0 ? QVariant(refusal.keyIndex) : QVariant());
    addRefusal.bindValue(4, refusal.signature.isNull() ? QVariant() : QVariant(refusal.signature));
    addRefusal.bindValue(5, refusal.replayOf >= 0 ? QVariant(refusal.replayOf) : QVariant());
    result->stored = addRefusal.exec();
    return result->stored;
}

QString ReportStore::Statements::claimFor(const QByteArray &receivedAt, const ReportRecord &report)
{
    for (int attempt = 0; attempt < claimAttempts; ++attempt) {
        findClaim.bindValue(0, report.gameId);
        findClaim.bindValue(1, text(report.opening));
        if (!findClaim.exec())
            return QString();
        if (findClaim.next()) {
            const QString code = findClaim.value(0).toString();
            findClaim.finish();
            return code;
        }
        findClaim.finish();
        // A code that another game holds already is ignored like a second mint for this game;
        // the lookup above then finds nothing and another code is drawn.
        const QString code = randomtext::drawClaim();
        if (code.isEmpty())
            return QString();
        mintClaim.bindValue(0, code);
        mintClaim.bindValue(1, report.gameId);
        mintClaim.bindValue(2, text(report.opening));
        mintClaim.bindValue(3, QString::fromLatin1(receivedAt));
        if (!mintClaim.exec())
            return QString();
    }
    return QString();
}

qint64 ReportStore::Statements::winnerOf(const ReportRecord &report, bool *first)
{
    claimWin.bindValue(0, text(report.signature));
    claimWin.bindValue(1, report.gameId);
    if (!claimWin.exec())
        return -1;
    // Content that won for the first time belongs to this game; only a repeat needs its owner
    // read.
    *first = claimWin.numRowsAffected() == 1;
    if (*first)
        return report.gameId;
    winOwner.bindValue(0, text(report.signature));
    if (!winOwner.exec() || !winOwner.next())
        return -1;
    const qint64 owner = winOwner.value(0).toLongLong();
    winOwner.finish();
    return owner;
}

bool ReportStore::Statements::insert(const QByteArray &receivedAt, const ReportRecord &report,
                                     StoreResult *result)
{
    // Players who type the same codes and drop them alike send the same content under their
    // own game ids, so only a win is guarded: one sent again under another game id takes
    // someone else's claim.
    if (report.won) {
        bool first = false;
        const qint64 owner = winnerOf(report, &first);
        if (owner < 0)
            return false;
        if (owner != report.gameId) {
            RefusalRecord refused;
            refused.reason = QString::fromLatin1(refusalReason::replay);
            refused.gameId = report.gameId;
            refused.keyIndex = report.keyIndex;
            refused.signature = report.signature;
            refused.replayOf = owner;
            if (!insert(receivedAt, refused, result))
                return false;
            result->replay = true;
            return true;
        }
        result->claim = claimFor(receivedAt, report);
        if (result->claim.isEmpty())
            return false;
        if (first) {
            noteWinClaim.bindValue(0, result->claim);
            noteWinClaim.bindValue(1, text(report.signature));
            if (!noteWinClaim.exec())
                return false;
        }
    }
    result->stored = addReports.insert(1, [&](int, std::vector<RowValue> *values) {
        reportValues(receivedAt, report, result->claim, values);
    });
    return result->stored;
}

ReportStore::ReportStore() = default;

ReportStore::~ReportStore()
{
    close();
}

bool ReportStore::open(const DatabaseLocation &location, QString *error)
{
    close();
    std::promise<QString> opened;
    std::future<QString> result = opened.get_future();
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = false;
    }
    writer = std::thread(&ReportStore::run, this, location, std::move(opened));
    const QString message = result.get();
    if (!message.isEmpty()) {
        writer.join();
        if (error) {
            *error =
                QStringLiteral("cannot open the database %1: %2").arg(location.display(), message);
        }
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    running = true;
    reachable = true;
    return true;
}

void ReportStore::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        running = false;
    }
    wake.notify_all();
    if (writer.joinable())
        writer.join();
}

void ReportStore::observeCommits(CommitObserver observer)
{
    commitObserver = std::move(observer);
}

bool ReportStore::isReachable() const
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running || !reachable)
            return false;
    }
    const Clock::rep since = waitingSince;
    return since == 0 || Clock::now() - Clock::time_point(Clock::duration(since)) < answerBound;
}

StoreResult ReportStore::addAttempt(const AttemptRecord &attempt)
{
    return wait(attempt);
}

StoreResult ReportStore::addReport(const ReportRecord &report)
{
    return wait(report);
}

StoreResult ReportStore::addRefusal(const RefusalRecord &refusal)
{
    return wait(refusal);
}

void ReportStore::addAttempt(const AttemptRecord &attempt, Done done)
{
    submit(attempt, std::move(done));
}

void ReportStore::addReport(const ReportRecord &report, Done done)
{
    submit(report, std::move(done));
}

void ReportStore::addRefusal(const RefusalRecord &refusal, Done done)
{
    submit(refusal, std::move(done));
}

StoreResult ReportStore::wait(Record record)
{
    std::promise<StoreResult> ended;
    std::future<StoreResult> result = ended.get_future();
    submit(std::move(record), [&ended](const StoreResult &stored) { ended.set_value(stored); });
    return result.get();
}

void ReportStore::submit(Record record, Done done)
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!running || !reachable) {
            // A closed store fails the record; one without its database asks for a retry.
            StoreResult result;
            result.unavailable = running;
            lock.unlock();
            done(result);
            return;
        }
        Pending pending;
        pending.receivedAt = isoTimeUtcNow();
        pending.record = std::move(record);
        pending.committed = std::move(done);
        queue.push_back(std::move(pending));
    }
    wake.notify_one();
}

bool ReportStore::commit(QSqlDatabase &db, Statements &statements, Batch::iterator first,
                         Batch::iterator last, std::vector<StoreResult> *results)
{
    results->assign(static_cast<size_t>(last - first), StoreResult());
    if (!db.isOpen() || !db.transaction())
        return false;
    // Attempts and the reports that did not win need no decision and go in together, each
    // table in the order the records came; a winning report waits for those before it.
    std::vector<Statements::Row<AttemptRecord>> attempts;
    std::vector<Statements::Row<ReportRecord>> reports;
    const auto insertReports = [&] {
        const bool inserted = statements.insert(reports);
        reports.clear();
        return inserted;
    };
    auto result = results->begin();
    for (auto it = first; it != last; ++it, ++result) {
        const QByteArray &receivedAt = it->receivedAt;
        StoreResult *out = &*result;
        if (const auto *attempt = std::get_if<AttemptRecord>(&it->record)) {
            attempts.push_back({&receivedAt, attempt, out});
            continue;
        }
        const auto *report = std::get_if<ReportRecord>(&it->record);
        if (report && !report->won) {
            reports.push_back({&receivedAt, report, out});
            continue;
        }
        const bool inserted =
            report ? insertReports() && statements.insert(receivedAt, *report, out)
                   : statements.insert(receivedAt, std::get<RefusalRecord>(it->record), out);
        if (!inserted) {
            rollback(db);
            return false;
        }
    }
    if (!insertReports() || !statements.insert(attempts) || !db.commit()) {
        rollback(db);
        return false;
    }
    return true;
}

void ReportStore::turnAway(Batch::iterator first, Batch::iterator last)
{
    StoreResult result;
    result.unavailable = true;
    for (auto it = first; it != last; ++it)
        it->committed(result);
}

// The writer's connection and its prepared statements.
struct ReportStore::Connection
{
    QString name;
    QSqlDatabase db;
    std::unique_ptr<Statements> statements;

    ~Connection() { close(); }

    QString open(const DatabaseLocation &location)
    {
        name = QStringLiteral("velmora-store-%1").arg(nextConnectionId++);
        if (!location.isPostgres())
            createPrivately(location.path);
        db = location.addConnection(name);
        const QString error = prepareDatabase(db, StoreDialect(location.backend));
        if (!error.isEmpty()) {
            drop();
            return error;
        }
        statements = std::make_unique<Statements>(db);
        if (!statements->usable()) {
            close();
            return QStringLiteral("Qt's database driver gives no connection of the SQLite or "
                                  "PostgreSQL library this server was built with");
        }
        return QString();
    }
    bool isOpen() const { return statements != nullptr; }
    // The statements first, which free themselves on the server.
    void close()
    {
        statements.reset();
        drop();
    }
    // After the connection broke: the driver first, so that the statements, finding it gone,
    // do not try to free themselves over a dead connection; SQLite's own ones go before it
    // closes, which they would otherwise keep from closing.
    void abandon()
    {
        if (statements)
            statements->releaseOwn();
        drop();
        statements.reset();
    }
    void drop()
    {
        if (name.isEmpty())
            return;
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        name.clear();
    }
};

void ReportStore::run(const DatabaseLocation &location, std::promise<QString> opened)
{
    Connection connection;
    const QString error = connection.open(location);
    opened.set_value(error);
    if (error.isEmpty())
        serve(connection, location);
}

namespace {

// Marks the writer as waiting for the database while it lives.
class Waiting
{
public:
    explicit Waiting(std::atomic<ReportStore::Clock::rep> &since) : since(since)
    {
        since = ReportStore::Clock::now().time_since_epoch().count();
    }
    ~Waiting() { since = 0; }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;

private:
    std::atomic<ReportStore::Clock::rep> &since;
};

} // namespace

void ReportStore::serve(Connection &connection, const DatabaseLocation &location)
{
    std::vector<StoreResult> results;
    const auto lose = [&](const QString &reason) {
        serverlog::write(QStringLiteral("velmora-gameserver: lost the database %1 (%2); refusing "
                                        "records with 503 until it is back")
                             .arg(location.display(), reason)
                             .toUtf8());
        connection.abandon();
        Batch waiting;
        {
            std::lock_guard<std::mutex> lock(mutex);
            reachable = false;
            waiting.swap(queue);
        }
        turnAway(waiting.begin(), waiting.end());
    };
    for (;;) {
        if (!connection.isOpen()) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait_for(lock, std::chrono::seconds(retryAfterSeconds),
                              [this] { return stopping; });
                if (stopping)
                    break;
            }
            if (!connection.open(location).isEmpty())
                continue;
            serverlog::write(QStringLiteral("velmora-gameserver: the database %1 is back")
                                 .arg(location.display())
                                 .toUtf8());
            std::lock_guard<std::mutex> lock(mutex);
            reachable = true;
            continue;
        }
        Batch batch;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait_for(lock, probeInterval, [this] { return stopping || !queue.empty(); });
            if (queue.empty() && stopping)
                break;
            // No wait to gather more: what arrives during one commit makes the next, so the
            // batches grow with the load by themselves, and a wait would only add to every
            // reply's latency.
            if (queue.size() <= maxBatch) {
                batch.swap(queue);
            } else {
                const auto end = queue.begin() + static_cast<std::ptrdiff_t>(maxBatch);
                batch.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(end));
                queue.erase(queue.begin(), end);
            }
        }
        QSqlDatabase &db = connection.db;
        Statements &statements = *connection.statements;
        const Waiting waiting(waitingSince);
        if (batch.empty()) {
            const QString lost = probe(db);
            if (!lost.isEmpty())
                lose(lost);
            continue;
        }
        const Clock::time_point began = Clock::now();
        if (commit(db, statements, batch.begin(), batch.end(), &results)) {
            if (commitObserver)
                commitObserver(Clock::now() - began, static_cast<int>(batch.size()));
            for (size_t i = 0; i < batch.size(); ++i)
                batch[i].committed(results[i]);
            continue;
        }
        // A lost connection fails every record alike: none was committed (or its commit was
        // never confirmed), so none is acknowledged.
        QString lost = probe(db);
        if (!lost.isEmpty()) {
            turnAway(batch.begin(), batch.end());
            lose(lost);
            continue;
        }
        // Find the record at fault by halves, so that it alone is refused at the cost of a few
        // commits rather than one per record.
        std::vector<std::pair<Batch::iterator, Batch::iterator>> parts{
            {batch.begin(), batch.end()}};
        while (!parts.empty()) {
            const auto [first, last] = parts.back();
            parts.pop_back();
            if (commit(db, statements, first, last, &results)) {
                for (auto it = first; it != last; ++it)
                    it->committed(results[static_cast<size_t>(it - first)]);
            } else if (!(lost = probe(db)).isEmpty()) {
                turnAway(first, batch.end());
                lose(lost);
                break;
            } else if (last - first == 1) {
                first->committed(StoreResult());
            } else {
                // The first half goes first, so that records keep their order.
                const auto middle = first + (last - first) / 2;
                parts.emplace_back(middle, last);
                parts.emplace_back(first, middle);
            }
        }
    }
}
