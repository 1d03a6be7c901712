#ifndef ENCODING_H
#define ENCODING_H

#include <QByteArray>
#include <QString>

// Base64url of RFC 4648 section 5, without "=" padding.
QString toBase64Url(const QByteArray &data);
// Decodes base64url with or without padding; characters outside the alphabet are skipped.
QByteArray fromBase64Url(QString text);

// Two lower-case hex digits per byte.
QString toHexString(const QByteArray &data);
// Accepts either case; other characters are skipped.
QByteArray fromHexString(const QString &text);

#endif
