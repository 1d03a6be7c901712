#ifndef SERVEROPTIONS_H
#define SERVEROPTIONS_H

#include "gameserver/common/eventcourse.h"
#include "gameserver/store/databaselocation.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>

// What the server is told at start.
struct ServerOptions
{
    QString eventPath;
    QString certPath;
    QString keyPath;
    DatabaseLocation database;
    QString address;
    int port = 0;

    // The organiser's console: its own listener, or none.
    bool consoleEnabled = true;
    QString consoleAddress;
    int consolePort = 0;
    QString consoleTokenPath;
    // Named on the command line: it must exist; otherwise it is made on first start.
    bool consoleTokenNamed = false;

    // Connections held open at once on the players' port, of all and from one address (0: no
    // limit per address).
    std::size_t maxConnections = 0;
    std::size_t maxConnectionsPerAddress = 0;

    // Answers and reports per second and per client address, and the burst allowed; a rate of
    // 0 turns throttling off.
    double throttleRate = 0;
    double throttleBurst = 0;

    // When answers and reports are taken; unset times leave that side open.
    EventCourse course;

    // Load balancers whose connections begin with a PROXY header naming the player.
    QStringList proxyFrom;
    // How long a stop signal lets requests in flight finish; 0 stops at once.
    std::chrono::seconds drain{10};
};

// Reads the command line (the program's name first). --help and unknown options end the
// process, as QCommandLineParser does; a missing file option, a bad port, a bad time or a fault
// in the file named by --config returns false with a message.
//
// --config FILE takes options from a file, one a line as on the command line without the
// dashes ("port 8443"), the value being the rest of the line; blank lines and lines starting
// with # are skipped. Options on the command line win over the file's.
bool parseServerOptions(const QStringList &arguments, ServerOptions *out, QString *error);

#endif
