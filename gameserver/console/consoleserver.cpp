/*
 * Serves the organiser's console over HTTP: its page files, a live JSON snapshot of the records,
 * claim lookups, hand-outs and streamed exports. Every request but a sign-in first passes access,
 * which accepts this server's session cookie or the bearer token; token checks go through
 * checkToken, which throttles failures per address and across all addresses together. A successful
 * sign-in sets the one session drawn at construction, so all signed-in browsers share it. The
 * snapshot is cached under snapshotMutex for one tick and cleared by a new hand-out. Every reply
 * gets the same no-cache, no-framing and content-security headers.
 */
#include "gameserver/console/consoleserver.h"

#include "crypto/sha3.h"
#include "gameserver/common/constanttime.h"
#include "gameserver/common/randomtext.h"
#include "gameserver/store/handouts.h"
#include "gameserver/store/readconnection.h"
#include "gameserver/store/recordexport.h"
#include "gameserver/store/recordqueries.h"
#include "gameserver/store/reportstore.h"
#include "gameserver/store/storedialect.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QUrlQuery>
#include <QVariant>

#include <openssl/sha.h>

// Resources of a static library are registered by name from outside any namespace.
static void registerConsoleResources()
{
    Q_INIT_RESOURCE(console);
}

namespace {

// 256 bits of letters and digits, and a short part of the cookie's name.
constexpr int sessionLength = 43;
// Appended to cookiePrefix, so each server instance has a cookie name of its own and a cookie set
// by another instance is simply not found.
constexpr int cookieNameLength = 8;
// Failed sign-ins of all addresses share one bucket.
const QByteArray everyone = "*";

// The console's own files; the page loads nothing from anywhere else.
const struct
{
    // The request path, matched exactly; the compiled-in resource it serves; and the Content-Type
    // sent with it.
    const char *path;
    const char *resource;
    const char *contentType;
} pageFiles[] = {
    {"/", ":/console/index.html", "text/html; charset=utf-8"},
    {"/console.css", ":/console/console.css", "text/css; charset=utf-8"},
    {"/console.js", ":/console/console.js", "text/javascript; charset=utf-8"},
};

// Reads a compiled-in resource whole; a missing one gives an empty body, not an error.
QByteArray resource(const char *path)
{
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Nothing of the console may be cached, framed, or sent on as a referrer.
void addCommonHeaders(ServerReply &reply, const QByteArray &scriptSource)
{
    reply.addHeader("Cache-Control", "no-store");
    reply.addHeader("X-Content-Type-Options", "nosniff");
    reply.addHeader("Referrer-Policy", "no-referrer");
    reply.addHeader("X-Frame-Options", "DENY");
    // The script source is the login page's hash on sign-in and refusal replies and 'self' on all
    // others, so only the console's own script file runs on its pages.
    reply.addHeader("Content-Security-Policy",
                    "default-src 'none'; script-src " + scriptSource +
                        "; style-src 'self'; img-src 'self'; connect-src 'self';"
                        " form-action 'self'; frame-ancestors 'none'");
}

// Empty strings stand for unset values in the records and in JSON for none.
QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QJsonValue timeOrNull(const QDateTime &time)
{
    // Converted to UTC first, so the text ends in Z like the snapshot's other times.
    return time.isValid() ? QJsonValue(time.toUTC().toString(Qt::ISODateWithMs)) : QJsonValue();
}

QByteArray cookieValue(const QByteArray &cookies, const QByteArray &name)
{
    // Splits the Cookie header on semicolons and returns the value of the first pair whose name
    // matches; requiring the = after the name keeps a longer name with the same start from
    // matching.
    for (const QByteArray &pair : cookies.split(';')) {
        const QByteArray trimmed = pair.trimmed();
        if (trimmed.startsWith(name + '='))
            return trimmed.mid(name.size() + 1);
    }
    return QByteArray();
}

} // namespace

// The request token, the cookie name and the session are each drawn once here and kept for the
// server's life; an empty session or request token, left by a failed draw, is refused by the
// checks that use it. The bearer token and the session are kept as digests for comparison.
ConsoleServer::ConsoleServer(const EventFile &event, const DatabaseLocation &database,
                             const QByteArray &token, std::function<Clock::time_point()> now,
                             const EventCourse &course)
    : event(event), database(database), tokenDigest(sha3Digest(token)), now(std::move(now)),
      course(course),
      requestToken(randomtext::draw(randomtext::alphanumericAlphabet, 32).toLatin1()),
      cookieName(cookiePrefix +
                 randomtext::draw(randomtext::alphanumericAlphabet, cookieNameLength).toLatin1()),
      session(randomtext::draw(randomtext::alphanumericAlphabet, sessionLength).toLatin1()),
      sessionDigest(sha3Digest(session))
{
    registerConsoleResources();
    // The login page's one inline script is allowed by its hash, and nothing else inline is.
    const QByteArray page = resource(":/console/login.html");
    // 8 is the length of "<script>"; with no tag, indexOf gives -1 and start becomes 7, which the
    // next test rejects, leaving loginScriptHash empty.
    const int start = page.indexOf("<script>") + 8;
    const int end = page.indexOf("</script>");
    if (start >= 8 && end > start) {
        const QByteArray script = page.mid(start, end - start);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char *>(script.constData()),
               static_cast<size_t>(script.size()), digest);
        // Base64 of the SHA-256 of the exact text between the tags, the form a
        // Content-Security-Policy hash source takes; being computed from the resource at start-up,
        // it follows any edit of that script.
        loginScriptHash =
            QByteArray(reinterpret_cast<const char *>(digest), SHA256_DIGEST_LENGTH).toBase64();
    }
}

