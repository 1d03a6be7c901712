/*
 * Reads what the console shows of the stored records, each RecordQueries method running one or
 * more statements on the shared connection and filling the caller's structure. Every statement
 * goes through run(), which records the first database message in the member failure. Since
 * nothing here clears that message, one failed statement makes this and every later call return
 * false without touching the database.
 */
#include "gameserver/store/recordqueries.h"

#include "gameserver/store/sqlstatement.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

namespace {

// Runs a statement unless an earlier one failed; false and the message on failure.
bool run(QSqlQuery &query, const QString &statement, const QVariantList &values, QString *failure)
{
    // A failure left by an earlier call stops this one as well and keeps the first message.
    if (!failure->isEmpty())
        return false;
    *failure = runStatement(query, statement, values);
    // runStatement answers with an empty text on success, so an empty failure means the statement
    // ran.
    return failure->isEmpty();
}

} // namespace

bool RecordQueries::count(const QString &statement, const QVariantList &values, qint64 *out)
{
    QSqlQuery query(db);
    if (!run(query, statement, values, &failure))
        return false;
    *out = query.next() ? query.value(0).toLongLong() : 0;
    return true;
}

bool RecordQueries::totals(Totals *out)
{
    // The results of these five counts are not checked one by one. After a failing count, the
    // later counts skip their statements, and the refusal query's run() below returns false, so
    // totals still reports the failure.
    count(QStringLiteral("SELECT COUNT(*) FROM attempts"), {}, &out->attempts);
    count(QStringLiteral("SELECT COUNT(*) FROM attempts WHERE known = 1"), {}, &out->knownAttempts);
    count(QStringLiteral("SELECT COUNT(*) FROM reports"), {}, &out->reports);
    count(QStringLiteral("SELECT COUNT(DISTINCT game_id) FROM reports"), {}, &out->games);
    count(QStringLiteral("SELECT COUNT(*) FROM claims"), {}, &out->wins);
    QSqlQuery query(db);
    if (!run(query, QStringLiteral("SELECT reason, COUNT(*) FROM refusals GROUP BY reason"), {},
             &failure))
        return false;
    // GROUP BY gives each reason one row, so each key is inserted once.
    while (query.next())
        out->refused.insert(query.value(0).toString(), query.value(1).toLongLong());
    return true;
}

bool RecordQueries::startedAt(QString *out)
{
    QSqlQuery query(db);
    // MIN over an empty table is NULL, and the outer MIN skips NULLs. The result is therefore NULL
    // only when all three tables are empty, which becomes a null QString below.
    if (!run(query,
             QStringLiteral("SELECT MIN(t) FROM (SELECT MIN(received_at) AS t FROM attempts"
                            " UNION ALL SELECT MIN(received_at) FROM reports"
                            " UNION ALL SELECT MIN(received_at) FROM refusals) AS firsts"),
             {}, &failure))
        return false;
    *out = query.next() && !query.isNull(0) ? query.value(0).toString() : QString();
    return true;
}

bool RecordQueries::requestsSince(const QString &since, qint64 *out)
{
    // `since` is bound three times, once for each subquery's placeholder. The received_at texts
    // are compared with it as text.
    return count(QStringLiteral("SELECT (SELECT COUNT(*) FROM attempts WHERE received_at >= ?)"
                                " + (SELECT COUNT(*) FROM reports WHERE received_at >= ?)"
                                " + (SELECT COUNT(*) FROM refusals WHERE received_at >= ?)"),
                 {since, since, since}, out);
}

bool RecordQueries::winners(QVector<Winner> *out)
{
    QSqlQuery query(db);
    // The LEFT JOIN picks the claim's report with the lowest id. A claim with no report carrying
    // its code still appears, and its lines and answers read 0 through toInt.
    if (!run(query,
             QStringLiteral("SELECT c.code, c.game_id, c.claimed_at, r.removed_lines,"
                            " r.answer_count, c.handed_out_at, c.handed_out_by"
                            " FROM claims c LEFT JOIN reports r"
                            " ON r.id = (SELECT MIN(id) FROM reports WHERE claim = c.code)"
                            " ORDER BY c.id"),
             {}, &failure))
        return false;
    while (query.next()) {
        out->append({query.value(0).toString(), query.value(1).toLongLong(),
                     query.value(2).toString(), query.value(3).toInt(), query.value(4).toInt(),
                     query.value(5).toString(), query.value(6).toString()});
    }
    return true;
}

