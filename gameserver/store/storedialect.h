#ifndef STOREDIALECT_H
#define STOREDIALECT_H

#include "gameserver/store/databaselocation.h"

#include <QString>
#include <QStringList>

class QSqlDatabase;
class QSqlQuery;

// The SQL that differs between SQLite and PostgreSQL, kept in one place; everything else the
// store and the console run is written once for both.
class StoreDialect
{
public:
    explicit StoreDialect(DatabaseLocation::Backend backend) : backend(backend) {}
    // The dialect of a connection's driver.
    static StoreDialect of(const QSqlDatabase &db);

    // Readies a new connection of the store's writer: durable commits, waiting for locks.
    // Returns an error message or an empty text.
    QString prepareWriter(QSqlQuery &query) const;
    // Connection options of a reader, set before it opens.
    QString readerOptions() const;
    // Opens the transaction that checks and migrates the schema; it keeps out every other
    // server doing the same at once.
    QStringList beginMigration() const;
    // The schema version: made ready to read, read (one row, one column; no row is 0) and set.
    QStringList versionSetup() const;
    QString versionQuery() const;
    QStringList setVersion(int version) const;
    // A schema statement with the types of this back end: {id} is the row id, {int64} an
    // integer of 64 bits.
    QString schema(const char *statement) const;
    // Starts a read-only transaction in which every query sees the same moment.
    bool beginSnapshot(QSqlDatabase &db) const;

private:
    DatabaseLocation::Backend backend;
};

#endif
