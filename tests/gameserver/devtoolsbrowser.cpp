/*
 * Runs a browser as a child process and talks to it over two pipes that the child holds on
 * descriptors 3 and 4. Each command is a JSON text ended by a NUL byte, and messages come back the
 * same way. start spawns the child and keeps the parent's pipe ends in commands and replies. open
 * then creates a tab and stores its session id, which evaluate and waitFor pass to every call.
 * call numbers each command from lastId, buffers incoming bytes in received and drops messages
 * with another id, so calls must run one at a time. The destructor asks the browser to close,
 * reaps it and closes both pipes.
 */
#include "tests/gameserver/devtoolsbrowser.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// This limit applies to each single reply in call, apart from waitFor's own deadline.
constexpr int replyTimeoutMs = 30000;

// Above 4, so that placing the pipe's ends on 3 and 4 in the child never overwrites the other.
int movedHigh(int fd)
{
    // Takes the lowest free descriptor at or above 10, marked close-on-exec, and closes the
    // original; gives -1 if fcntl fails.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return moved;
}

// Follows script truthiness for JSON values: null, undefined, false, 0 and the empty string are
// false, and any array or object, even an empty one, is true.
bool truthy(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double:
        return value.toDouble() != 0;
    case QJsonValue::String:
        return !value.toString().isEmpty();
    case QJsonValue::Array:
    case QJsonValue::Object:
        return true;
    default:
        return false;
    }
}

} // namespace

DevToolsBrowser::~DevToolsBrowser()
{
    if (pid > 0) {
        QString ignored;
        // The reply is not needed; the close request only gives the browser a chance to exit by
        // itself before the wait.
        call(QStringLiteral("Browser.close"), {}, QString(), &ignored);
        const QDeadlineTimer deadline(10000);
        int status = 0;
        // Polls every 50 ms for up to ten seconds, then kills the child and reaps it so it does
        // not linger.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (deadline.hasExpired()) {
                ::kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            QThread::msleep(50);
        }
    }
    // The pipes are closed only after the wait, so the close command could still be written and
    // its reply read.
    for (const int fd : {commands, replies})
        if (fd >= 0)
            ::close(fd);
}

bool DevToolsBrowser::start(const QString &program, const QStringList &arguments,
                            const QString &home, QString *error)
{
    // A browser that died would otherwise end the test on its next command.
    std::signal(SIGPIPE, SIG_IGN);
    int toBrowser[2];
    int fromBrowser[2];
    // Both pipes are close-on-exec so the child does not inherit the parent's ends; the dup2
    // actions below give the child copies on 3 and 4 without that flag.
    if (pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    for (int *fd : {&toBrowser[0], &toBrowser[1], &fromBrowser[0], &fromBrowser[1]})
        *fd = movedHigh(*fd);

    // texts owns the bytes that argv points into, so it has to outlive posix_spawn.
    std::vector<QByteArray> texts{QFile::encodeName(program)};
    for (const QString &argument : arguments + QStringList{"--remote-debugging-pipe"})
        texts.push_back(argument.toLocal8Bit());
    std::vector<QByteArray> environment;
    // Copies the environment without any HOME entry and then appends the given one, so the child
    // sees exactly one HOME.
    for (char **entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "HOME=", 5) != 0)
            environment.emplace_back(*entry);
    environment.push_back("HOME=" + QFile::encodeName(home));
    std::vector<char *> argv;
    for (QByteArray &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (QByteArray &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets the read end of the command pipe on 3 and the write end of the reply pipe on
    // 4, the descriptors the pipe mode uses.
    posix_spawn_file_actions_adddup2(&actions, toBrowser[0], 3);
    posix_spawn_file_actions_adddup2(&actions, fromBrowser[1], 4);
    // Its log would bury the test's.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns an error number instead of setting errno, hence strerror(spawned) below.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    // The parent keeps the command write end and the reply read end even when the spawn failed, so
    // the destructor still closes them.
    commands = toBrowser[1];
    replies = fromBrowser[0];
    if (spawned != 0) {
        // Resetting pid makes the destructor skip both the close request and the wait.
        pid = -1;
        *error = QStringLiteral("cannot start %1: %2")
                     .arg(program, QString::fromLocal8Bit(std::strerror(spawned)));
        return false;
    }
    return true;
}

bool DevToolsBrowser::open(const QString &url, QString *error)
{
    // The tab is created over the browser-level connection with no session, then attached with
    // flatten so later commands travel on the same pipe, tagged with the session id.
    const QJsonObject target =
        call(QStringLiteral("Target.createTarget"), {{"url", url}}, QString(), error);
    if (!error->isEmpty())
        return false;
    const QJsonObject attached =
        call(QStringLiteral("Target.attachToTarget"),
             {{"targetId", target.value("targetId")}, {"flatten", true}}, QString(), error);
    // An empty session id counts as failure even when no message was set.
    session = attached.value("sessionId").toString();
    return error->isEmpty() && !session.isEmpty();
}

QJsonValue DevToolsBrowser::evaluate(const QString &expression, QString *error)
{
    // returnByValue asks for the result as JSON instead of a remote handle, and awaitPromise waits
    // for a promise to settle.
    const QJsonObject result =
        call(QStringLiteral("Runtime.evaluate"),
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session,
             error);
    if (!error->isEmpty())
        return QJsonValue(QJsonValue::Undefined);
    if (result.contains("exceptionDetails")) {
        const QJsonObject details = result.value("exceptionDetails").toObject();
        *error = details.value("exception").toObject().value("description").toString();
        if (error->isEmpty())
            *error = details.value("text").toString();
        return QJsonValue(QJsonValue::Undefined);
    }
    const QJsonObject value = result.value("result").toObject();
    // A result without a value field, such as an undefined one, comes back as undefined.
    return value.contains("value") ? value.value("value") : QJsonValue(QJsonValue::Undefined);
}

QJsonValue DevToolsBrowser::waitFor(const QString &expression, int timeoutMs, QString *error)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // The error is cleared on each attempt, so a script that throws early counts only as not
        // done yet.
        error->clear();
        const QJsonValue value = evaluate(expression, error);
        if (error->isEmpty() && truthy(value))
            return value;
        if (deadline.hasExpired()) {
            *error = QStringLiteral("waited in vain for %1 (%2)")
                         .arg(expression, error->isEmpty() ? QStringLiteral("false") : *error);
            return QJsonValue(QJsonValue::Undefined);
        }
        QThread::msleep(100);
    }
}

