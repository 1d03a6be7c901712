#ifndef DATABASELOCATION_H
#define DATABASELOCATION_H

#include <QString>
#include <QStringList>

class QSqlDatabase;

// Where the records are: a SQLite file, or a PostgreSQL database that several servers share.
struct DatabaseLocation
{
    enum class Backend { Sqlite, Postgres };

    Backend backend = Backend::Sqlite;
    // The SQLite file.
    QString path;
    // The PostgreSQL server, database and role; options are libpq's connection keywords.
    QString host;
    int port = 5432;
    QString name;
    QString user;
    QString password;
    QStringList options;

    static DatabaseLocation file(const QString &path);
    // A postgresql:// (or postgres://) URL, or else a file path. The URL must hold no password:
    // a command line is visible to every user of the machine. It comes from passwordFile when
    // that is named, otherwise libpq looks in PGPASSWORD and ~/.pgpass.
    static bool parse(const QString &text, const QString &passwordFile, DatabaseLocation *out,
                      QString *error);

    bool isPostgres() const { return backend == Backend::Postgres; }
    // For messages and logs; never holds the password.
    QString display() const;
    // A connection of this name, set up but not open.
    QSqlDatabase addConnection(const QString &connectionName) const;
};

#endif
