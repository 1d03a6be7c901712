#ifndef GAMESERVER_H
#define GAMESERVER_H

#include "gameserver/common/eventcourse.h"
#include "gameserver/common/httpmessage.h"
#include "gameserver/reportverifier.h"
#include "gameserver/store/reportstore.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <atomic>
#include <functional>

class QJsonObject;
class ServerMetrics;
class Throttle;

// Everything the game server decides, apart from the transport: routes a request by method and
// path, checks it, stores what it accepts and builds the reply. Safe to call from several
// threads at once.
class GameServer
{
public:
    // Larger than the biggest report a game can send (22 rows and 140 codes, encrypted).
    static constexpr int maxBodySize = 64 * 1024;
    // The game's entry field takes 15 characters; the margin leaves room for a wider field in a
    // later game without storing whatever a stranger sends.
    static constexpr int maxAnswerLength = 64;

    using WallClock = std::function<QDateTime()>;

    // Without a throttle, no client is limited; without a course, answers and reports are
    // taken at any time. The clock tells the course's phase. Without metrics, nothing is
    // counted.
    GameServer(const EventFile &event, ReportStore *store, Throttle *throttle = nullptr,
               const EventCourse &course = EventCourse(),
               WallClock now = &QDateTime::currentDateTimeUtc, ServerMetrics *metrics = nullptr);

    // Called once with the reply: at once for what needs no record, otherwise from the store's
    // writer once the record's transaction ended.
    using Reply = std::function<void(ServerReply reply)>;

    // Decides on the calling thread, which never waits for the store; `client` names the sender
    // for the throttle (its address).
    void handle(const QByteArray &method, const QByteArray &path, const QByteArray &body,
                const QByteArray &client, Reply reply) const;
    void handle(const HttpRequest &request, Reply reply) const
    {
        handle(request.method, request.path, request.body, request.client, std::move(reply));
    }
    // The same, waiting for the reply.
    ServerReply handle(const QByteArray &method, const QByteArray &path, const QByteArray &body,
                       const QByteArray &client = QByteArray()) const;
    ServerReply handle(const HttpRequest &request) const
    {
        return handle(request.method, request.path, request.body, request.client);
    }

    // From now on the health route says the server is going away, so that a balancer sends
    // players elsewhere.
    void startDraining() { draining = true; }
    bool isDraining() const { return draining; }

    // The route a path takes, for counting: "lines", "answer", "check", "health" or "other".
    static const char *routeName(const QByteArray &path);

private:
    ServerReply lines(const QByteArray &method) const;
    ServerReply health(const QByteArray &method) const;
    void answer(const QByteArray &method, const QByteArray &body, Reply reply) const;
    void check(const QByteArray &method, const QByteArray &signature, const QByteArray &keyIndex,
               const QByteArray &body, Reply reply) const;
    void refuse(const RefusalRecord &refusal, int status, const QString &message,
                Reply reply) const;
    // Why answers and reports are not taken now; empty while the event is open.
    QString outsideTheCourse() const;
    // A report's outcome, for the metrics.
    void count(const char *outcome) const;

    ReportVerifier verifier;
    ReportStore *store;
    Throttle *throttle;
    EventCourse course;
    WallClock now;
    ServerMetrics *metrics;
    std::atomic<bool> draining{false};
    int lineGoal;
    // Every winning report of a game holds at least this many answers: each removed line takes
    // ten squares and each answer gives at most four.
    int openingLength;
    QString winText;
    ServerReply lineGoalReply;
};

#endif
