#ifndef HANDOUTS_H
#define HANDOUTS_H

#include <QString>

class QSqlDatabase;

// The one record the organiser's console writes: that a claim's prize was handed out, when and
// by whom. It is set once; marking a claim again leaves the first hand-out as it was, so that a
// second organiser at another desk sees who already gave the prize.
namespace handouts {

struct HandOut
{
    // ISO 8601 in UTC, as every record's time.
    QString at;
    // The organiser's name as typed, or the address the console was used from.
    QString by;
};

enum class Outcome { Marked, AlreadyHandedOut, NoSuchClaim, Failed };

// Marks the claim on this connection, durably, now. `first` receives the hand-out that counts:
// this one when Marked, the earlier one when AlreadyHandedOut. On Failed, `error` holds the
// database's message.
Outcome mark(QSqlDatabase &db, const QString &claim, const QString &by, HandOut *first,
             QString *error);

} // namespace handouts

#endif
