#ifndef LOOKUPCHAIN_H
#define LOOKUPCHAIN_H

#include <QByteArray>
#include <QString>

// The salted digest chain that turns a code into its 43-character lookup key. Shared by the
// code book, which checks typed codes, and the provisioning tool, which fills the book.

// Base64url of the SHA3-256 of the text's UTF-8 bytes.
QString digestText(const QString &text);

// The salt that the inner secret gives.
QString lookupSalt(const QByteArray &innerSecret);

// The code's key under that salt; the code is used exactly as typed.
QString lookupKey(const QString &code, const QString &salt);

#endif
