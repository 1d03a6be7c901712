/*
 * Sends one HTTPS request to a local port and returns its network error, HTTP status, body and
 * Retry-After header for tests to compare.
 */
#include "tests/support/httpsrequest.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QUrl>

#include <memory>

namespace testsupport {

HttpsAnswer httpsRequest(int port, const QByteArray &method, const QByteArray &path,
                         const QByteArray &body, const QByteArray &authorization,
                         QSsl::SslProtocol protocol)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(
        QUrl(QStringLiteral("https://localhost:%1").arg(port) + QString::fromLatin1(path)));
    // Only the protocol is changed from the defaults, which lets a caller choose the TLS version
    // offered.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(protocol);
    request.setSslConfiguration(config);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (!authorization.isEmpty())
        request.setRawHeader("Authorization", authorization);
    // The reply is declared after the manager, so it is deleted first.
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, method, body));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    // On timeout the wait just returns; the status then reads 0, because no status attribute
    // arrived.
    finished.wait(15000);
    HttpsAnswer answer;
    answer.error = reply->error();
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    answer.retryAfter = reply->rawHeader("Retry-After");
    return answer;
}

} // namespace testsupport