// How many times state rebuilt the snapshot, failed builds included.
int ConsoleServer::snapshotsBuilt() const
{
    std::lock_guard<std::mutex> lock(snapshotMutex);
    return snapshots;
}

// A cookie that is not this server's (an older server's, another console's) is no guess at the
// token and counts as no failure.
ConsoleServer::Access ConsoleServer::access(const HttpRequest &request, int *retryAfter)
{
    const QByteArray cookie = cookieValue(request.header("Cookie"), cookieName);
    // The cookie is compared by digest in constant time; an empty session never matches, so a
    // failed draw lets nobody in by cookie.
    if (!cookie.isEmpty() && !session.isEmpty() && sameBytes(sha3Digest(cookie), sessionDigest))
        return Access::granted;
    const QByteArray authorization = request.header("Authorization");
    // With no matching cookie and no bearer token the request is refused without touching either
    // throttle.
    if (!authorization.startsWith("Bearer "))
        return Access::refused;
    // 7 is the length of "Bearer "; the rest is trimmed before the check.
    return checkToken(request.client, authorization.mid(7).trimmed(), retryAfter);
}

ConsoleServer::Access ConsoleServer::checkToken(const QByteArray &client,
                                                const QByteArray &candidate, int *retryAfter)
{
    // Held back, the token is not even compared: no reply then tells anything of it.
    const Clock::time_point time = now();
    // Both throttles are only peeked here: a token is taken only for a wrong guess, so right
    // tokens and held-back requests never drain them.
    Throttle::Decision decision = failedSignIns.peek(client, time);
    if (decision.allowed)
        decision = allFailedSignIns.peek(everyone, time);
    if (!decision.allowed) {
        *retryAfter = decision.retryAfter;
        return Access::heldBack;
    }
    if (isToken(candidate))
        return Access::granted;
    // A wrong guess costs one token from the address's bucket and one from the bucket that all
    // addresses share.
    failedSignIns.take(client, time);
    allFailedSignIns.take(everyone, time);
    return Access::refused;
}

// Digests of equal length compared in constant time, so that neither the token's length nor
// how much of it a guess got right shows in the time taken.
bool ConsoleServer::isToken(const QByteArray &candidate) const
{
    return sameBytes(sha3Digest(candidate), tokenDigest);
}