bool RecordQueries::recentGames(int limit, QVector<Game> *out)
{
    QSqlQuery query(db);
    // The limit goes into the text through arg() as a number. In the inner query, last_id is each
    // game's newest report, which the join reads for the counts. won is a MAX, so a game that ever
    // won shows as won. Ordering by last_id puts the game with the newest report first.
    if (!run(query,
             QStringLiteral("SELECT g.game_id, g.first_at, g.last_at, r.answer_count,"
                            " r.removed_lines, r.squares, g.won FROM"
                            " (SELECT game_id, MIN(received_at) AS first_at,"
                            " MAX(received_at) AS last_at, MAX(id) AS last_id,"
                            " MAX(won) AS won FROM reports GROUP BY game_id) AS g"
                            " JOIN reports r ON r.id = g.last_id"
                            " ORDER BY g.last_id DESC LIMIT %1")
                 .arg(limit),
             {}, &failure))
        return false;
    while (query.next()) {
        Game game;
        game.gameId = query.value(0).toLongLong();
        game.firstReport = query.value(1).toString();
        game.lastReport = query.value(2).toString();
        // answer_count and squares are NULL in reports stored before those columns existed, and
        // both read -1 here. removed_lines is NOT NULL and needs no such case.
        game.answers = query.value(3).isNull() ? -1 : query.value(3).toInt();
        game.lines = query.value(4).toInt();
        game.squares = query.value(5).isNull() ? -1 : query.value(5).toInt();
        game.won = query.value(6).toInt() != 0;
        out->append(game);
    }
    return true;
}

bool RecordQueries::replays(int limit, QVector<Replay> *out)
{
    QSqlQuery query(db);
    // replay_of is NULL for refusals that had no owner to copy when the column was added, and
    // reads -1. A signature missing from won_contents leaves claim empty.
    if (!run(query,
             QStringLiteral("SELECT f.received_at, f.game_id, f.replay_of, w.claim FROM refusals f"
                            " LEFT JOIN won_contents w ON w.signature = f.signature"
                            " WHERE f.reason = 'replay' ORDER BY f.id DESC LIMIT %1")
                 .arg(limit),
             {}, &failure))
        return false;
    while (query.next()) {
        out->append({query.value(0).toString(), query.value(1).toLongLong(),
                     query.value(2).isNull() ? -1 : query.value(2).toLongLong(),
                     query.value(3).toString()});
    }
    return true;
}

bool RecordQueries::foundCodes(QHash<QString, qint64> *out)
{
    QSqlQuery query(db);
    if (!run(query,
             QStringLiteral("SELECT code, COUNT(*) FROM attempts WHERE known = 1 GROUP BY code"),
             {}, &failure))
        return false;
    while (query.next())
        out->insert(query.value(0).toString(), query.value(1).toLongLong());
    return true;
}

bool RecordQueries::perMinute(const QString &since, QHash<QString, MinuteCounts> *out)
{
    QSqlQuery reports(db);
    // The key is the first 16 characters of the time, so a report at 12:34:56 falls into the key
    // ending in 12:34.
    if (!run(reports,
             QStringLiteral("SELECT substr(received_at, 1, 16) AS minute, COUNT(*) FROM reports"
                            " WHERE received_at >= ? GROUP BY minute"),
             {since}, &failure))
        return false;
    while (reports.next())
        (*out)[reports.value(0).toString()].first = reports.value(1).toLongLong();
    QSqlQuery wins(db);
    if (!run(wins,
             QStringLiteral("SELECT substr(claimed_at, 1, 16) AS minute, COUNT(*) FROM claims"
                            " WHERE claimed_at >= ? GROUP BY minute"),
             {since}, &failure))
        return false;
    while (wins.next())
        (*out)[wins.value(0).toString()].second = wins.value(1).toLongLong();
    return true;
}

bool RecordQueries::claim(const QString &code, Claim *out)
{
    QSqlQuery query(db);
    // COUNT(r.id) is 0 when no report carries the code, and then the MIN and MAX times are NULL.
    if (!run(query,
             QStringLiteral("SELECT c.code, c.game_id, c.claimed_at, c.opening,"
                            " MIN(r.received_at), MAX(r.received_at), COUNT(r.id),"
                            " MAX(r.removed_lines), MAX(r.answer_count), c.handed_out_at,"
                            " c.handed_out_by FROM claims c"
                            " LEFT JOIN reports r ON r.claim = c.code WHERE c.code = ?"
                            " GROUP BY c.code, c.game_id, c.claimed_at, c.opening,"
                            " c.handed_out_at, c.handed_out_by"),
             {code}, &failure))
        return false;
    // No row leaves failure empty. This tells an unknown code apart from a database error, as
    // error() stays empty.
    if (!query.next())
        return false;
    out->claim = query.value(0).toString();
    out->gameId = query.value(1).toLongLong();
    out->claimedAt = query.value(2).toString();
    out->opening = query.value(3).toString();
    out->firstWinningReport = query.value(4).toString();
    out->lastWinningReport = query.value(5).toString();
    out->winningReports = query.value(6).toLongLong();
    out->lines = query.value(7).toInt();
    out->answers = query.value(8).toInt();
    out->handedOutAt = query.value(9).toString();
    out->handedOutBy = query.value(10).toString();
    return true;
}
