#ifndef TESTDATABASE_H
#define TESTDATABASE_H

#include "gameserver/store/databaselocation.h"

#include <QString>

// Databases for tests on either back end: SQLite files in a folder of the test's, or databases
// of the throw-away PostgreSQL cluster that the CTest fixture starts (scripts/postgres-cluster).
namespace testdatabase {

constexpr const char *sqlite = "sqlite";
constexpr const char *postgresql = "postgresql";

// The cluster's folder, as the fixture made it.
QString clusterDir();
// The cluster's password file and the URL of one of its databases.
QString passwordFile(const QString &cluster = clusterDir());
QString url(const QString &name, const QString &cluster = clusterDir());

// An empty database of that name on the back end: a file in `folder`, or a PostgreSQL database
// dropped and made anew.
bool fresh(const QString &backend, const QString &name, const QString &folder,
           DatabaseLocation *out, QString *error);

// The first column of the statement's first row as a number, through a connection of its own;
// -1 when the database cannot be read.
qint64 count(const DatabaseLocation &location, const QString &statement);

// Runs scripts/postgres-cluster with these arguments; false with its output when it failed.
bool cluster(const QStringList &arguments, QString *error);

} // namespace testdatabase

#endif
