#ifndef CONSOLESERVER_H
#define CONSOLESERVER_H

#include "gameserver/common/eventcourse.h"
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
// the records for export, and the one write, a claim's prize handed out. Every request must
// carry the organiser's token, in the console's cookie (set by logging in) or as a bearer
// token; anything else gets 401 and shows nothing. A write with the cookie must also carry the
// page's request token (X-CSRF-Token, given with every live view), which another site's page
// can neither read nor send. Safe to call from several threads at once.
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
    // The longest organiser's name a hand-out records.
    static constexpr int maxNameLength = 64;
    static constexpr const char *requestTokenHeader = "X-CSRF-Token";

    // The course is shown as the event's phase and the time left.
    ConsoleServer(const EventFile &event, const DatabaseLocation &database, const QByteArray &token,
                  std::function<Clock::time_point()> now = Clock::now,
                  const EventCourse &course = EventCourse());

    ServerReply handle(const HttpRequest &request);

    // How often the records were read for the live view, for tests.
    int snapshotsBuilt() const;

private:
    bool authorized(const HttpRequest &request) const;
    bool isToken(const QByteArray &candidate) const;
    // The token came in the Authorization header, which no other site's page can make a
    // browser send.
    bool hasBearerToken(const HttpRequest &request) const;
    ServerReply login(const HttpRequest &request) const;
    ServerReply loginPage(int status) const;
    ServerReply state();
    ServerReply claim(const QByteArray &code) const;
    ServerReply handOut(const HttpRequest &request, const QByteArray &code);
    ServerReply exportRecords(const QByteArray &name) const;
    // The live view's JSON, or an empty array when the records cannot be read.
    QByteArray buildSnapshot(QString *error) const;

    const EventFile event;
    const DatabaseLocation database;
    const QByteArray tokenDigest;
    const std::function<Clock::time_point()> now;
    const EventCourse course;
    // Drawn at start; empty when the generator failed, which refuses every write by cookie.
    const QByteArray requestToken;
    QByteArray loginScriptHash;

    mutable std::mutex snapshotMutex;
    QByteArray snapshot;
    Clock::time_point snapshotTime;
    int snapshots = 0;
};

#endif
