/*
 * Routes HTTP requests under the protocol base path: public GETs for the line goal and for health,
 * and POSTs, guarded by the client token, for typed answers and for signed game reports. The
 * callback form of handle checks the path, the body size, the event course and the throttle in
 * that order, then passes to answer or check. Those parse the flat JSON body and hand a record to
 * the store, and the store's callback sends the reply. Every refused report is also stored as a
 * refusal and counted in the metrics. The blocking handle wraps the callback form in a promise.
 */
#include "gameserver/gameserver.h"

#include "crypto/aes.h"
#include "crypto/encoding.h"
#include "gameserver/common/constanttime.h"
#include "gameserver/common/plaindecimal.h"
#include "gameserver/common/throttle.h"
#include "gameserver/servermetrics.h"
#include "gameserver/store/reportstore.h"
#include "gameserver/strictjson.h"
#include "protocol/protocol.h"
#include "protocol/reportformat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>

#include <algorithm>
#include <future>
#include <limits>
#include <utility>

namespace {

// Game replies: 0 announces the win together with "answer", 1 is a plain receipt.
constexpr int replyWin = 0;
constexpr int replyReceived = 1;

// Made once: most replies are this one.
ServerReply received()
{
    // A function-local static is initialised once, safely across threads, on the first call; each
    // call returns a copy of it.
    static const ServerReply receipt =
        jsonReply(statusOk, {{QStringLiteral("status"), replyReceived}});
    return receipt;
}

// Sets the Allow header as well as the message, so a wrong method gets, for example, "use POST"
// together with Allow: POST.
ServerReply wrongMethod(const char *allowed)
{
    ServerReply reply =
        errorReply(statusMethodNotAllowed, QStringLiteral("use %1").arg(QLatin1String(allowed)));
    reply.allow = allowed;
    return reply;
}

// A store that is only unreachable gives 503 with the store's retry delay in Retry-After. Any
// other failure gives 500.
ServerReply notStored(const StoreResult &result)
{
    if (result.unavailable) {
        ServerReply reply =
            errorReply(statusUnavailable, QStringLiteral("the records are out of reach "
                                                         "for a moment; try again"));
        reply.addHeader("Retry-After", QByteArray::number(ReportStore::retryAfterSeconds));
        return reply;
    }
    return errorReply(statusServerError, QStringLiteral("the record could not be stored"));
}

// Plain decimal 0 to 255: no sign, no leading zero, no spaces.
bool parseKeyIndex(const QByteArray &text, int *keyIndex)
{
    // At most three digits, and the value must also be below protocol::reportKeyIndices. "7"
    // passes, "007" fails, and "1000" fails on length before the bound is checked.
    return parsePlainDecimal(text.constData(), static_cast<std::size_t>(text.size()), 3,
                             keyIndex) &&
           *keyIndex < protocol::reportKeyIndices;
}

// Strict base64url without padding; the lenient decoder elsewhere would skip stray characters.
bool decodeMember(const FlatJsonObject &body, const char *name, QByteArray *out)
{
    const JsonScalar value = body.value(name);
    // A member that is missing or not a string fails here, the same as one with bad base64url.
    if (value.type != JsonScalar::Type::String ||
        !fromBase64UrlStrict(value.text.constData(), value.text.size(), out))
        return false;
    // Ciphertext is whole AES blocks.
    return !out->isEmpty() && out->size() % aesBlockSize == 0;
}

// JSON numbers arrive as doubles, so the value must survive a round trip through qint64 and lie
// between 0 and INT_MAX. 3.5 becomes 3, which differs from 3.5, so it fails; -1 fails the range
// check.
bool parseGameId(const JsonScalar &value, qint64 *gameId)
{
    if (value.type != JsonScalar::Type::Number)
        return false;
    const double number = value.number;
    if (number < 0 || number > std::numeric_limits<int>::max() ||
        number != static_cast<double>(static_cast<qint64>(number)))
        return false;
    *gameId = static_cast<qint64>(number);
    return true;
}

} // namespace