void ConsoleServer::serveMetrics(std::function<ServerReply()> source)
{
    // While unset, /metrics answers as an unknown page.
    metrics = std::move(source);
}

bool ConsoleServer::hasBearerToken(const HttpRequest &request) const
{
    const QByteArray authorization = request.header("Authorization");
    // Lets handOut accept a bearer token in place of the request token.
    return authorization.startsWith("Bearer ") && isToken(authorization.mid(7).trimmed());
}

ServerReply ConsoleServer::handle(const HttpRequest &request)
{
    ServerReply reply;
    // Sign-in is served before the access check, since it is how a browser gets the cookie; it may
    // return the login page, so it carries that page's script hash.
    if (request.path == "/login" && request.method == "POST") {
        reply = login(request);
        addCommonHeaders(reply, "'sha256-" + loginScriptHash + "'");
        return reply;
    }
    int retryAfter = 0;
    const Access granted = access(request, &retryAfter);
    if (granted != Access::granted) {
        // A refusal gets the login page with 401, so a browser shows the sign-in form; a held-back
        // request gets 429 with Retry-After.
        reply = granted == Access::heldBack ? heldBack(retryAfter) : loginPage(statusUnauthorized);
        addCommonHeaders(reply, "'sha256-" + loginScriptHash + "'");
        return reply;
    }
    const bool get = request.method == "GET" || request.method == "HEAD";
    static const QByteArray claims = "/api/claims/";
    static const QByteArray handOutSuffix = "/handout";
    // Checked before the GET-only rule, as hand-outs are the one POST besides sign-in; the claim
    // is what lies between prefix and suffix, so /api/claims/ACDE-FGHJ/handout gives ACDE-FGHJ.
    if (request.path.startsWith(claims) && request.path.endsWith(handOutSuffix)) {
        if (request.method == "POST") {
            reply = handOut(request,
                            request.path.mid(claims.size(), request.path.size() - claims.size() -
                                                                handOutSuffix.size()));
        } else {
            reply = errorReply(statusMethodNotAllowed, QStringLiteral("use POST"));
            reply.allow = "POST";
        }
    } else if (!get) {
        reply = errorReply(statusMethodNotAllowed, QStringLiteral("use GET"));
        reply.allow = "GET, HEAD";
    } else if (request.path == "/api/state") {
        reply = state();
    } else if (request.path.startsWith("/api/claims/")) {
        // 12 and 8 are the lengths of "/api/claims/" and "/export/".
        reply = claim(request.path.mid(12));
    } else if (request.path.startsWith("/export/")) {
        reply = exportRecords(request.path.mid(8), request.query);
    } else if (request.path == "/metrics" && metrics) {
        reply = metrics();
    } else {
        // 404 unless the path is one of the page files, which then replace the reply; GET and HEAD
        // get the same reply here.
        reply = errorReply(statusNotFound, QStringLiteral("no such page"));
        for (const auto &file : pageFiles) {
            if (request.path == file.path) {
                reply = ServerReply();
                reply.body = resource(file.resource);
                reply.contentType = file.contentType;
            }
        }
    }
    addCommonHeaders(reply, "'self'");
    return reply;
}

ServerReply ConsoleServer::login(const HttpRequest &request)
{
    // The form body is read as a URL query and the token field decoded; a missing field gives an
    // empty candidate, which goes through the same check.
    const QByteArray token = QUrlQuery(QString::fromUtf8(request.body))
                                 .queryItemValue("token", QUrl::FullyDecoded)
                                 .toUtf8();
    int retryAfter = 0;
    switch (checkToken(request.client, token, &retryAfter)) {
    case Access::heldBack:
        return heldBack(retryAfter);
    case Access::refused:
        return loginPage(statusUnauthorized);
    case Access::granted:
        break;
    }
    // The token was right but no session was drawn, so the sign-in cannot complete.
    if (session.isEmpty())
        return errorReply(statusServerError, QStringLiteral("no session could be drawn"));
    ServerReply reply;
    // 303 makes the browser load the console page with a GET, so a reload does not send the form
    // again.
    reply.status = statusSeeOther;
    reply.contentType = "text/plain; charset=utf-8";
    reply.addHeader("Location", "/");
    // Only over HTTPS, never to scripts, never on requests from other sites.
    reply.addHeader("Set-Cookie",
                    cookieName + '=' + session + "; Path=/; Secure; HttpOnly; SameSite=Strict");
    return reply;
}

