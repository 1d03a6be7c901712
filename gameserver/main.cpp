#include "eventfile.h"
#include "gameserver.h"
#include "httpsfrontend.h"
#include "protocol.h"
#include "reportstore.h"
#include "serveroptions.h"

#include <QCoreApplication>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

namespace {

int fail(const QString &message)
{
    std::fprintf(stderr, "velmora-gameserver: %s\n", qUtf8Printable(message));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // Blocked before any thread starts, so that only sigwait below ever sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora-gameserver"));
    ServerOptions options;
    EventFile event;
    ReportStore store;
    QString error;
    if (!parseServerOptions(app, &options, &error)) {
        return fail(error);
    }
    if (!loadEventFile(options.eventPath, &event, &error)) {
        return fail(
            QStringLiteral("cannot use the event file %1: %2").arg(options.eventPath, error));
    }
    if (!store.open(options.databasePath, &error)) {
        return fail(error);
    }
    const GameServer server(event, &store);
    HttpsFrontend frontend(server);
    std::atomic<bool> listenFailed{false};
    const auto onFailure = [&listenFailed] {
        listenFailed = true;
        kill(getpid(), SIGTERM);
    };
    if (!frontend.start(options.certPath, options.keyPath, options.address, options.port, onFailure,
                        &error)) {
        return fail(error);
    }
    std::printf("velmora-gameserver: listening on https://%s:%d%s (line goal %d)\n",
                qUtf8Printable(options.address), options.port, protocol::basePath, event.lineGoal);
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    frontend.stop();
    store.close();
    if (listenFailed) {
        return fail(QStringLiteral("listening stopped unexpectedly"));
    }
    std::printf("velmora-gameserver: stopped\n");
    return 0;
}
