#include "exchange/http.h"

#include "protocol/repeatedkeys.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <utility>

namespace {
// Marks a reply that was cut off for its size.
const char tooLargeProperty[] = "velmoraTooLarge";

void cutOffIfTooLarge(QNetworkReply *reply, qint64 size)
{
    if (size > Http::maxReplyBody) {
        reply->setProperty(tooLargeProperty, true);
        reply->abort();
    }
}

constexpr int firstRetryPause = 1000;
constexpr int longestRetryPause = 30000;
} // namespace

Http::Http(QString baseUrl) : baseUrl(std::move(baseUrl)), manager(new QNetworkAccessManager(this))
{
    connect(manager, SIGNAL(finished(QNetworkReply *)), this, SLOT(replyFinished(QNetworkReply *)));
}

Http::~Http()
{
    // Unfinished replies die with the manager; no signal may follow from them.
    disconnect(manager, SIGNAL(finished(QNetworkReply *)), this,
               SLOT(replyFinished(QNetworkReply *)));
    delete manager;
}

QNetworkRequest Http::request(const QString &path, bool json) const
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2);
    QNetworkRequest result(QUrl(baseUrl + path, QUrl::TolerantMode));
    if (json)
        result.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    result.setSslConfiguration(tls);
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
    // Ends with OperationCanceledError, reported like any other failure.
    result.setTransferTimeout(timeoutMs);
#endif
    return result;
}

void Http::get(QString path)
{
    watch(manager->get(request(path, false)));
}

void Http::post(QString path, QJsonDocument doc)
{
    watch(manager->post(request(path, true), doc.toJson(QJsonDocument::Compact)));
}

void Http::watch(QNetworkReply *reply)
{
    // A declared length is refused before the body comes; otherwise the body is measured as it
    // arrives, so that an endless one is cut off soon after the limit.
    connect(
        reply, &QNetworkReply::metaDataChanged, reply,
        [reply] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            cutOffIfTooLarge(reply, length.toLongLong());
        });
    connect(reply, &QNetworkReply::readyRead, reply,
            [reply] { cutOffIfTooLarge(reply, reply->bytesAvailable()); });
    // Ends with OperationCanceledError; the timer goes with the reply.
    QTimer::singleShot(deadlineMs, reply, [reply] { reply->abort(); });
}

bool Http::outOfReach(int failure)
{
    // Transport and proxy failures (timeouts and deadlines included), and the 5xx statuses of a
    // server that cannot take the request now; not a refusal or a reply the client cannot read.
    return (failure > QNetworkReply::NoError && failure < QNetworkReply::ContentAccessDenied) ||
           (failure >= QNetworkReply::InternalServerError &&
            failure <= QNetworkReply::UnknownServerError);
}

int Http::retryPause(int failures)
{
    int pause = firstRetryPause;
    for (int i = 1; i < failures && pause < longestRetryPause; ++i)
        pause *= 2;
    return qMin(pause, longestRetryPause);
}

void Http::replyFinished(QNetworkReply *reply)
{
    // Nothing uses a reply after this slot; releasing it keeps a long game from growing.
    reply->deleteLater();
    if (reply->property(tooLargeProperty).toBool()) {
        emit onFailure(unreadableBody);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        emit onFailure(reply->error());
        return;
    }
    const QByteArray body = reply->readAll();
    if (body.isEmpty()) {
        emit onSuccess();
        return;
    }
    // Qt's parser leaks the value that a repeated key replaces: such a body never reaches it.
    if (!protocol::repeatedKeys(body, 1).isEmpty()) {
        emit onFailure(unreadableBody);
        return;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !(doc.isObject() || doc.isArray())) {
        emit onFailure(unreadableBody);
        return;
    }
    emit onSuccess(doc);
}
