/*
 * Gives each reading thread its own Qt Sql connection to the records under a unique name, built
 * from a DatabaseLocation with the dialect's reader options. The connection is removed by that
 * name when the object is destroyed.
 */
#include "gameserver/store/readconnection.h"

#include "gameserver/store/storedialect.h"

#include <QFileInfo>
#include <QSqlError>

#include <atomic>

namespace {

// Atomic, so that readers made on different threads at once still get distinct connection names.
std::atomic<int> nextReaderId{0};

} // namespace

ReadConnection::ReadConnection(const DatabaseLocation &location)
    : location(location), name(QStringLiteral("velmora-reader-%1").arg(nextReaderId++))
{
    db = location.addConnection(name);
    const QString options = StoreDialect(location.backend).readerOptions();
    if (!options.isEmpty())
        db.setConnectOptions(options);
}

ReadConnection::~ReadConnection()
{
    db.close();
    // The handle is dropped before removeDatabase, which expects no copy of the connection to
    // remain.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

bool ReadConnection::open(QString *error)
{
    // Opening would create a missing file, and an empty database reads as no records.
    if (!location.isPostgres() && !QFileInfo(location.path).isFile()) {
        *error = QStringLiteral("the database %1 does not exist").arg(location.path);
        return false;
    }
    if (!db.open()) {
        *error = QStringLiteral("cannot open the database %1: %2")
                     .arg(location.display(), db.lastError().text());
        return false;
    }
    return true;
}
