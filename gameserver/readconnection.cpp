/*
 * Gives each reader its own SQLite connection to a file that must already exist: the constructor
 * registers a uniquely named Qt connection, open() checks the file before opening it, and the
 * destructor unregisters the connection.
 */
#include "readconnection.h"

#include <QFileInfo>
#include <QSqlError>

#include <atomic>

namespace {

std::atomic<int> nextReaderId{0};

} // namespace

ReadConnection::ReadConnection(const QString &path)
    : path(path), name(QStringLiteral("velmora-reader-%1").arg(nextReaderId++))
{
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
}

ReadConnection::~ReadConnection()
{
    db.close();
    // The handle is released before removeDatabase, which expects no copy of the connection to
    // remain in use.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

bool ReadConnection::open(QString *error)
{
    // Opening would create a missing file, and an empty database reads as no records.
    if (!QFileInfo(path).isFile()) {
        *error = QStringLiteral("the database %1 does not exist").arg(path);
        return false;
    }
    if (!db.open()) {
        *error = QStringLiteral("cannot open the database %1: %2").arg(path, db.lastError().text());
        return false;
    }
    return true;
}
