#ifndef CONSOLESERVER_H
#define CONSOLESERVER_H

#include "gameserver/common/httpmessage.h"
#include "gameserver/store/databaselocation.h"
#include "provisioning/eventfile.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <functional>
#include <mutex>

// The organiser's console, apart from the transport: one page and the data it shows, live,
// and the records for export. Every request must carry the organiser's token, in the console's
// cookie (set by logging in) or as a bearer token; anything else gets 401 and shows nothing.
// Safe to call from several threads at once.
class ConsoleServer
{
public:
    using Clock = std::chrono::steady_clock;
    // However many consoles ask, the records are read at most once per tick.
    static constexpr std::chrono::milliseconds tick{1000};
    static constexpr const char *cookieName = "velmora_console";
    // Rows of the games table; the totals count every game.
    static constexpr int gamesShown = 100;
    // Minutes of the reports and wins chart.
    static constexpr int chartMinutes = 60;

    ConsoleServer(const EventFile &event, const DatabaseLocation &database, const QByteArray &token,
                  std::function<Clock::time_point()> now = Clock::now);

    ServerReply handle(const HttpRequest &request);

    // How often the records were read for the live view, for tests.
    int snapshotsBuilt() const;

private:
    bool authorized(const HttpRequest &request) const;
    bool isToken(const QByteArray &candidate) const;
    ServerReply login(const HttpRequest &request) const;
    ServerReply loginPage(int status) const;
    ServerReply state();
    ServerReply claim(const QByteArray &code) const;
    ServerReply exportRecords(const QByteArray &name) const;
    // The live view's JSON, or an empty array when the records cannot be read.
    QByteArray buildSnapshot(QString *error) const;

    const EventFile event;
    const DatabaseLocation database;
    const QByteArray tokenDigest;
    const std::function<Clock::time_point()> now;
    QByteArray loginScriptHash;

    mutable std::mutex snapshotMutex;
    QByteArray snapshot;
    Clock::time_point snapshotTime;
    int snapshots = 0;
};

#endif
