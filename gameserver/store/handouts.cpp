#include "gameserver/store/handouts.h"

#include "gameserver/common/timestamp.h"
#include "gameserver/store/sqlstatement.h"
#include "gameserver/store/storedialect.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

namespace handouts {

Outcome mark(QSqlDatabase &db, const QString &claim, const QString &by, HandOut *first,
             QString *error)
{
    QSqlQuery query(db);
    // Acknowledged means committed, as for the server's own records.
    *error = StoreDialect::of(db).prepareWriter(query);
    // One statement decides, so that two consoles, or two servers on one database, marking at
    // once cannot both be first. The time is never empty: QDateTime's text, made on several
    // threads at once, came out null now and then, which left the claim open for a second
    // hand-out.
    if (error->isEmpty()) {
        *error =
            runStatement(query,
                         QStringLiteral("UPDATE claims SET handed_out_at = ?, handed_out_by = ?"
                                        " WHERE code = ? AND handed_out_at IS NULL"),
                         {QString::fromLatin1(isoTimeUtcNow()), by, claim});
    }
    const bool marked = error->isEmpty() && query.numRowsAffected() == 1;
    if (error->isEmpty()) {
        *error = runStatement(
            query, QStringLiteral("SELECT handed_out_at, handed_out_by FROM claims WHERE code = ?"),
            {claim});
    }
    if (!error->isEmpty())
        return Outcome::Failed;
    if (!query.next())
        return Outcome::NoSuchClaim;
    first->at = query.value(0).toString();
    first->by = query.value(1).toString();
    return marked ? Outcome::Marked : Outcome::AlreadyHandedOut;
}

} // namespace handouts
