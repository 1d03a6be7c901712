#include "eventfile.h"
#include "gameserver.h"
#include "httpsfrontend.h"
#include "protocol.h"
#include "reportstore.h"

#include <QCommandLineParser>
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

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Verifies the game's reports and announces "
                                                    "wins, over HTTPS (TLS 1.2)."));
    parser.addHelpOption();
    const QCommandLineOption eventOption("event", "The event file the game was built from.",
                                         "file");
    const QCommandLineOption certOption("cert", "The server certificate (PEM).", "file");
    const QCommandLineOption keyOption("key", "The certificate's private key (PEM).", "file");
    const QCommandLineOption databaseOption(
        "database", "The SQLite file for attempts and reports; created if missing.", "file");
    const QCommandLineOption addressOption("address", "The address to listen on.", "address",
                                           QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption("port", "The port to listen on.", "port",
                                        QString::number(protocol::serverPort));
    parser.addOptions(
        {eventOption, certOption, keyOption, databaseOption, addressOption, portOption});
    parser.process(app);

    for (const QCommandLineOption &required :
         {eventOption, certOption, keyOption, databaseOption}) {
        if (!parser.isSet(required)) {
            return fail(QStringLiteral("--%1 is required (see --help)").arg(required.names()[0]));
        }
    }
    bool portValid = false;
    const int port = parser.value(portOption).toInt(&portValid);
    if (!portValid || port < 1 || port > 65535) {
        return fail(QStringLiteral("--port must be 1 to 65535"));
    }

    EventFile event;
    QString error;
    if (!loadEventFile(parser.value(eventOption), &event, &error)) {
        return fail(QStringLiteral("cannot use the event file %1: %2")
                        .arg(parser.value(eventOption), error));
    }
    ReportStore store;
    if (!store.open(parser.value(databaseOption), &error)) {
        return fail(error);
    }
    const GameServer server(event, &store);
    HttpsFrontend frontend(server);
    std::atomic<bool> listenFailed{false};
    const auto onFailure = [&listenFailed] {
        listenFailed = true;
        kill(getpid(), SIGTERM);
    };
    if (!frontend.start(parser.value(certOption), parser.value(keyOption),
                        parser.value(addressOption), port, onFailure, &error)) {
        return fail(error);
    }
    std::printf("velmora-gameserver: listening on https://%s:%d%s (line goal %d)\n",
                qUtf8Printable(parser.value(addressOption)), port, protocol::basePath,
                event.lineGoal);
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
