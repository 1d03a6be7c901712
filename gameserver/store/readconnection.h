#ifndef READCONNECTION_H
#define READCONNECTION_H

#include "gameserver/store/databaselocation.h"

#include <QSqlDatabase>
#include <QString>

// A connection of the calling thread to the records, for reading beside the store's writer
// (WAL, or PostgreSQL's snapshots, let readers and the writer work at once). Qt Sql ties a
// connection to its thread, so each reader makes its own and removes it when done.
class ReadConnection
{
public:
    explicit ReadConnection(const DatabaseLocation &location);
    explicit ReadConnection(const QString &path) : ReadConnection(DatabaseLocation::file(path)) {}
    ~ReadConnection();
    ReadConnection(const ReadConnection &) = delete;
    ReadConnection &operator=(const ReadConnection &) = delete;

    // False with a message when the file is missing or the database cannot be opened.
    bool open(QString *error);
    QSqlDatabase &database() { return db; }

private:
    DatabaseLocation location;
    QString name;
    QSqlDatabase db;
};

#endif
