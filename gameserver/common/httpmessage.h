#ifndef HTTPMESSAGE_H
#define HTTPMESSAGE_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

class QJsonObject;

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

#endif
