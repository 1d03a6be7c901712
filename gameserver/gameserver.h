#ifndef GAMESERVER_H
#define GAMESERVER_H

#include "reportstore.h"
#include "reportverifier.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

class QJsonObject;
class Throttle;

// A request as the transport hands it over.
struct HttpRequest
{
    QByteArray method;
    // Without the query, %XX sequences decoded.
    QByteArray path;
    QByteArray query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // The sender's address, without the port.
    QByteArray client;

    // The first header of that name, whatever its case; empty when there is none.
    QByteArray header(const QByteArray &name) const;
};

// The HTTP statuses that the game's routes and the console reply with.
enum HttpStatus : int {
    statusOk = 200,
    statusSeeOther = 303,
    statusBadRequest = 400,
    statusUnauthorized = 401,
    statusForbidden = 403,
    statusNotFound = 404,
    statusMethodNotAllowed = 405,
    statusConflict = 409,
    statusPayloadTooLarge = 413,
    statusUnprocessable = 422,
    statusTooManyRequests = 429,
    statusServerError = 500,
    statusUnavailable = 503,
};

// A reply: HTTP status and a body, JSON unless said otherwise; for a wrong method, the method
// the path takes; any further headers.
struct ServerReply
{
    int status = 200;
    QByteArray body;
    QByteArray allow;
    QByteArray contentType = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers;
    // When set, it writes the body in pieces to the sink it is given, in place of `body`, so that
    // a large reply is never held whole; false when it failed or the sink refused a piece. The
    // transport runs it on the thread that handled the request.
    std::function<bool(const std::function<bool(const QByteArray &)> &sink)> stream;

    void addHeader(const QByteArray &name, const QByteArray &value)
    {
        headers.append(qMakePair(name, value));
    }
};

// A JSON reply, and one that carries only an error message: {"error": message}.
ServerReply jsonReply(int status, const QJsonObject &object);
ServerReply errorReply(int status, const QString &message);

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

    // Without a throttle, no client is limited.
    GameServer(const EventFile &event, ReportStore *store, Throttle *throttle = nullptr);

    // `client` names the sender for the throttle (its address).
    ServerReply handle(const QByteArray &method, const QByteArray &path, const QByteArray &body,
                       const QByteArray &client = QByteArray()) const;
    ServerReply handle(const HttpRequest &request) const
    {
        return handle(request.method, request.path, request.body, request.client);
    }

private:
    ServerReply lines(const QByteArray &method) const;
    ServerReply answer(const QByteArray &method, const QByteArray &body) const;
    ServerReply check(const QByteArray &method, const QByteArray &signature,
                      const QByteArray &keyIndex, const QByteArray &body) const;
    ServerReply refuse(const RefusalRecord &refusal, int status, const QString &message) const;

    ReportVerifier verifier;
    ReportStore *store;
    Throttle *throttle;
    int lineGoal;
    // Every winning report of a game holds at least this many answers: each removed line takes
    // ten squares and each answer gives at most four.
    int openingLength;
    QString winText;
};

#endif
