#ifndef REPORTSTORE_H
#define REPORTSTORE_H

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

class QSqlDatabase;
class QSqlQuery;

// A code the game reported as typed, right or wrong.
struct AttemptRecord
{
    QString code;
    bool known = false;
};

// A board report that passed verification, with its decrypted texts.
struct ReportRecord
{
    qint64 gameId = 0;
    int keyIndex = 0;
    QString signature;
    QByteArray boardText;
    QByteArray answersText;
    int answerCount = 0;
    int filledSquares = 0;
    int removedLines = 0;
    // Reached the line goal; the store mints or finds the game's claim.
    bool won = false;
    // What tells this game apart from others with its game id: the first answers, which every
    // winning report of the game begins with (JSON text).
    QString opening;
};

// A board report refused before it reached the store; the reason is one of those below.
struct RefusalRecord
{
    QString reason;
    qint64 gameId = -1;
    int keyIndex = -1;
    QString signature;
};

namespace refusalReason {
constexpr const char *badSignature = "bad-signature";
constexpr const char *malformed = "malformed";
constexpr const char *implausible = "implausible";
// Signed content already stored under another game id; decided by the store.
constexpr const char *replay = "replay";
} // namespace refusalReason

// What became of a record handed to the store.
struct StoreResult
{
    bool stored = false;
    // The report was a replay: recorded as refused, not as a report.
    bool replay = false;
    // The claim of a winning report's game.
    QString claim;
};

// The server's records in one SQLite file in WAL mode. Qt Sql wants a connection used only by
// the thread that made it, so one writer thread owns it; callers from any thread hand their
// record over and wait until the transaction that holds it is committed. Records that arrive
// together share one transaction (group commit), which keeps the cost of the durable commit
// from limiting the request rate.
class ReportStore
{
public:
    ReportStore();
    ~ReportStore();
    ReportStore(const ReportStore &) = delete;
    ReportStore &operator=(const ReportStore &) = delete;

    // Opens or creates the file and its tables. On failure returns false with a message.
    bool open(const QString &path, QString *error);
    // Commits pending records, then closes the file.
    void close();

    // All block until the record is committed; `stored` false when it could not be stored.
    bool addAttempt(const AttemptRecord &attempt);
    // Whether a report replays another game's and which claim a winning one gets are decided
    // inside the transaction, by the database's unique keys, so that servers sharing one
    // database agree.
    StoreResult addReport(const ReportRecord &report);
    bool addRefusal(const RefusalRecord &refusal);

private:
    using Record = std::variant<AttemptRecord, ReportRecord, RefusalRecord>;
    struct Pending
    {
        QString receivedAt;
        Record record;
        std::promise<StoreResult> committed;
    };
    struct Statements;

    StoreResult submit(Record record);
    void run(const QString &path, std::promise<QString> opened);
    // One transaction for the records from first to last; false when it was rolled back. The
    // results, one per record, hold only once it returned true.
    static bool commit(QSqlDatabase &db, Statements &statements,
                       std::deque<Pending>::iterator first, std::deque<Pending>::iterator last,
                       std::vector<StoreResult> *results);

    std::thread writer;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Pending> queue;
    bool stopping = false;
    bool running = false;
};

#endif
