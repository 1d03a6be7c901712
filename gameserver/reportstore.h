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
    int removedLines = 0;
    bool won = false;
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

    // Both block until the record is committed; false when it could not be stored.
    bool addAttempt(const AttemptRecord &attempt);
    bool addReport(const ReportRecord &report);

private:
    struct Pending
    {
        QString receivedAt;
        std::variant<AttemptRecord, ReportRecord> record;
        std::promise<bool> committed;
    };

    bool submit(std::variant<AttemptRecord, ReportRecord> record);
    void run(const QString &path, std::promise<QString> opened);
    // One transaction for the records from first to last; false when it was rolled back.
    static bool commit(QSqlDatabase &db, QSqlQuery &addAttempt, QSqlQuery &addReport,
                       std::deque<Pending>::iterator first, std::deque<Pending>::iterator last);

    std::thread writer;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Pending> queue;
    bool stopping = false;
    bool running = false;
};

#endif
