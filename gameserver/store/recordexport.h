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

// Takes the next piece of output; false stops the export (the reader went away).
using Sink = std::function<bool(const QByteArray &chunk)>;

// attempts, reports, winners (each winning game's claim in the order the goal was reached) and
// refusals.
QStringList tableNames();

// CSV holds exactly one table, with a header row; JSON holds one or more, as one object with an
// array of row objects per table. A CSV field a spreadsheet would take for a formula begins with
// an apostrophe. False with a message on a database error, an unknown table
// or a sink that stopped.
bool write(QSqlDatabase &db, Format format, const QStringList &tables, const Sink &sink,
           QString *error);

} // namespace recordexport

#endif
