#include "app/trustanchor.h"

#include <QSslCertificate>
#include <QSslConfiguration>

int addTrustAnchors(const QByteArray &pem)
{
    const QList<QSslCertificate> extra = QSslCertificate::fromData(pem, QSsl::Pem);
    if (extra.isEmpty())
        return 0;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Setting the list explicitly ends the on-demand loading of the system roots, so they
    // have to be part of it.
    config.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    QSslConfiguration::setDefaultConfiguration(config);
    return extra.size();
}
