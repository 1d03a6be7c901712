#ifndef TRUSTANCHOR_H
#define TRUSTANCHOR_H

#include <QByteArray>

// Adds the PEM certificates in pem to the process default TLS configuration as trusted roots,
// keeping the system roots. Returns how many certificates were added.
int addTrustAnchors(const QByteArray &pem);

#endif
