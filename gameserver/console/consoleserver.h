#ifndef CONSOLESERVER_H
#define CONSOLESERVER_H

#include "gameserver/common/eventcourse.h"
#include "gameserver/common/httpmessage.h"
#include "gameserver/common/throttle.h"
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
// carry the organiser's token as a bearer token, or the console's cookie, which signing in with
// the token sets; anything else gets 401 and shows nothing. A write with the cookie must also
// carry the page's request token (X-CSRF-Token, given with every live view), which another
// site's page can neither read nor send. Failed sign-ins are held back, from one address and
// from all together: beyond their limits a token is not even looked at, and the reply is 429.
// The cookie holds no token but a secret drawn when the server starts, too long to guess, so a
// signed-in organiser is never held back by someone else's guesses. Safe to call from several
// threads at once.
class ConsoleServer
{
public:
    using Clock = std::chrono::steady_clock;
    // However many consoles ask, the records are read at most once per tick.
    static constexpr std::chrono::milliseconds tick{1000};
    // The cookie's name is this and a part drawn at start, so that the consoles of several
    // servers on one host (cookies do not tell ports apart) keep their cookies apart.
    static constexpr const char *cookiePrefix = "velmora_console_";
    // Failed sign-ins allowed at once and coming back per second, from one address and from all.
    static constexpr double signInBurst = 10;
    static constexpr double signInsPerSecond = 0.2;
    static constexpr double allSignInBurst = 100;
    static constexpr double allSignInsPerSecond = 2;
    // Rows of the games table; the totals count every game.
    static constexpr int gamesShown = 100;
    // Rows of the replayed wins table.
    static constexpr int replaysShown = 100;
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

    // Before serving: what GET /metrics answers, for a monitoring system that signs in with
    // the token as a bearer header. Without it, /metrics is not found.
    void serveMetrics(std::function<ServerReply()> metrics);

    // How often the records were read for the live view, for tests.
    int snapshotsBuilt() const;

private:
    enum class Access { granted, refused, heldBack };
    Access access(const HttpRequest &request, int *retryAfter);
    // Compares a token after the limits of failed sign-ins allow it, and counts it when wrong.
    Access checkToken(const QByteArray &client, const QByteArray &candidate, int *retryAfter);
    bool isToken(const QByteArray &candidate) const;
    // The token came in the Authorization header, which no other site's page can make a
    // browser send.
    bool hasBearerToken(const HttpRequest &request) const;
    ServerReply login(const HttpRequest &request);
    ServerReply loginPage(int status) const;
    static ServerReply heldBack(int retryAfter);
    ServerReply state();
    ServerReply claim(const QByteArray &code) const;
    ServerReply handOut(const HttpRequest &request, const QByteArray &code);
    ServerReply exportRecords(const QByteArray &name, const QByteArray &query) const;
    // The live view's JSON, or an empty array when the records cannot be read.
    QByteArray buildSnapshot(QString *error) const;

    const EventFile event;
    const DatabaseLocation database;
    const QByteArray tokenDigest;
    const std::function<Clock::time_point()> now;
    const EventCourse course;
    std::function<ServerReply()> metrics;
    // Drawn at start; empty when the generator failed, which refuses every write by cookie.
    const QByteArray requestToken;
    QByteArray loginScriptHash;
    QByteArray cookieName;
    QByteArray session;
    QByteArray sessionDigest;
    Throttle failedSignIns{signInsPerSecond, signInBurst};
    Throttle allFailedSignIns{allSignInsPerSecond, allSignInBurst};

    mutable std::mutex snapshotMutex;
    QByteArray snapshot;
    Clock::time_point snapshotTime;
    int snapshots = 0;
};

#endif