QJsonObject DevToolsBrowser::call(const QString &method, const QJsonObject &params,
                                  const QString &toSession, QString *error)
{
    error->clear();
    // Ids count up from 1, so each reply can be matched to the command that asked for it.
    const int id = ++lastId;
    QJsonObject command{{"id", id}, {"method", method}, {"params", params}};
    if (!toSession.isEmpty())
        command.insert("sessionId", toSession);
    const QByteArray bytes = QJsonDocument(command).toJson(QJsonDocument::Compact) + '\0';
    // Writes may be partial, so it loops until every byte is out; with SIGPIPE ignored, a failed
    // write means the browser closed its end.
    for (qsizetype written = 0; written < bytes.size();) {
        const ssize_t step = ::write(commands, bytes.constData() + written,
                                     static_cast<size_t>(bytes.size() - written));
        if (step <= 0) {
            *error = QStringLiteral("the browser is gone");
            return QJsonObject();
        }
        written += step;
    }
    const QDeadlineTimer deadline(replyTimeoutMs);
    for (;;) {
        // Events and replies to other commands come in between; they are skipped.
        int end = 0;
        // Takes complete messages from the buffer and leaves a partial one in received for the
        // next read. Text that does not parse becomes an empty object whose id is 0, which never
        // matches and is skipped.
        while ((end = received.indexOf('\0')) >= 0) {
            const QJsonObject message = QJsonDocument::fromJson(received.left(end)).object();
            received.remove(0, end + 1);
            if (message.value("id").toInt() != id)
                continue;
            if (message.contains("error")) {
                *error = message.value("error").toObject().value("message").toString();
                return QJsonObject();
            }
            return message.value("result").toObject();
        }
        pollfd ready{replies, POLLIN, 0};
        char chunk[65536];
        // Waits only for what remains of the 30-second deadline; a timeout or poll error gives -1,
        // and end of file gives 0.
        const ssize_t got = ::poll(&ready, 1, static_cast<int>(deadline.remainingTime())) == 1
                                ? ::read(replies, chunk, sizeof(chunk))
                                : -1;
        if (got <= 0) {
            *error = deadline.hasExpired() ? QStringLiteral("no reply to %1").arg(method)
                                           : QStringLiteral("the browser is gone");
            return QJsonObject();
        }
        received.append(chunk, static_cast<int>(got));
    }
}
