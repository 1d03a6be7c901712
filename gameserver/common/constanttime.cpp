/*
 * Compares two byte arrays with OpenSSL's constant-time comparison, checking the lengths first.
 */
#include "gameserver/common/constanttime.h"

#include <openssl/crypto.h>

bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() &&
           CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}
