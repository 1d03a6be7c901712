/*
 * Computes SHA3-256 digests through OpenSSL's EVP interface and turns them, or the UTF-8 bytes of
 * a text, into unpadded base64url strings.
 */
#ifndef REFERENCE_H
#define REFERENCE_H

#include <QByteArray>
#include <QString>

#include <openssl/evp.h>

// Computations done without the game's own crypto, to check it from outside.
namespace reference {

inline QByteArray sha3(const QByteArray &data)
{
    QByteArray digest(32, '\0');
    unsigned int size = 0;
    EVP_Digest(data.constData(), static_cast<size_t>(data.size()),
               reinterpret_cast<unsigned char *>(digest.data()), &size, EVP_sha3_256(), nullptr);
    digest.resize(static_cast<int>(size));
    return digest;
}

inline QString base64Url(const QByteArray &data)
{
    // Dropping the padding makes a 32-byte digest 43 characters rather than 44, since 32 bytes
    // fill 42⅔ base64 digits.
    return QString::fromLatin1(
        data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

inline QString digestText(const QString &text)
{
    return base64Url(sha3(text.toUtf8()));
}

} // namespace reference

#endif
