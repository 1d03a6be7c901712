#ifndef SERVEROPTIONS_H
#define SERVEROPTIONS_H

#include <QString>

class QCoreApplication;

// What the server is told at start.
struct ServerOptions
{
    QString eventPath;
    QString certPath;
    QString keyPath;
    QString databasePath;
    QString address;
    int port = 0;
};

// Reads the command line. --help and unknown options end the process, as QCommandLineParser
// does; a missing file option or a bad port returns false with a message.
bool parseServerOptions(const QCoreApplication &app, ServerOptions *out, QString *error);

#endif
