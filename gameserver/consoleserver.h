#ifndef CONSOLESERVER_H
#define CONSOLESERVER_H

#include "eventfile.h"
#include "gameserver.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <functional>
#include <mutex>

// A request to the organiser's console as the transport hands it over.
struct ConsoleRequest
{
    QByteArray method;
    // Without the query.
    QByteArray path;
    QByteArray query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The first header of that name, whatever its case; empty when there is none.
    QByteArray header(const QByteArray &name) const;
};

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

    ConsoleServer(const EventFile &event, const QString &databasePath, const QByteArray &token,
                  std::function<Clock::time_point()> now = Clock::now);

    ServerReply handle(const ConsoleRequest &request);

    // How often the records were read for the live view, for tests.
    int snapshotsBuilt() const;

private:
    bool authorized(const ConsoleRequest &request) const;
    bool isToken(const QByteArray &candidate) const;
    ServerReply login(const ConsoleRequest &request) const;
    ServerReply loginPage(int status) const;
    ServerReply state();
    ServerReply claim(const QByteArray &code) const;
    ServerReply exportRecords(const QByteArray &name) const;
    // The live view's JSON, or an empty array when the records cannot be read.
    QByteArray buildSnapshot(QString *error) const;

    const EventFile event;
    const QString databasePath;
    const QByteArray tokenDigest;
    const std::function<Clock::time_point()> now;
    QByteArray loginScriptHash;

    mutable std::mutex snapshotMutex;
    QByteArray snapshot;
    Clock::time_point snapshotTime;
    int snapshots = 0;
};

#endif
