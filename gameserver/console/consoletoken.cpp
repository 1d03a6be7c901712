/*
 * Gets the organiser's token for the console: load checks the file and either hands off to create,
 * when the file is absent and creation is allowed, or reads and validates what is there. create
 * draws the token and writes it, with a trailing newline, into a newly made file that only its
 * owner may read and write. If that write or the fsync fails, create removes the file again. A
 * token that passes comes back through `token`; every refusal fills `error` and returns false.
 */
#include "gameserver/console/consoletoken.h"

#include "gameserver/common/randomtext.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace consoletoken {

namespace {

// The token travels in a cookie and a URL fragment, so it keeps to letters, digits, - and _.
constexpr int minimumLength = 20;

bool create(const QString &path, QByteArray *token, QString *error)
{
    const QByteArray fresh = randomtext::draw(randomtext::alphanumericAlphabet, length).toLatin1();
    // An empty draw means the generator failed; no file is made, so a later start can try again.
    if (fresh.isEmpty()) {
        *error = QStringLiteral("the system's random generator failed");
        return false;
    }
    // O_EXCL: never write through a file or link that someone put there meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        *error = QStringLiteral("cannot create the token file %1: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const QByteArray line = fresh + '\n';
    const bool written =
        ::write(fd, line.constData(), static_cast<size_t>(line.size())) == line.size() &&
        ::fsync(fd) == 0;
    ::close(fd);
    // A short write or a failed fsync leaves no half-written file behind, so the next start with
    // creation allowed draws afresh rather than refusing an unusable file.
    if (!written) {
        QFile::remove(path);
        *error = QStringLiteral("cannot write the token file %1").arg(path);
        return false;
    }
    *token = fresh;
    return true;
}

bool usable(const QByteArray &token)
{
    if (token.size() < minimumLength)
        return false;
    for (const char c : token) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!plain)
            return false;
    }
    return true;
}

} // namespace

QString defaultPath(const QString &databasePath)
{
    return databasePath + QStringLiteral(".console-token");
}

bool load(const QString &path, bool mayCreate, QByteArray *token, QString *error)
{
    const QFileInfo info(path);
    if (!info.exists() && mayCreate)
        return create(path, token, error);
    struct stat status = {};
    // stat follows a link to its target; a directory or any other non-regular file is reported as
    // missing.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode)) {
        *error = QStringLiteral("the token file %1 does not exist").arg(path);
        return false;
    }
    // Any group or other permission bit refuses the file, e.g. mode 0640 or 0604; 0600 and 0400
    // pass.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *error = QStringLiteral("the token file %1 can be read by others than its owner; "
                                "chmod 600 it")
                     .arg(path);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the token file %1").arg(path);
        return false;
    }
    // At most 1024 bytes are read; trimming drops the newline create wrote, so a token it made
    // reads back unchanged.
    const QByteArray read = file.read(1024).trimmed();
    if (!usable(read)) {
        *error = QStringLiteral("the token file %1 must hold one token of at least %2 letters, "
                                "digits, - or _")
                     .arg(path)
                     .arg(minimumLength);
        return false;
    }
    *token = read;
    return true;
}

} // namespace consoletoken
