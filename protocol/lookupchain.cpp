/*
 * Chains digestText: the secret's base64url text gives the salt, which every key step mixes in.
 */
#include "protocol/lookupchain.h"

#include "crypto/encoding.h"
#include "crypto/sha3.h"

QString digestText(const QString &text)
{
    return toBase64Url(sha3Digest(text.toUtf8()));
}

QString lookupSalt(const QByteArray &innerSecret)
{
    return digestText(toBase64Url(innerSecret));
}

QString lookupKey(const QString &code, const QString &salt)
{
    // Any change to these concatenations or their order yields different keys.
    const QString mixedSalt = digestText(salt + salt);
    const QString inner = digestText(code + salt);
    return digestText(inner + mixedSalt + salt);
}