ServerReply ConsoleServer::heldBack(int retryAfter)
{
    ServerReply reply =
        errorReply(statusTooManyRequests,
                   QStringLiteral("too many failed sign-ins: try again in %1 s").arg(retryAfter));
    reply.addHeader("Retry-After", QByteArray::number(retryAfter));
    return reply;
}

ServerReply ConsoleServer::loginPage(int status) const
{
    ServerReply reply;
    reply.status = status;
    reply.contentType = "text/html; charset=utf-8";
    // Used for the 401 replies both to requests without access and to failed sign-ins.
    reply.body = resource(":/console/login.html");
    return reply;
}

ServerReply ConsoleServer::state()
{
    // The lock is held through the rebuild, so concurrent polls wait for one build instead of each
    // querying the records.
    std::lock_guard<std::mutex> lock(snapshotMutex);
    const Clock::time_point time = now();
    // Rebuilt when nothing is cached, after a hand-out cleared it, or once it is a tick old; a
    // failed build keeps the previous snapshot and time, so the next poll tries again.
    if (snapshot.isEmpty() || time - snapshotTime >= tick) {
        QString error;
        const QByteArray fresh = buildSnapshot(&error);
        ++snapshots;
        if (fresh.isEmpty())
            return errorReply(statusServerError, error);
        snapshot = fresh;
        snapshotTime = time;
    }
    ServerReply reply;
    reply.body = snapshot;
    // The request token goes out with every state reply; the page sends it back on hand-outs.
    reply.addHeader(requestTokenHeader, requestToken);
    return reply;
}

