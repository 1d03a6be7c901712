#ifndef RECORDEXPORT_H
#define RECORDEXPORT_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class QSqlDatabase;

// The records as CSV or JSON, written row by row to a sink, so that no export holds a whole
// table in memory.
namespace recordexport {

enum class Format { Csv, Json };

struct Options
{
    // CSV begins with UTF-8's byte-order mark, by which spreadsheets know the encoding.
    bool byteOrderMark = true;
    // The reports' board and answers, as compact JSON.
    bool texts = true;
};

// Takes the next piece of output; false stops the export (the reader went away).
using Sink = std::function<bool(const QByteArray &chunk)>;

// attempts, reports, winners (each winning game's claim in the order the goal was reached) and
// refusals.
QStringList tableNames();

// CSV holds exactly one table, with a header row; JSON holds one or more, as one object with an
// array of row objects per table. Times are ISO 8601 in UTC. In CSV the board and answers are
// one line of JSON each, and a field a spreadsheet would take for a formula begins with an
// apostrophe; in JSON they are JSON values. False with a message on a database error, an
// unknown table or a sink that stopped.
bool write(QSqlDatabase &db, Format format, const QStringList &tables, const Options &options,
           const Sink &sink, QString *error);

} // namespace recordexport

#endif
