#include "exchange/http.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QUrl>

#include <utility>

namespace {
// The client's own failure code, for a body that is not a JSON object or array.
constexpr int unreadableBody = -1000;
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
    manager->get(request(path, false));
}

void Http::post(QString path, QJsonDocument doc)
{
    manager->post(request(path, true), doc.toJson(QJsonDocument::Compact));
}

void Http::replyFinished(QNetworkReply *reply)
{
    // Nothing uses a reply after this slot; releasing it keeps a long game from growing.
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        emit onFailure(reply->error());
        return;
    }
    const QByteArray body = reply->readAll();
    if (body.isEmpty()) {
        emit onSuccess();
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
