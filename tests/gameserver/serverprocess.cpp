/*
 * Wraps a QProcess that runs the game server binary built for the tests, with a temporary folder
 * holding its event file, certificates and database. prepare comes first: it writes the event
 * JSON, runs the certificate script in that folder and adds the new CA to this process's default
 * TLS configuration. start launches with the default arguments plus any extras and waits until the
 * server says it is listening. run, launch, waitForExit, stop and stopsWithin cover other
 * lifecycles. Output builds up in written through output(), which each exit path calls so that the
 * last bytes are kept.
 */
#include "tests/gameserver/serverprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>

namespace {

constexpr int startTimeoutMs = 15000;

void trustCa(const QString &caPath)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // The test CA is added to the system list instead of replacing it, and set as the default, so
    // connections made later in this process trust the server.
    config.setCaCertificates(QSslConfiguration::systemCaCertificates() +
                             QSslCertificate::fromPath(caPath));
    QSslConfiguration::setDefaultConfiguration(config);
}

} // namespace

ServerProcess::ServerProcess()
{
    process.setProgram(QStringLiteral(VELMORA_GAMESERVER_PATH));
    // With channels merged, stderr also lands in output(), where start looks for the listening
    // line.
    process.setProcessChannelMode(QProcess::MergedChannels);
}

ServerProcess::~ServerProcess()
{
    stop();
}

int ServerProcess::freePort()
{
    // Lets the system pick any free local port; the probe closes when it goes out of scope, so the
    // port is only likely to stay free.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool ServerProcess::prepare(const QByteArray &eventJson, QString *error)
{
    if (!dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    QFile event(path(QStringLiteral("event.json")));
    // A short write counts as failure.
    if (!event.open(QIODevice::WriteOnly) || event.write(eventJson) != eventJson.size()) {
        *error = QStringLiteral("cannot write the event file");
        return false;
    }
    event.close();
    QProcess certificates;
    certificates.setProcessChannelMode(QProcess::MergedChannels);
    certificates.start(QStringLiteral(VELMORA_SOURCE_DIR "/scripts/make-certificates"),
                       {dir.path()});
    // Allows the script 30 seconds, and its merged output goes into the error message.
    if (!certificates.waitForFinished(30000) || certificates.exitCode() != 0) {
        *error = QStringLiteral("make-certificates failed: ") +
                 QString::fromLocal8Bit(certificates.readAll());
        return false;
    }
    trustCa(path(QStringLiteral("ca.pem")));
    return true;
}

QStringList ServerProcess::defaultArguments(int port) const
{
    const QStringList arguments{QStringLiteral("--event"),    path(QStringLiteral("event.json")),
                                QStringLiteral("--cert"),     path(QStringLiteral("server.pem")),
                                QStringLiteral("--key"),      path(QStringLiteral("server.key")),
                                QStringLiteral("--database"), databasePath(),
                                QStringLiteral("--port"),     QString::number(port),
                                QStringLiteral("--console"),  QStringLiteral("off"),
                                QStringLiteral("--throttle"), QStringLiteral("off")};
    // Console, throttle and per-address connection limit are all switched off in the defaults.
    return arguments +
           QStringList{QStringLiteral("--connections-per-address"), QStringLiteral("off")};
}

bool ServerProcess::start(int port, const QStringList &extra, QString *error)
{
    written.clear();
    // Extra arguments come after the defaults.
    process.setArguments(defaultArguments(port) + extra);
    process.start();
    const QDeadlineTimer deadline(startTimeoutMs);
    // Polls in 100 ms steps until the output holds the listening line. If the process exits or 15
    // seconds pass first, it stops the process and reports what it printed.
    while (!output().contains("listening on")) {
        if (process.state() == QProcess::NotRunning || deadline.hasExpired()) {
            *error = QStringLiteral("the server did not start: ") + QString::fromUtf8(written);
            stop();
            return false;
        }
        process.waitForReadyRead(100);
    }
    return true;
}

int ServerProcess::run(const QStringList &arguments, int timeoutMs)
{
    written.clear();
    process.setArguments(arguments);
    process.start();
    // A timeout stops the process and gives -1; a crash also gives -1.
    if (!process.waitForFinished(timeoutMs)) {
        stop();
        return -1;
    }
    output();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

int ServerProcess::stop()
{
    // When the process is already stopped, the last exit is reported again and the process is left
    // alone.
    if (process.state() == QProcess::NotRunning)
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Asks the process to end first, then kills it after 15 seconds and returns -1.
    process.terminate();
    if (!process.waitForFinished(startTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    output();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void ServerProcess::kill()
{
    process.kill();
    process.waitForFinished();
}

QByteArray ServerProcess::output()
{
    // Appends whatever is new, so written holds everything printed since the last start.
    written += process.readAll();
    return written;
}

void ServerProcess::launch(int port)
{
    written.clear();
    process.setArguments(defaultArguments(port));
    process.start();
    // Unlike start, this returns without waiting for the listening line.
    process.waitForStarted();
}

int ServerProcess::waitForExit(int timeoutMs)
{
    // A timeout while the process still runs gives -1 and leaves it running.
    if (!process.waitForFinished(timeoutMs) && process.state() != QProcess::NotRunning)
        return -1;
    output();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void ServerProcess::setStandardErrorFile(const QString &path)
{
    // Stderr goes to the file and only stdout is left for output(); the change takes effect at the
    // next start.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardErrorFile(path);
}

bool ServerProcess::stopsWithin(int timeoutMs)
{
    // Returns whether terminate alone stopped the process in time; if it did not, the process is
    // killed anyway.
    process.terminate();
    const bool stopped = process.waitForFinished(timeoutMs);
    if (!stopped) {
        process.kill();
        process.waitForFinished();
    }
    output();
    return stopped;
}
