/*
 * Gives tests an empty database on either back end and reads numbers back from one. For SQLite it
 * deletes any old file and points at its path. For PostgreSQL it connects to the fixture cluster's
 * postgres database as admin, drops the named database if present, creates it, and returns a
 * location for it. The cluster's port and password come from files in the cluster's folder.
 */
#include "tests/gameserver/testdatabase.h"
#include "gameserver/store/readconnection.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace testdatabase {

QString clusterDir()
{
    return QStringLiteral(VELMORA_PG_CLUSTER);
}

QString passwordFile(const QString &cluster)
{
    return cluster + QStringLiteral("/password");
}

QString url(const QString &name, const QString &cluster)
{
    QFile file(cluster + QStringLiteral("/port"));
    // An unreadable port file gives port 0 in the URL, so the failure shows when a connection is
    // opened, not here.
    const QByteArray port = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : "0";
    return QStringLiteral("postgresql://velmora@127.0.0.1:%1/%2")
        .arg(QString::fromLatin1(port), name);
}

bool fresh(const QString &backend, const QString &name, const QString &folder,
           DatabaseLocation *out, QString *error)
{
    if (backend == QLatin1String(sqlite)) {
        const QString path = QDir(folder).filePath(name + QStringLiteral(".db"));
        // The result is ignored: a missing file leaves nothing to remove, so a first run and a
        // rerun both start empty.
        QFile::remove(path);
        *out = DatabaseLocation::file(path);
        return true;
    }
    DatabaseLocation admin;
    if (!DatabaseLocation::parse(url(QStringLiteral("postgres")), passwordFile(), &admin, error))
        return false;
    const QString connection = QStringLiteral("testdatabase-admin");
    bool made = false;
    {
        QSqlDatabase db = admin.addConnection(connection);
        if (!db.open()) {
            *error = QStringLiteral("the test cluster (is the postgres fixture running?): ") +
                     db.lastError().text();
        } else {
            // Dropped only when there, as IF EXISTS would print a notice.
            QSqlQuery query(db);
            // The name is pasted into the SQL text, so it must be a plain identifier.
            made = query.exec(
                QStringLiteral("SELECT 1 FROM pg_database WHERE datname = '%1'").arg(name));
            if (made && query.next())
                made = query.exec(QStringLiteral("DROP DATABASE %1 WITH (FORCE)").arg(name));
            // Any failed step leaves made false, so CREATE runs only after the check and any drop
            // succeeded.
            made = made && query.exec(QStringLiteral("CREATE DATABASE %1").arg(name));
            if (!made)
                *error = query.lastError().text();
        }
    }
    // Runs after the block has destroyed db and query, as removing a connection still in use makes
    // Qt warn.
    QSqlDatabase::removeDatabase(connection);
    return made && DatabaseLocation::parse(url(name), passwordFile(), out, error);
}

bool cluster(const QStringList &arguments, QString *error)
{
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral(VELMORA_SOURCE_DIR "/scripts/postgres-cluster"), arguments);
    // A timeout, a crash or a nonzero exit each return the script's merged output as the error.
    if (!script.waitForFinished(120000) || script.exitStatus() != QProcess::NormalExit ||
        script.exitCode() != 0) {
        *error =
            QStringLiteral("postgres-cluster %1: %2")
                .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(script.readAll()));
        return false;
    }
    return true;
}

qint64 count(const DatabaseLocation &location, const QString &statement)
{
    ReadConnection connection(location);
    QString error;
    if (!connection.open(&error))
        return -1;
    QSqlQuery query(statement, connection.database());
    // A statement that yields no row also gives -1.
    return query.next() ? query.value(0).toLongLong() : -1;
}

} // namespace testdatabase