// openingLength rounds lineGoal × wellColumns / squaresPerPiece up, treating a negative goal as 0.
// With hypothetical numbers 4, 10 and 4 this is (40 + 3) / 4 = 10 answers. The reply for the lines
// route is built once here.
GameServer::GameServer(const EventFile &event, ReportStore *store, Throttle *throttle,
                       const EventCourse &course, WallClock now, ServerMetrics *metrics)
    : verifier(event), store(store), throttle(throttle), course(course), now(std::move(now)),
      metrics(metrics), lineGoal(event.lineGoal),
      openingLength((std::max(event.lineGoal, 0) * protocol::wellColumns +
                     ReportVerifier::squaresPerPiece - 1) /
                    ReportVerifier::squaresPerPiece),
      winText(event.winText),
      lineGoalReply(jsonReply(statusOk, {{QStringLiteral("lines"), lineGoal}}))
{}

ServerReply GameServer::handle(const QByteArray &method, const QByteArray &path,
                               const QByteArray &body, const QByteArray &client) const
{
    // Blocks the calling thread until the callback form delivers its reply, which may come from a
    // store thread.
    std::promise<ServerReply> replied;
    std::future<ServerReply> reply = replied.get_future();
    handle(method, path, body, client,
           [&replied](ServerReply answer) { replied.set_value(std::move(answer)); });
    return reply.get();
}

void GameServer::handle(const QByteArray &method, const QByteArray &path, const QByteArray &body,
                        const QByteArray &client, Reply reply) const
{
    const QByteArray base(protocol::basePath);
    // Anything outside the base path is 404. The rest is split on '/', so base + "lines" gives the
    // single part "lines".
    if (!path.startsWith(base)) {
        reply(errorReply(statusNotFound, QStringLiteral("no such path")));
        return;
    }
    const QList<QByteArray> parts = path.mid(base.size()).split('/');
    if (parts.size() == 1 && parts[0] == "lines") {
        reply(lines(method));
        return;
    }
    if (parts.size() == 1 && parts[0] == "health") {
        reply(health(method));
        return;
    }
    // Both secret routes need the token, compared with sameBytes. A wrong token gets the same 404
    // as an unknown path.
    const bool tokenMatches = parts.size() >= 2 && sameBytes(parts[0], protocol::clientToken);
    const bool isAnswer = tokenMatches && parts.size() == 2 && parts[1] == "answer";
    // The check route has the shape token/checkRoute/signature/keyIndex, and the last two parts
    // must not be empty.
    const bool isCheck = tokenMatches && parts.size() == 4 && parts[1] == protocol::checkRoute &&
                         !parts[2].isEmpty() && !parts[3].isEmpty();
    if (!isAnswer && !isCheck) {
        reply(errorReply(statusNotFound, QStringLiteral("no such path")));
        return;
    }
    // The body is measured before the throttle, so an oversized body does not use up the client's
    // allowance.
    if (body.size() > maxBodySize) {
        reply(errorReply(statusPayloadTooLarge, QStringLiteral("the body is too large")));
        return;
    }
    // Before the throttle and the store: outside the course nothing is recorded or counted. The
    // game shows nothing for an error status.
    const QString outside = outsideTheCourse();
    if (!outside.isEmpty()) {
        reply(errorReply(statusForbidden, outside));
        return;
    }
    // The throttle is optional and keyed by the client string. A refusal carries its own retry
    // delay in Retry-After.
    if (throttle) {
        const Throttle::Decision decision = throttle->take(client, Throttle::Clock::now());
        if (!decision.allowed) {
            if (metrics)
                metrics->countThrottled();
            ServerReply refused =
                errorReply(statusTooManyRequests, QStringLiteral("too many requests; slow down"));
            refused.addHeader("Retry-After", QByteArray::number(decision.retryAfter));
            reply(std::move(refused));
            return;
        }
    }
    // For the check route, parts[2] is the signature and parts[3] is the key-index text.
    if (isAnswer)
        answer(method, body, std::move(reply));
    else
        check(method, parts[2], parts[3], body, std::move(reply));
}

ServerReply GameServer::lines(const QByteArray &method) const
{
    if (method != "GET")
        return wrongMethod("GET");
    return lineGoalReply;
}

