#ifndef REPORTSTORE_H
#define REPORTSTORE_H

#include "gameserver/store/databaselocation.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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
    // For a replay: the game that won with the content first.
    qint64 replayOf = -1;
};

namespace refusalReason {
constexpr const char *badSignature = "bad-signature";
constexpr const char *malformed = "malformed";
constexpr const char *implausible = "implausible";
// A win whose signed content already won for another game id; decided by the store.
constexpr const char *replay = "replay";
} // namespace refusalReason

// What became of a record handed to the store.
struct StoreResult
{
    bool stored = false;
    // The database could not be reached: nothing was acknowledged, and asking again later may
    // work.
    bool unavailable = false;
    // The report was a replayed win: recorded as refused, not as a report.
    bool replay = false;
    // The claim of a winning report's game.
    QString claim;

    explicit operator bool() const { return stored; }
};

// The server's records, in one SQLite file in WAL mode or in a PostgreSQL database that several
// servers share. Qt Sql wants a connection used only by the thread that made it, so one writer
// thread owns it; callers from any thread hand their record over and wait until the transaction
// that holds it is committed. Records that arrive together share one transaction (group
// commit), which keeps the cost of the durable commit from limiting the request rate. When the
// connection is lost the writer connects again by itself; meanwhile records are refused as
// unavailable. An idle writer asks the database every second whether it still answers, so that
// a lost database shows before a record needs it.
class ReportStore
{
public:
    using Clock = std::chrono::steady_clock;
    // Told of every group commit, on the writer's thread: how long it took and how many
    // records it held.
    using CommitObserver = std::function<void(Clock::duration took, int records)>;

    // How long a refused client had better wait; the writer tries to connect again as often.
    static constexpr int retryAfterSeconds = 1;
    // How often an idle writer asks whether the database still answers.
    static constexpr std::chrono::seconds probeInterval{1};
    // A commit or question that has waited this long for the database counts as out of reach.
    static constexpr std::chrono::seconds answerBound{3};

    ReportStore();
    ~ReportStore();
    ReportStore(const ReportStore &) = delete;
    ReportStore &operator=(const ReportStore &) = delete;

    // Opens or creates the database and its tables, bringing an older layout up to date. On
    // failure returns false with a message.
    bool open(const DatabaseLocation &location, QString *error);
    bool open(const QString &path, QString *error)
    {
        return open(DatabaseLocation::file(path), error);
    }
    // Commits pending records, then closes the file.
    void close();

    // Before open().
    void observeCommits(CommitObserver observer);
    // Open, and the database answered lately: the last commit or question worked and none has
    // been waiting for longer than answerBound.
    bool isReachable() const;

    // All block until the record is committed; `stored` false when it could not be stored.
    StoreResult addAttempt(const AttemptRecord &attempt);
    // Whether a winning report replays another game's win and which claim it gets are decided
    // inside the transaction, by the database's unique keys, so that servers sharing one
    // database agree.
    StoreResult addReport(const ReportRecord &report);
    StoreResult addRefusal(const RefusalRecord &refusal);

    // The same without waiting: `done` is called once with the result, on the writer's thread
    // once the transaction that holds the record ended, or at once on the caller's when the
    // store turns the record away. The writer waits for it, so it should be short.
    using Done = std::function<void(const StoreResult &result)>;
    void addAttempt(const AttemptRecord &attempt, Done done);
    void addReport(const ReportRecord &report, Done done);
    void addRefusal(const RefusalRecord &refusal, Done done);

private:
    using Record = std::variant<AttemptRecord, ReportRecord, RefusalRecord>;
    struct Pending
    {
        // As the records hold it: ISO 8601 in UTC, ASCII.
        QByteArray receivedAt;
        Record record;
        Done committed;
    };
    using Batch = std::deque<Pending>;
    struct Statements;
    struct Connection;

    void submit(Record record, Done done);
    StoreResult wait(Record record);
    void run(const DatabaseLocation &location, std::promise<QString> opened);
    // Commits what callers hand over until the store closes, connecting again when the
    // connection is lost.
    void serve(Connection &connection, const DatabaseLocation &location);
    // Refuses the records as unavailable.
    static void turnAway(Batch::iterator first, Batch::iterator last);
    // One transaction for the records from first to last; false when it was rolled back. The
    // results, one per record, hold only once it returned true.
    static bool commit(QSqlDatabase &db, Statements &statements, Batch::iterator first,
                       Batch::iterator last, std::vector<StoreResult> *results);

    std::thread writer;
    CommitObserver commitObserver;
    // Since when the writer waits for the database, as Clock's count; 0 while it does not.
    std::atomic<Clock::rep> waitingSince{0};
    mutable std::mutex mutex;
    std::condition_variable wake;
    Batch queue;
    bool stopping = false;
    bool running = false;
    // The writer's connection works; while it does not, records are turned away at once.
    bool reachable = false;
};

#endif