QByteArray ConsoleServer::buildSnapshot(QString *error) const
{
    // Each build opens a read connection of its own.
    ReadConnection connection(database);
    if (!connection.open(error))
        return QByteArray();
    QSqlDatabase &db = connection.database();
    // One read transaction, so that all parts show the same moment.
    StoreDialect::of(db).beginSnapshot(db);
    RecordQueries read(db);
    // The snapshot's clock is the wall clock in UTC, not the injected now(), which here only paces
    // rebuilds.
    const QDateTime clock = QDateTime::currentDateTimeUtc();

    RecordQueries::Totals counted;
    read.totals(&counted);
    QJsonObject refused;
    for (const char *reason : {refusalReason::badSignature, refusalReason::malformed,
                               refusalReason::implausible, refusalReason::replay})
        refused.insert(QLatin1String(reason), 0);
    for (auto it = counted.refused.cbegin(); it != counted.refused.cend(); ++it)
        refused.insert(it.key(), it.value());
    const QJsonObject totals{
        {"attempts", counted.attempts}, {"knownAttempts", counted.knownAttempts},
        {"reports", counted.reports},   {"games", counted.games},
        {"wins", counted.wins},         {"refused", refused}};

    QString startedAt;
    read.startedAt(&startedAt);
    qint64 lastMinute = 0;
    // Requests received in the 60 seconds before the snapshot's clock, with the bound passed as
    // ISO text.
    read.requestsSince(clock.addSecs(-60).toString(Qt::ISODateWithMs), &lastMinute);
    const QDateTime nextChange = course.nextChange(clock);
    const QJsonObject eventPart{
        {"lineGoal", event.lineGoal},
        {"now", clock.toString(Qt::ISODateWithMs)},
        {"startedAt", startedAt.isNull() ? QJsonValue() : QJsonValue(startedAt)},
        {"requestsPerMinute", lastMinute},
        {"phase", EventCourse::phaseName(course.phaseAt(clock))},
        {"opens", timeOrNull(course.opens)},
        {"closes", timeOrNull(course.closes)},
        {"secondsLeft",
         nextChange.isValid() ? QJsonValue(clock.secsTo(nextChange)) : QJsonValue()}};

    QVector<RecordQueries::Winner> winnerRows;
    read.winners(&winnerRows);
    QJsonArray winners;
    for (const RecordQueries::Winner &winner : winnerRows) {
        winners.append(QJsonObject{{"claim", winner.claim},
                                   {"gameId", winner.gameId},
                                   {"at", winner.claimedAt},
                                   {"lines", winner.lines},
                                   {"answers", winner.answers},
                                   {"handedOutAt", textOrNull(winner.handedOutAt)},
                                   {"handedOutBy", textOrNull(winner.handedOutBy)}});
    }

    const auto unlessUnknown = [](int value) {
        // A negative count means the records do not know it, sent as null.
        return value < 0 ? QJsonValue() : QJsonValue(value);
    };
    QVector<RecordQueries::Game> gameRows;
    read.recentGames(gamesShown, &gameRows);
    QJsonArray games;
    for (const RecordQueries::Game &game : gameRows) {
        games.append(QJsonObject{{"gameId", game.gameId},
                                 {"firstReport", game.firstReport},
                                 {"lastReport", game.lastReport},
                                 {"answers", unlessUnknown(game.answers)},
                                 {"lines", game.lines},
                                 {"squares", unlessUnknown(game.squares)},
                                 {"won", game.won}});
    }

    QVector<RecordQueries::Replay> replayRows;
    read.replays(replaysShown, &replayRows);
    QJsonArray replays;
    for (const RecordQueries::Replay &replay : replayRows) {
        replays.append(QJsonObject{
            {"at", replay.receivedAt},
            {"gameId", replay.gameId},
            {"replayOf", replay.replayOf < 0 ? QJsonValue() : QJsonValue(replay.replayOf)},
            {"claim", replay.claim.isEmpty() ? QJsonValue() : QJsonValue(replay.claim)}});
    }

    QHash<QString, qint64> found;
    read.foundCodes(&found);
    QJsonArray codes;
    for (const EventCode &code : event.codes) {
        // Codes follow the event file's order, with 0 for a code nobody has found.
        codes.append(QJsonObject{
            {"code", code.code}, {"shape", code.shape}, {"found", found.value(code.code)}});
    }

    // Reports and new winners per minute over the last hour, by the minute's ISO prefix.
    const auto minuteOf = [&clock](int minutesAgo) {
        // The first 16 characters of the UTC ISO time, such as 2026-12-13T08:38, name its minute.
        return clock.addSecs(-60 * minutesAgo).toString(Qt::ISODate).left(16);
    };
    QHash<QString, RecordQueries::MinuteCounts> perMinute;
    // One query from the oldest charted minute; the loop then walks from oldest to newest, giving
    // zero counts to minutes without rows.
    read.perMinute(minuteOf(chartMinutes - 1), &perMinute);
    QJsonArray chart;
    for (int i = chartMinutes - 1; i >= 0; --i) {
        const QString minute = minuteOf(i);
        const RecordQueries::MinuteCounts counts = perMinute.value(minute);
        // The minute with its zone, as every other time of the snapshot carries one.
        chart.append(QJsonObject{{"minute", minute + QLatin1String(":00Z")},
                                 {"reports", counts.first},
                                 {"wins", counts.second}});
    }
    // Ends the read transaction; nothing was written.
    db.rollback();
    // Errors are checked once, after all parts: the return values of the queries above are not
    // looked at, and read.error() carries any failure.
    if (!read.error().isEmpty()) {
        *error = QStringLiteral("cannot read the records: %1").arg(read.error());
        return QByteArray();
    }
    return QJsonDocument(QJsonObject{{"event", eventPart},
                                     {"totals", totals},
                                     {"winners", winners},
                                     {"games", games},
                                     {"replays", replays},
                                     {"codes", codes},
                                     {"chart", chart}})
        .toJson(QJsonDocument::Compact);
}