// Checked by the load balancer every second or so: 200 only while this server can store what it
// acknowledges and is not going away.
ServerReply GameServer::health(const QByteArray &method) const
{
    if (method != "GET")
        return wrongMethod("GET");
    // Draining is checked before the store, so a server that is stopping reports 503 even while
    // its store is reachable.
    if (draining)
        return errorReply(statusUnavailable, QStringLiteral("draining: this server stops soon"));
    if (!store->isReachable())
        return errorReply(statusUnavailable, QStringLiteral("the records are out of reach"));
    return jsonReply(statusOk, {{QStringLiteral("health"), QStringLiteral("ok")}});
}

// Labels a path by its shape only, without the token, so the label set stays at five values.
// "x/answer" is labelled "answer" even though handle answers it with 404.
const char *GameServer::routeName(const QByteArray &path)
{
    const QByteArray base(protocol::basePath);
    if (!path.startsWith(base))
        return "other";
    const QList<QByteArray> parts = path.mid(base.size()).split('/');
    if (parts.size() == 1 && parts[0] == "lines")
        return "lines";
    if (parts.size() == 1 && parts[0] == "health")
        return "health";
    if (parts.size() == 2 && parts[1] == "answer")
        return "answer";
    if (parts.size() == 4 && parts[1] == protocol::checkRoute)
        return "check";
    return "other";
}

// The reply is the same receipt whether or not the code is known. Only the stored attempt records
// which it was.
void GameServer::answer(const QByteArray &method, const QByteArray &body, Reply reply) const
{
    if (method != "POST") {
        reply(wrongMethod("POST"));
        return;
    }
    FlatJsonObject object;
    QString reason;
    if (!parseFlatJsonObject(body, &object, &reason)) {
        reply(errorReply(statusBadRequest, reason));
        return;
    }
    const JsonScalar code = object.value("answer");
    if (code.type != JsonScalar::Type::String) {
        reply(errorReply(statusBadRequest, QStringLiteral("\"answer\" must be a string")));
        return;
    }
    AttemptRecord attempt;
    attempt.code = QString::fromUtf8(code.text);
    // Measured in UTF-16 units after decoding from UTF-8, not in bytes.
    if (attempt.code.size() > maxAnswerLength) {
        reply(errorReply(statusBadRequest, QStringLiteral("\"answer\" is longer than any code")));
        return;
    }
    attempt.known = verifier.isCode(attempt.code);
    store->addAttempt(attempt, [reply = std::move(reply)](const StoreResult &stored) {
        reply(stored ? received() : notStored(stored));
    });
}

