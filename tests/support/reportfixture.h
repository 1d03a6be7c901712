#ifndef REPORTFIXTURE_H
#define REPORTFIXTURE_H

#include "eventfile.h"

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

// The three plain texts of a report, as the game writes them.
struct PlainReport
{
    QByteArray board;
    QByteArray answers;
    QByteArray lines;
};
// A well with `filled` squares filled row by row from the bottom.
PlainReport plainReport(const QStringList &answers, int filled, int lines);

// A report as it travels: encrypted members, signature and key index.
struct SealedReport
{
    QString signature;
    int keyIndex = 0;
    QByteArray board;
    QByteArray answers;
    QByteArray lines;
    qint64 gameId = 0;
};
SealedReport seal(const EventFile &event, const PlainReport &plain, int keyIndex, qint64 gameId);

QByteArray reportPath(const SealedReport &report);
QByteArray reportBody(const SealedReport &report);

} // namespace reportfixture

#endif