ServerReply ConsoleServer::claim(const QByteArray &typed) const
{
    // Percent-decoded, read as UTF-8 and normalized, so "acde fghj" and "ACDE-FGHJ" look up the
    // same claim.
    const QString code =
        randomtext::normalizedClaim(QString::fromUtf8(QByteArray::fromPercentEncoding(typed)));
    if (code.isEmpty())
        return errorReply(statusNotFound, QStringLiteral("not a claim code"));
    ReadConnection connection(database);
    QString error;
    if (!connection.open(&error))
        return errorReply(statusServerError, error);
    RecordQueries read(connection.database());
    RecordQueries::Claim found;
    // False with no error means no such claim; false with an error is a failed read.
    if (!read.claim(code, &found)) {
        if (!read.error().isEmpty())
            return errorReply(statusServerError, read.error());
        return errorReply(statusNotFound, QStringLiteral("no game earned the claim %1").arg(code));
    }
    return jsonReply(statusOk,
                     {{"claim", found.claim},
                      {"gameId", found.gameId},
                      {"claimedAt", found.claimedAt},
                      {"opening", QJsonDocument::fromJson(found.opening.toUtf8()).array()},
                      {"firstWinningReport", found.firstWinningReport},
                      {"lastWinningReport", found.lastWinningReport},
                      {"winningReports", found.winningReports},
                      {"lines", found.lines},
                      {"answers", found.answers},
                      {"handedOutAt", textOrNull(found.handedOutAt)},
                      {"handedOutBy", textOrNull(found.handedOutBy)}});
}

ServerReply ConsoleServer::handOut(const HttpRequest &request, const QByteArray &typed)
{
    // A page of another site can make the browser send the cookie (were it not SameSite) but
    // can neither read the request token nor add a header without the server's consent.
    if (!hasBearerToken(request) &&
        (requestToken.isEmpty() || !sameBytes(request.header(requestTokenHeader), requestToken))) {
        return errorReply(statusForbidden,
                          QStringLiteral("this request did not come from the console's page; "
                                         "reload the page and try again"));
    }
    const QString code =
        randomtext::normalizedClaim(QString::fromUtf8(QByteArray::fromPercentEncoding(typed)));
    if (code.isEmpty())
        return errorReply(statusNotFound, QStringLiteral("not a claim code"));
    QJsonParseError parsed{};
    const QJsonDocument body = QJsonDocument::fromJson(request.body, &parsed);
    // An empty body is allowed and means no name; any other body must be a JSON object.
    if (!request.body.isEmpty() && (parsed.error != QJsonParseError::NoError || !body.isObject()))
        return errorReply(statusBadRequest, QStringLiteral("the body must be a JSON object"));
    const QJsonValue name = body.object().value(QStringLiteral("by"));
    // A missing or null "by" means no name; a number or any other kind is refused.
    if (!name.isUndefined() && !name.isNull() && !name.isString())
        return errorReply(statusBadRequest, QStringLiteral("\"by\" must be a text"));
    // Whitespace runs collapse to one space and the ends are trimmed before the length check.
    QString by = name.toString().simplified();
    if (by.size() > maxNameLength) {
        return errorReply(
            statusBadRequest,
            QStringLiteral("the name is longer than %1 characters").arg(maxNameLength));
    }
    for (const QChar c : by) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return errorReply(statusBadRequest,
                              QStringLiteral("the name holds control characters"));
    }
    // With no name given, the sender's address is recorded as who handed it out.
    if (by.isEmpty())
        by = QString::fromLatin1(request.client);

    ReadConnection connection(database);
    QString error;
    if (!connection.open(&error))
        return errorReply(statusServerError, error);
    handouts::HandOut first;
    const handouts::Outcome outcome =
        handouts::mark(connection.database(), code, by, &first, &error);
    switch (outcome) {
    case handouts::Outcome::Failed:
        return errorReply(statusServerError,
                          QStringLiteral("cannot record the hand-out: %1").arg(error));
    case handouts::Outcome::NoSuchClaim:
        return errorReply(statusNotFound, QStringLiteral("no game earned the claim %1").arg(code));
    case handouts::Outcome::Marked:
    case handouts::Outcome::AlreadyHandedOut:
        break;
    }
    // A repeated hand-out gets 409, with the first hand-out's time and name in the reply and the
    // error.
    const bool again = outcome == handouts::Outcome::AlreadyHandedOut;
    if (!again) {
        // The next live view shows it at once.
        std::lock_guard<std::mutex> lock(snapshotMutex);
        // Clearing the cache makes the next state call rebuild whatever the tick.
        snapshot.clear();
    }
    QJsonObject reply{{"claim", code},
                      {"handedOutAt", first.at},
                      {"handedOutBy", first.by},
                      {"alreadyHandedOut", again}};
    if (again) {
        reply.insert("error", QStringLiteral("the prize of %1 was already handed out at %2 by %3")
                                  .arg(code, first.at, first.by));
    }
    return jsonReply(again ? statusConflict : statusOk, reply);
}

