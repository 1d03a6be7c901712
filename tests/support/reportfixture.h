#ifndef REPORTFIXTURE_H
#define REPORTFIXTURE_H

#include "protocol/reportformat.h"
#include "provisioning/eventfile.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// An event made up for tests, and board reports built the way the game builds them.
namespace reportfixture {

// The event's text; the codes are code(shape, n) for shapes 0 to 6 and n 0 to 19.
QByteArray eventJson(int lineGoal);
EventFile event(int lineGoal);
QString code(int shape, int n);
QString winText();

// The three plain texts of a report, as the game writes them, and the report as it travels.
using protocol::PlainReport;
using protocol::SealedReport;

// A well with `filled` squares: `topRow` of them in the top row from the left, the others row by
// row from the bottom.
PlainReport plainReport(const QStringList &answers, int filled, int lines, int topRow = 0);
SealedReport seal(const EventFile &event, const PlainReport &plain, int keyIndex, qint64 gameId);

// The request's full path and its compact body.
QByteArray reportPath(const SealedReport &report);
QByteArray reportBody(const SealedReport &report);

} // namespace reportfixture

#endif
