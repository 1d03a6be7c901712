#ifndef ENCODING_H
#define ENCODING_H

#include <QByteArray>
#include <QString>

// Base64url of RFC 4648 section 5, without "=" padding.
QString toBase64Url(const QByteArray &data);
// Decodes base64url with or without padding; characters outside the alphabet are skipped.
QByteArray fromBase64Url(QString text);
// For untrusted text: unpadded base64url and nothing else, every character from the alphabet
// and no lone character at the end (which would carry no whole byte); false otherwise. The
// bits past the last whole byte are dropped, as by fromBase64Url. `out` is empty after a false.
bool fromBase64UrlStrict(const char *text, int length, QByteArray *out);

// Two lower-case hex digits per byte.
QString toHexString(const QByteArray &data);
// Accepts either case; other characters are skipped.
QByteArray fromHexString(const QString &text);

#endif