// Streamed: the rows go out as they are read, each export on a connection of its own, made on
// the thread that writes the reply.
ServerReply ConsoleServer::exportRecords(const QByteArray &name, const QByteArray &query) const
{
    // ?bom=off and ?texts=off, as the export command's --no-bom and --no-texts.
    recordexport::Options options;
    for (const auto &item : QUrlQuery(QString::fromUtf8(query)).queryItems(QUrl::FullyDecoded)) {
        // Each query item must be bom or texts, set to on or off; a repeated item keeps its last
        // value.
        bool *option = item.first == QLatin1String("bom")     ? &options.byteOrderMark
                       : item.first == QLatin1String("texts") ? &options.texts
                                                              : nullptr;
        if (!option || (item.second != QLatin1String("on") && item.second != QLatin1String("off")))
            return errorReply(statusBadRequest,
                              QStringLiteral("an export takes bom=on|off and texts=on|off"));
        *option = item.second == QLatin1String("on");
    }
    // Example: records.json splits into table records and extension json; a name without a dot has
    // no extension and ends as no such export.
    const int dot = name.lastIndexOf('.');
    const QString table = QString::fromLatin1(name.left(dot));
    const QByteArray extension = dot < 0 ? QByteArray() : name.mid(dot + 1);
    recordexport::Format format = recordexport::Format::Json;
    QStringList tables{table};
    // CSV takes one known table; records.json is every table in one JSON document; a known table
    // with .json is that table as JSON; anything else is 404.
    if (extension == "csv" && recordexport::tableNames().contains(table))
        format = recordexport::Format::Csv;
    else if (extension == "json" && table == QLatin1String("records"))
        tables = recordexport::tableNames();
    else if (extension != "json" || !recordexport::tableNames().contains(table))
        return errorReply(statusNotFound, QStringLiteral("no such export"));
    // What can fail before the first row shows as an error status, not as a cut reply.
    {
        // A probe connection, closed at once, so an unreachable database gives 500 before any of
        // the body goes out.
        ReadConnection connection(database);
        QString error;
        if (!connection.open(&error))
            return errorReply(statusServerError, error);
    }
    ServerReply reply;
    reply.contentType =
        format == recordexport::Format::Csv ? "text/csv; charset=utf-8" : "application/json";
    reply.addHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
    // The stream captures copies and not this, so it stands on its own when the transport runs it
    // after handle has returned.
    const DatabaseLocation location = database;
    reply.stream = [location, format, tables,
                    options](const std::function<bool(const QByteArray &)> &sink) {
        ReadConnection connection(location);
        QString error;
        // Opens its own connection on the thread that runs the stream; false when that or the
        // writing fails.
        return connection.open(&error) &&
               recordexport::write(connection.database(), format, tables, options, sink, &error);
    };
    return reply;
}
