#include "reportstore.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>

namespace {

std::atomic<int> nextConnectionId{0};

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

QString execute(QSqlQuery &query, const QString &statement)
{
    if (!query.exec(statement)) {
        return query.lastError().text();
    }
    return QString();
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
        error = execute(query, QString::fromLatin1(statement));
        if (!error.isEmpty()) {
            return error;
        }
    }
    for (const char *statement : schema) {
        error = execute(query, QString::fromLatin1(statement));
        if (!error.isEmpty()) {
            return error;
        }
    }
    // Tables that exist need no write above, so a file that takes none would open and then
    // refuse every record. A write transaction that changes nothing shows it now; it has to
    // write a table, as a bare BEGIN IMMEDIATE passes on such a file once it has been read.
    error = execute(query, QStringLiteral("BEGIN IMMEDIATE"));
    if (error.isEmpty()) {
        error = execute(query, QStringLiteral("DELETE FROM attempts WHERE id < 0"));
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
    return value.isNull() ? QStringLiteral("") : value;
}

bool insert(QSqlQuery &query, const QString &receivedAt, const AttemptRecord &attempt)
{
    query.bindValue(0, receivedAt);
    query.bindValue(1, text(attempt.code));
    query.bindValue(2, attempt.known ? 1 : 0);
    return query.exec();
}

bool insert(QSqlQuery &query, const QString &receivedAt, const ReportRecord &report)
{
    query.bindValue(0, receivedAt);
    query.bindValue(1, report.gameId);
    query.bindValue(2, report.keyIndex);
    query.bindValue(3, text(report.signature));
    query.bindValue(4, text(QString::fromUtf8(report.boardText)));
    query.bindValue(5, text(QString::fromUtf8(report.answersText)));
    query.bindValue(6, report.removedLines);
    query.bindValue(7, report.won ? 1 : 0);
    return query.exec();
}

} // namespace

ReportStore::ReportStore() = default;

ReportStore::~ReportStore()
{
    close();
}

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
    const QString message = result.get();
    if (!message.isEmpty()) {
        writer.join();
        if (error) {
            *error = QStringLiteral("cannot open the database %1: %2").arg(path, message);
        }
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    running = true;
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
    if (writer.joinable()) {
        writer.join();
    }
}

bool ReportStore::addAttempt(const AttemptRecord &attempt)
{
    return submit(attempt);
}

bool ReportStore::addReport(const ReportRecord &report)
{
    return submit(report);
}

bool ReportStore::submit(std::variant<AttemptRecord, ReportRecord> record)
{
    std::future<bool> committed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running) {
            return false;
        }
        Pending pending;
        pending.receivedAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        pending.record = std::move(record);
        committed = pending.committed.get_future();
        queue.push_back(std::move(pending));
    }
    wake.notify_one();
    return committed.get();
}

bool ReportStore::commit(QSqlDatabase &db, QSqlQuery &addAttempt, QSqlQuery &addReport,
                         std::deque<Pending>::iterator first, std::deque<Pending>::iterator last)
{
    if (!db.transaction()) {
        return false;
    }
    for (auto it = first; it != last; ++it) {
        const QString &receivedAt = it->receivedAt;
        const bool inserted = std::visit(
            [&](const auto &record) {
                using Record = std::decay_t<decltype(record)>;
                QSqlQuery &query = std::is_same_v<Record, AttemptRecord> ? addAttempt : addReport;
                return insert(query, receivedAt, record);
            },
            it->record);
        if (!inserted) {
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
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(path);
        const QString error = prepareDatabase(db);
        opened.set_value(error);
        if (error.isEmpty()) {
            QSqlQuery addAttempt(db);
            QSqlQuery addReport(db);
            addAttempt.prepare("INSERT INTO attempts (received_at, code, known) VALUES (?, ?, ?)");
            addReport.prepare("INSERT INTO reports (received_at, game_id, key_index, signature,"
                              " board, answers, removed_lines, won)"
                              " VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
            for (;;) {
                std::deque<Pending> batch;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    wake.wait(lock, [this] { return stopping || !queue.empty(); });
                    if (queue.empty()) {
                        break;
                    }
                    batch.swap(queue);
                }
                if (!commit(db, addAttempt, addReport, batch.begin(), batch.end())) {
                    // Find the record at fault, so that it alone is refused.
                    for (auto it = batch.begin(); it != batch.end(); ++it) {
                        it->committed.set_value(commit(db, addAttempt, addReport, it, it + 1));
                    }
                    continue;
                }
                for (Pending &pending : batch) {
                    pending.committed.set_value(true);
                }
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
}
