#include "serveroptions.h"

#include "protocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>

bool parseServerOptions(const QCoreApplication &app, ServerOptions *out, QString *error)
{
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
            *error = QStringLiteral("--%1 is required (see --help)").arg(required.names()[0]);
            return false;
        }
    }
    bool portValid = false;
    out->port = parser.value(portOption).toInt(&portValid);
    if (!portValid || out->port < 1 || out->port > 65535) {
        *error = QStringLiteral("--port must be 1 to 65535");
        return false;
    }
    out->eventPath = parser.value(eventOption);
    out->certPath = parser.value(certOption);
    out->keyPath = parser.value(keyOption);
    out->databasePath = parser.value(databaseOption);
    out->address = parser.value(addressOption);
    return true;
}