void GameServer::check(const QByteArray &method, const QByteArray &signature,
                       const QByteArray &keyIndexText, const QByteArray &body, Reply reply) const
{
    if (method != "POST") {
        reply(wrongMethod("POST"));
        return;
    }
    // The refusal starts as malformed and gains the key index, game id and signature as each is
    // parsed. A refusal stored at any step carries whatever had been read up to that step.
    RefusalRecord refusal;
    refusal.reason = QString::fromLatin1(refusalReason::malformed);
    int keyIndex = 0;
    if (!parseKeyIndex(keyIndexText, &keyIndex)) {
        refuse(refusal, statusBadRequest, QStringLiteral("the key index must be 0 to 255"),
               std::move(reply));
        return;
    }
    refusal.keyIndex = keyIndex;
    FlatJsonObject object;
    QString reason;
    if (!parseFlatJsonObject(body, &object, &reason)) {
        refuse(refusal, statusBadRequest, reason, std::move(reply));
        return;
    }
    ReportCiphertexts ciphertexts;
    // The three ciphertexts are decoded in this order, and the first failure names its member in
    // the message.
    const struct
    {
        const char *name;
        QByteArray *out;
    } members[] = {{protocol::boardMember, &ciphertexts.board},
                   {protocol::answersMember, &ciphertexts.answers},
                   {protocol::linesMember, &ciphertexts.removedLines}};
    for (const auto &member : members) {
        if (!decodeMember(object, member.name, member.out)) {
            refuse(refusal, statusBadRequest,
                   QStringLiteral("\"%1\" must be base64url of whole cipher blocks")
                       .arg(QLatin1String(member.name)),
                   std::move(reply));
            return;
        }
    }
    ReportRecord record;
    if (!parseGameId(object.value(protocol::gameIdMember), &record.gameId)) {
        refuse(refusal, statusBadRequest,
               QStringLiteral("\"%1\" must be a non-negative int")
                   .arg(QLatin1String(protocol::gameIdMember)),
               std::move(reply));
        return;
    }
    refusal.gameId = record.gameId;

    VerifiedReport report;
    const QString signatureText = QString::fromLatin1(signature);
    // The verifier's message becomes the reply text. BadSignature leaves the signature out of the
    // stored refusal; Malformed and Implausible keep it.
    switch (verifier.verify(signatureText, keyIndex, ciphertexts, &report, &reason)) {
    case ReportVerifier::Outcome::Passed:
        break;
    case ReportVerifier::Outcome::BadSignature:
        refusal.reason = QString::fromLatin1(refusalReason::badSignature);
        refuse(refusal, statusForbidden, reason, std::move(reply));
        return;
    case ReportVerifier::Outcome::Malformed:
        refusal.signature = signatureText;
        refuse(refusal, statusBadRequest, reason, std::move(reply));
        return;
    case ReportVerifier::Outcome::Implausible:
        refusal.reason = QString::fromLatin1(refusalReason::implausible);
        refusal.signature = signatureText;
        refuse(refusal, statusUnprocessable, reason, std::move(reply));
        return;
    }

    record.keyIndex = keyIndex;
    record.signature = signatureText;
    record.boardText = report.boardText;
    record.answersText = report.answersText;
    record.removedLines = report.removedLines;
    record.answerCount = report.answers.size();
    record.filledSquares = report.filledSquares;
    // Each report carries the whole game so far, so every report after the goal wins again
    // and a lost reply cannot lose the win; the store gives each the game's one claim, which
    // it finds by the game's opening.
    record.won = report.removedLines >= lineGoal;
    if (record.won) {
        record.opening = QString::fromUtf8(
            QJsonDocument(QJsonArray::fromStringList(report.answers.mid(0, openingLength)))
                .toJson(QJsonDocument::Compact));
    }
    // The store calls back once it is done, before the server is gone.
    store->addReport(record, [this, reply = std::move(reply),
                              won = record.won](const StoreResult &stored) {
        // A replay is tested before failure, so a duplicate report from another game gets 409 and
        // is counted as a replay, not as a store failure.
        if (stored.replay) {
            count(refusalReason::replay);
            reply(errorReply(statusConflict,
                             QStringLiteral("this report was already received from another game")));
        } else if (!stored) {
            count(stored.unavailable ? "unavailable" : "failed");
            reply(notStored(stored));
        } else if (won) {
            count("passed");
            // The win message is the event's win text, a space, then the claim that the store
            // returned for this game.
            const QString answer = winText + QLatin1Char(' ') + stored.claim;
            reply(jsonReply(statusOk, {{QStringLiteral("status"), replyWin},
                                       {QStringLiteral("answer"), answer}}));
        } else {
            count("passed");
            reply(received());
        }
    });
}

QString GameServer::outsideTheCourse() const
{
    // Returns an empty string while the event is open. Otherwise it returns a message that gives
    // the opening or closing time in ISO format.
    switch (course.phaseAt(now())) {
    case EventCourse::Phase::NotYetOpen:
        return QStringLiteral("the event has not opened yet: answers and reports are taken from %1")
            .arg(course.opens.toString(Qt::ISODate));
    case EventCourse::Phase::Closed:
        return QStringLiteral("the event closed at %1: answers and reports are no longer taken")
            .arg(course.closes.toString(Qt::ISODate));
    case EventCourse::Phase::Open:
        break;
    }
    return QString();
}

// Does nothing without metrics, so a server built with a null metrics pointer simply counts
// nothing.
void GameServer::count(const char *outcome) const
{
    if (metrics)
        metrics->countReport(outcome);
}

// The refusal is recorded for the organiser; the reply is the same whether or not that worked,
// since it is the report that was refused.
void GameServer::refuse(const RefusalRecord &refusal, int status, const QString &message,
                        Reply reply) const
{
    // Counts under the refusal's own reason, so the metric label matches what is stored. The
    // store's result is ignored by the callback.
    count(refusal.reason.toLatin1().constData());
    store->addRefusal(refusal, [reply = std::move(reply), status, message](const StoreResult &) {
        reply(errorReply(status, message));
    });
}
