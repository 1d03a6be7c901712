#include "gameserver/store/sqlitebackup.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sqlitebackup {

namespace {

// 1 MiB at the usual page size: fine steps for the progress, few calls.
constexpr int pagesPerStep = 256;
constexpr int busyMilliseconds = 5000;

// Closes its connection however the copy ends.
struct Connection
{
    sqlite3 *db = nullptr;
    ~Connection() { sqlite3_close(db); }
    QString error() const { return QString::fromUtf8(sqlite3_errmsg(db)); }
};

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString cannotWrite(const QString &target, const QString &why)
{
    return QStringLiteral("cannot write %1: %2").arg(target, why);
}

// The database's message, or an empty text when the statement ran.
QString exec(sqlite3 *db, const char *statement)
{
    char *message = nullptr;
    if (sqlite3_exec(db, statement, nullptr, nullptr, &message) == SQLITE_OK)
        return QString();
    const QString text = QString::fromUtf8(message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return text;
}

bool syncPath(const QByteArray &path, int flags)
{
    const int fd = ::open(path.constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// Copies `source` into the empty database file `file`, on its way to `target`; the message on
// failure, else empty.
QString copyInto(const QString &source, const QByteArray &file, const QString &target,
                 const Progress &progress)
{
    Connection from;
    if (sqlite3_open_v2(QFile::encodeName(source).constData(), &from.db, SQLITE_OPEN_READONLY,
                        nullptr) != SQLITE_OK)
        return QStringLiteral("cannot open the database %1: %2").arg(source, from.error());
    sqlite3_busy_timeout(from.db, busyMilliseconds);
    // One read transaction over every step: all pages come from one moment, and the server's
    // commits meanwhile (in WAL mode) neither wait for the copy nor make it start again.
    QString error = exec(from.db, "BEGIN");
    if (error.isEmpty())
        error = exec(from.db, "SELECT COUNT(*) FROM sqlite_master");
    if (!error.isEmpty())
        return QStringLiteral("cannot read the database %1: %2").arg(source, error);

    Connection to;
    if (sqlite3_open_v2(file.constData(), &to.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return cannotWrite(target, to.error());
    sqlite3_backup *backup = sqlite3_backup_init(to.db, "main", from.db, "main");
    if (!backup)
        return cannotWrite(target, to.error());
    int stepped = SQLITE_OK;
    while (stepped == SQLITE_OK) {
        stepped = sqlite3_backup_step(backup, pagesPerStep);
        const int total = sqlite3_backup_pagecount(backup);
        if (progress && (stepped == SQLITE_OK || stepped == SQLITE_DONE))
            progress(total - sqlite3_backup_remaining(backup), total);
    }
    // Busy cannot happen while the read transaction holds the source; any error ends the copy.
    if (sqlite3_backup_finish(backup) != SQLITE_OK || stepped != SQLITE_DONE)
        return QStringLiteral("cannot copy %1 to %2: %3").arg(source, target, to.error());
    exec(from.db, "COMMIT");
    // The copy took the source's journal mode; as a file of its own it needs no -wal beside it,
    // and it opens even where nothing may be written.
    error = exec(to.db, "PRAGMA journal_mode=DELETE");
    if (!error.isEmpty())
        return cannotWrite(target, error);
    if (sqlite3_close(to.db) != SQLITE_OK)
        return cannotWrite(target, to.error());
    to.db = nullptr;
    return syncPath(file, O_RDONLY) ? QString() : cannotWrite(target, systemError());
}

} // namespace

bool copy(const QString &source, const QString &target, bool overwrite, const Progress &progress,
          QString *error)
{
    const QFileInfo sourceInfo(source);
    const QFileInfo targetInfo(target);
    if (!sourceInfo.isFile()) {
        *error = QStringLiteral("the database %1 does not exist").arg(source);
        return false;
    }
    if (targetInfo.exists() && (!overwrite || !targetInfo.isFile())) {
        *error = QStringLiteral("%1 exists already").arg(target);
        return false;
    }
    if (targetInfo.exists() && targetInfo.canonicalFilePath() == sourceInfo.canonicalFilePath()) {
        *error = QStringLiteral("the backup cannot replace the database itself");
        return false;
    }
    const QByteArray targetName = QFile::encodeName(target);
    QByteArray partial = targetName + ".partial-XXXXXX";
    const int fd = ::mkstemp(partial.data());
    if (fd < 0) {
        *error = cannotWrite(target, systemError());
        return false;
    }
    // The records are the players' and the organiser's alone.
    QString failure =
        ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? QString() : cannotWrite(target, systemError());
    ::close(fd);
    if (failure.isEmpty())
        failure = copyInto(source, partial, target, progress);
    if (failure.isEmpty()) {
        // link() refuses a target that appeared meanwhile, where rename() would replace it.
        const bool placed = overwrite ? ::rename(partial.constData(), targetName.constData()) == 0
                                      : ::link(partial.constData(), targetName.constData()) == 0;
        if (!placed) {
            failure = errno == EEXIST ? QStringLiteral("%1 exists already").arg(target)
                                      : cannotWrite(target, systemError());
        }
    }
    if (failure.isEmpty() &&
        !syncPath(QFile::encodeName(targetInfo.absolutePath()), O_RDONLY | O_DIRECTORY))
        failure = cannotWrite(target, systemError());
    // After a rename the partial name is gone already.
    ::unlink(partial.constData());
    ::unlink((partial + "-journal").constData());
    *error = failure;
    return failure.isEmpty();
}

} // namespace sqlitebackup
