#include "gameserver/backupcommand.h"
#include "gameserver/common/serverlog.h"
#include "gameserver/common/throttle.h"
#include "gameserver/console/consoleserver.h"
#include "gameserver/console/consoletoken.h"
#include "gameserver/exportcommand.h"
#include "gameserver/frontend/httpsfrontend.h"
#include "gameserver/gameserver.h"
#include "gameserver/reportdecryption.h"
#include "gameserver/servermetrics.h"
#include "gameserver/serveroptions.h"
#include "gameserver/store/reportstore.h"
#include "protocol/protocol.h"
#include "provisioning/eventfile.h"

#include <QCoreApplication>
#include <QDateTime>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

int fail(const QString &message)
{
    serverlog::write("velmora-gameserver: " + message.toUtf8());
    return 1;
}

// What the signal watcher and main share. Static, since the watcher is detached and may still
// wait when main returns on a failed start.
struct StopState
{
    std::mutex mutex;
    std::condition_variable requested;
    bool serving = false;
    bool stopRequested = false;
    bool reloadRequested = false;
    // A second stop signal: whoever sent it will not wait for the drain.
    std::atomic<bool> hurry{false};
} stopState;

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken here. Before the server
// serves, the start-up (deriving keys, opening the store) cannot be interrupted and nothing has
// been acknowledged, so a stop ends the process at once, and a reload has nothing to do: the
// certificate is being read. Once it serves, main drains and stops it (a second stop signal
// cuts the drain short) or reloads the certificate.
void watchStopSignals(sigset_t stopSignals)
{
    for (;;) {
        int received = 0;
        sigwait(&stopSignals, &received);
        std::unique_lock<std::mutex> lock(stopState.mutex);
        if (received == SIGHUP) {
            stopState.reloadRequested = stopState.serving;
            stopState.requested.notify_all();
            continue;
        }
        if (!stopState.serving) {
            std::fprintf(stdout, "velmora-gameserver: stopped during start-up\n");
            std::fflush(stdout);
            std::_Exit(0);
        }
        stopState.hurry = stopState.stopRequested;
        stopState.stopRequested = true;
        stopState.requested.notify_all();
    }
}

// Qt's warnings (the database driver's, for one) go through the log too, so that they never
// wait for stderr on a thread that serves.
void logQtMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    serverlog::write("velmora-gameserver: " + message.toUtf8());
}

// A renewed certificate and key, from the files the server started with, for the connections
// that start from now on (the console's listener, when there is one, too). A pair that cannot
// be used is refused and the one in use kept.
void reloadCertificates(const std::vector<HttpsFrontend *> &frontends, const QString &certPath)
{
    for (HttpsFrontend *frontend : frontends) {
        QString error;
        if (frontend && !frontend->reloadCertificate(&error)) {
            serverlog::write("velmora-gameserver: kept the certificate in use, as the new one "
                             "cannot be used: " +
                             error.toUtf8());
            return;
        }
    }
    std::printf("velmora-gameserver: reloaded the certificate %s\n", qUtf8Printable(certPath));
    std::fflush(stdout);
}

// What the organiser should know of the course at start; empty when none was set.
QString describeCourse(const EventCourse &course)
{
    const QString opens = course.opens.toString(Qt::ISODate);
    const QString closes = course.closes.toString(Qt::ISODate);
    switch (course.phaseAt(QDateTime::currentDateTimeUtc())) {
    case EventCourse::Phase::Closed:
        return QStringLiteral("the event closed at %1: answers and reports are refused, the "
                              "line goal is still served and claims stay checkable")
            .arg(closes);
    case EventCourse::Phase::NotYetOpen:
        return course.closes.isValid()
                   ? QStringLiteral("answers and reports are taken from %1 until %2")
                         .arg(opens, closes)
                   : QStringLiteral("answers and reports are taken from %1").arg(opens);
    case EventCourse::Phase::Open:
        break;
    }
    return course.closes.isValid()
               ? QStringLiteral("answers and reports are taken until %1").arg(closes)
               : QString();
}

// Every connection is a descriptor; the usual soft limit of 1024 would cap the server there.
std::size_t raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace

int main(int argc, char *argv[])
{
    // Blocked before any thread starts, so that only the watcher ever sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::thread(watchStopSignals, stopSignals).detach();
    // A log reader that went away loses the lines, not the server.
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora-gameserver"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    if (app.arguments().value(1) == QLatin1String("export"))
        return runExportCommand(app.arguments().mid(1));
    if (app.arguments().value(1) == QLatin1String("backup"))
        return runBackupCommand(app.arguments().mid(1));
    ServerOptions options;
    EventFile event;
    // Before the store, whose writer counts its commits into it until the store is closed.
    ServerMetrics metrics(QCoreApplication::applicationVersion());
    ReportStore store;
    QString error;
    if (!parseServerOptions(app.arguments(), &options, &error))
        return fail(error);
    const serverlog::Writer log;
    qInstallMessageHandler(logQtMessage);
    if (!loadEventFile(options.eventPath, &event, &error)) {
        return fail(
            QStringLiteral("cannot use the event file %1: %2").arg(options.eventPath, error));
    }
    if (!ReportDecryption::available())
        return fail(QStringLiteral("OpenSSL offers no AES-256-CBC, which decrypts the reports"));
    store.observeCommits([&metrics](ReportStore::Clock::duration took, int records) {
        metrics.observeCommit(took, records);
    });
    if (!store.open(options.database, &error))
        return fail(error);
    std::unique_ptr<Throttle> throttle;
    if (options.throttleRate > 0)
        throttle = std::make_unique<Throttle>(options.throttleRate, options.throttleBurst);
    GameServer server(event, &store, throttle.get(), options.course, &QDateTime::currentDateTimeUtc,
                      &metrics);
    HttpsFrontend::Limits limits;
    limits.maxBodyBytes = GameServer::maxBodySize;
    // Room for the store's files, the log and the listener besides the connections.
    constexpr std::size_t reservedDescriptors = 64;
    const std::size_t descriptors = raiseDescriptorLimit();
    limits.maxConnections = std::min(
        options.maxConnections,
        std::max(descriptors - std::min(descriptors, reservedDescriptors), std::size_t(16)));
    limits.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
    // The game's routes never wait on the connection's thread: a record's reply comes from the
    // store's writer once it is committed.
    HttpsFrontend frontend(
        [&server](const HttpRequest &request, HttpsFrontend::Reply reply) {
            server.handle(request, std::move(reply));
        },
        limits);
    if (!frontend.setProxySources(options.proxyFrom, &error))
        return fail(QStringLiteral("--proxy-from: %1").arg(error));
    frontend.observeReplies([&metrics](const QByteArray &path, int status) {
        metrics.countRequest(GameServer::routeName(path), status);
    });
    metrics.setReadings({[&frontend] { return static_cast<double>(frontend.openConnections()); },
                         [&store] { return store.isReachable(); },
                         [&server] { return server.isDraining(); }});
    if (!frontend.start(options.certPath, options.keyPath, options.address, options.port, &error))
        return fail(error);
    // The console has a listener of its own, so that nothing of it is reachable on the
    // players' port.
    std::unique_ptr<ConsoleServer> console;
    std::unique_ptr<HttpsFrontend> consoleFrontend;
    QByteArray token;
    if (options.consoleEnabled) {
        if (!consoletoken::load(options.consoleTokenPath, !options.consoleTokenNamed, &token,
                                &error)) {
            frontend.stop();
            return fail(error);
        }
        console = std::make_unique<ConsoleServer>(event, options.database, token,
                                                  ConsoleServer::Clock::now, options.course);
        console->serveMetrics([&metrics] {
            ServerReply reply;
            reply.body = metrics.scrape();
            reply.contentType = ServerMetrics::contentType;
            return reply;
        });
        HttpsFrontend::Limits consoleLimits;
        // A few organisers, never a crowd.
        consoleLimits.maxConnections = 64;
        consoleLimits.maxConnectionsPerAddress = 16;
        consoleLimits.workers = 4;
        consoleFrontend = std::make_unique<HttpsFrontend>(
            [&console](const HttpRequest &request) { return console->handle(request); },
            consoleLimits);
        if (!consoleFrontend->start(options.certPath, options.keyPath, options.consoleAddress,
                                    options.consolePort, &error)) {
            frontend.stop();
            return fail(QStringLiteral("the console: %1").arg(error));
        }
    }
    {
        std::unique_lock<std::mutex> lock(stopState.mutex);
        stopState.serving = true;
        std::printf("velmora-gameserver: listening on https://%s:%d%s (line goal %d)\n",
                    qUtf8Printable(options.address), options.port, protocol::basePath,
                    event.lineGoal);
        const QString course = describeCourse(options.course);
        if (!course.isEmpty())
            std::printf("velmora-gameserver: %s\n", qUtf8Printable(course));
        if (console) {
            // The token goes after the #, which browsers never send, so no request log holds
            // it.
            std::printf("velmora-gameserver: organiser's console on https://%s:%d/#token=%s\n",
                        qUtf8Printable(options.consoleAddress), options.consolePort,
                        token.constData());
        }
        std::fflush(stdout);
        for (;;) {
            stopState.requested.wait(
                lock, [] { return stopState.stopRequested || stopState.reloadRequested; });
            if (stopState.stopRequested)
                break;
            stopState.reloadRequested = false;
            lock.unlock();
            reloadCertificates({&frontend, consoleFrontend.get()}, options.certPath);
            lock.lock();
        }
    }
    // Unhealthy first, so that the balancer sends players elsewhere while this server still
    // answers them.
    server.startDraining();
    frontend.beginDrain();
    std::printf("velmora-gameserver: draining, for at most %lld s\n",
                static_cast<long long>(options.drain.count()));
    std::fflush(stdout);
    frontend.drain(options.drain, [] { return stopState.hurry.load(); });
    if (consoleFrontend)
        consoleFrontend->stop();
    store.close();
    std::printf("velmora-gameserver: stopped\n");
    return 0;
}
