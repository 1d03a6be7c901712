#ifndef HTTPSREQUEST_H
#define HTTPSREQUEST_H

#include <QByteArray>
#include <QNetworkReply>
#include <QSsl>

namespace testsupport {

struct HttpsAnswer
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QByteArray retryAfter;
};

// One JSON request to https://localhost:port over a connection of its own, waited for at most
// 15 s; the authorization, when given, goes in its header as it is.
HttpsAnswer httpsRequest(int port, const QByteArray &method, const QByteArray &path,
                         const QByteArray &body = QByteArray(),
                         const QByteArray &authorization = QByteArray(),
                         QSsl::SslProtocol protocol = QSsl::TlsV1_2);

} // namespace testsupport

#endif
