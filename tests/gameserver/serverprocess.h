#ifndef SERVERPROCESS_H
#define SERVERPROCESS_H

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The real velmora-gameserver as a child process on 127.0.0.1, with a certificate made for the
// test by scripts/make-certificates and its CA trusted by this process's TLS default. Stops the
// server with SIGTERM when destroyed.
class ServerProcess
{
public:
    ServerProcess();
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // A port nobody listens on at the moment.
    static int freePort();

    // Writes the event and the certificates into a temporary folder.
    bool prepare(const QByteArray &eventJson, QString *error);
    // Starts the server and waits until it listens. Extra arguments come after the defaults,
    // so they override them.
    bool start(int port, QString *error) { return start(port, {}, error); }
    bool start(int port, const QStringList &extra, QString *error);
    // Runs the program to its end with exactly these arguments; returns its exit code.
    int run(const QStringList &arguments, int timeoutMs = 10000);
    // SIGTERM, then waits; returns the exit code, or -1 when it did not stop in time.
    int stop();
    // SIGKILL: no chance to finish anything.
    void kill();
    // Starts the server and returns at once, without waiting until it listens.
    void launch(int port);
    // Sends SIGTERM and waits at most timeoutMs for the process to end; false if it still runs.
    bool stopsWithin(int timeoutMs);
    // Waits at most timeoutMs for the process to end by itself; its exit code, or -1.
    int waitForExit(int timeoutMs);
    // For the next start: stderr goes to this file (a FIFO, say) instead of output().
    void setStandardErrorFile(const QString &path);
    qint64 pid() const { return process.processId(); }

    QString path(const QString &name) const { return dir.filePath(name); }
    QString databasePath() const { return path(QStringLiteral("records.db")); }
    // The console is off unless a test asks for it, so that no test needs its fixed port; so are
    // the throttle and the limit of connections per address, as tests send bursts from one
    // address (they are tested on their own).
    QStringList defaultArguments(int port) const;
    // Everything the process wrote so far, both streams.
    QByteArray output();

private:
    QTemporaryDir dir;
    QProcess process;
    QByteArray written;
};

#endif
