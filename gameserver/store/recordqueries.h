#ifndef RECORDQUERIES_H
#define RECORDQUERIES_H

#include <QHash>
#include <QPair>
#include <QString>
#include <QVariantList>
#include <QVector>

class QSqlDatabase;

// What the organiser's console reads of the records, each read a named function, so that the
// statements live beside the schema. Every function returns false once a statement failed;
// error() then holds the database's message, and later calls do nothing.
class RecordQueries
{
public:
    struct Totals
    {
        qint64 attempts = 0;
        qint64 knownAttempts = 0;
        qint64 reports = 0;
        qint64 games = 0;
        qint64 wins = 0;
        // Refused reports by reason.
        QHash<QString, qint64> refused;
    };
    struct Winner
    {
        QString claim;
        qint64 gameId = 0;
        QString claimedAt;
        int lines = 0;
        int answers = 0;
        // Null until the prize is handed out.
        QString handedOutAt;
        QString handedOutBy;
    };
    struct Game
    {
        qint64 gameId = 0;
        QString firstReport;
        QString lastReport;
        // -1 where the report came before these were recorded.
        int answers = -1;
        int lines = 0;
        int squares = -1;
        bool won = false;
    };
    // A win refused because another game had won with the same content.
    struct Replay
    {
        QString receivedAt;
        qint64 gameId = 0;
        // -1 where a release before the check kept no record of it.
        qint64 replayOf = -1;
        // That game's claim; empty when unknown.
        QString claim;
    };
    // Reports and new winners in one minute.
    using MinuteCounts = QPair<qint64, qint64>;
    struct Claim
    {
        QString claim;
        qint64 gameId = 0;
        QString claimedAt;
        // The opening answers as JSON text.
        QString opening;
        QString firstWinningReport;
        QString lastWinningReport;
        qint64 winningReports = 0;
        int lines = 0;
        int answers = 0;
        // Null until the prize is handed out.
        QString handedOutAt;
        QString handedOutBy;
    };

    explicit RecordQueries(QSqlDatabase &db) : db(db) {}

    bool totals(Totals *out);
    // The time of the first record of any kind; null when there is none.
    bool startedAt(QString *out);
    // Records of every kind received at or after `since` (ISO 8601).
    bool requestsSince(const QString &since, qint64 *out);
    // Each claim with the first report that earned it, in the order the goal was reached.
    bool winners(QVector<Winner> *out);
    // The games with the latest reports, newest first, each with its latest report.
    bool recentGames(int limit, QVector<Game> *out);
    // The latest replayed wins, newest first.
    bool replays(int limit, QVector<Replay> *out);
    // How often each known code was typed.
    bool foundCodes(QHash<QString, qint64> *out);
    // Reports and new winners per minute from `since` on, by the minute's ISO prefix
    // (yyyy-MM-ddThh:mm).
    bool perMinute(const QString &since, QHash<QString, MinuteCounts> *out);
    // One claim and the reports that earned it; false with an empty error() when no game has it.
    bool claim(const QString &code, Claim *out);

    QString error() const { return failure; }

private:
    bool count(const QString &statement, const QVariantList &values, qint64 *out);

    QSqlDatabase &db;
    QString failure;
};

#endif
