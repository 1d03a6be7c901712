/*
 * Turns the --database text into either a SQLite file path or the parts of a PostgreSQL URL,
 * refusing a URL that carries a password. Later it turns that location into a Qt Sql connection
 * (QSQLITE or QPSQL), or into a password-free text for messages.
 */
#include "gameserver/store/databaselocation.h"

#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QUrl>
#include <QUrlQuery>

namespace {

// An unreachable host would otherwise hold a request for libpq's default of forever.
constexpr int defaultConnectTimeoutSeconds = 5;
// Used when the URL names no port; the struct's default port is the same value.
constexpr int defaultPostgresPort = 5432;

} // namespace

DatabaseLocation DatabaseLocation::file(const QString &path)
{
    DatabaseLocation location;
    location.path = path;
    return location;
}

// Any text not starting with one of the two schemes is taken as a file path, unchecked here.
bool DatabaseLocation::parse(const QString &text, const QString &passwordFile,
                             DatabaseLocation *out, QString *error)
{
    if (!text.startsWith(QLatin1String("postgresql://")) &&
        !text.startsWith(QLatin1String("postgres://"))) {
        // A password file given with a SQLite path is refused rather than ignored.
        if (!passwordFile.isEmpty()) {
            *error = QStringLiteral("a password file is only for a postgresql:// database");
            return false;
        }
        *out = file(text);
        return true;
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        *error = QStringLiteral("the database URL is not postgresql://USER@HOST[:PORT]/NAME");
        return false;
    }
    const QUrlQuery query(url);
    if (!url.password().isEmpty() || query.hasQueryItem(QStringLiteral("password"))) {
        *error = QStringLiteral("the database URL must not hold the password, which every user "
                                "of the machine could read in the process list: put it in a file "
                                "(--database-password-file) or in PGPASSWORD");
        return false;
    }
    DatabaseLocation location;
    location.backend = Backend::Postgres;
    location.host = url.host();
    location.port = url.port(defaultPostgresPort);
    // mid(1) drops the path's leading slash; a URL without a path gives an empty name.
    location.name = url.path().mid(1);
    location.user = url.userName();
    bool timeoutGiven = false;
    for (const auto &item : query.queryItems(QUrl::FullyDecoded)) {
        // Qt hands the options to libpq joined by spaces, unquoted: a value with a space or a
        // quote would smuggle in another.
        static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_.:/,-]+$"));
        // Both key and value must match: sslmode=require passes, while a value with a space or a
        // quote is refused.
        if (!plain.match(item.first).hasMatch() || !plain.match(item.second).hasMatch()) {
            *error = QStringLiteral("the database URL's option %1 is not usable").arg(item.first);
            return false;
        }
        location.options << item.first + QLatin1Char('=') + item.second;
        timeoutGiven = timeoutGiven || item.first == QLatin1String("connect_timeout");
    }
    // connect_timeout=5 is added only when the URL did not set one, so a URL's own value is kept.
    if (!timeoutGiven)
        location.options << QStringLiteral("connect_timeout=%1").arg(defaultConnectTimeoutSeconds);
    if (!passwordFile.isEmpty()) {
        QFile file(passwordFile);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the password file %1").arg(passwordFile);
            return false;
        }
        // Only the first line is read, with a length cap, and its line ending is removed so that a
        // file saved with CRLF works; spaces stay part of the password.
        location.password = QString::fromUtf8(file.readLine(4096)).remove(QLatin1Char('\n'));
        location.password.remove(QLatin1Char('\r'));
        // A file whose first line is empty is refused.
        if (location.password.isEmpty()) {
            *error = QStringLiteral("the password file %1 is empty").arg(passwordFile);
            return false;
        }
    }
    *out = location;
    return true;
}

QString DatabaseLocation::display() const
{
    if (!isPostgres())
        return path;
    QUrl url;
    url.setScheme(QStringLiteral("postgresql"));
    url.setHost(host);
    url.setPort(port);
    url.setUserName(user);
    url.setPath(QLatin1Char('/') + name);
    return url.toString();
}

QSqlDatabase DatabaseLocation::addConnection(const QString &connectionName) const
{
    if (!isPostgres()) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        db.setDatabaseName(path);
        return db;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName);
    db.setHostName(host);
    db.setPort(port);
    db.setDatabaseName(name);
    db.setUserName(user);
    db.setPassword(password);
    // Qt's PostgreSQL driver takes its connect options separated by semicolons.
    db.setConnectOptions(options.join(QLatin1Char(';')));
    return db;
}
