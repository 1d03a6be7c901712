/*
 * Draws random text from OpenSSL's generator by rejection sampling, and turns a typed winner's
 * claim into its canonical form or nothing.
 */
#include "gameserver/common/randomtext.h"

#include <QByteArray>

#include <openssl/rand.h>

#include <cstring>

namespace randomtext {

QString draw(const char *alphabet, int length)
{
    const int size = static_cast<int>(std::strlen(alphabet));
    if (size == 0 || size > 256 || length <= 0)
        return QString();
    // Bytes at or above the largest multiple of the size are dropped, so every character is
    // equally likely.
    const int limit = 256 - 256 % size;
    QString out;
    out.reserve(length);
    unsigned char bytes[64];
    while (out.size() < length) {
        if (RAND_bytes(bytes, sizeof(bytes)) != 1)
            return QString();
        for (unsigned char byte : bytes)
            if (byte < limit && out.size() < length)
                out.append(QLatin1Char(alphabet[byte % size]));
    }
    return out;
}

QString drawClaim()
{
    return draw(claimAlphabet, claimLength);
}

QString normalizedClaim(const QString &typed)
{
    QString out;
    for (const QChar c : typed) {
        if (c == QLatin1Char(' ') || c == QLatin1Char('-'))
            continue;
        const QChar upper = c.toUpper();
        // A character outside ASCII or outside the alphabet, such as O or I, empties the whole
        // result instead of being skipped.
        if (upper.unicode() == 0 || upper.unicode() > 127 ||
            !std::strchr(claimAlphabet, upper.toLatin1()))
            return QString();
        out.append(upper);
    }
    return out.size() == claimLength ? out : QString();
}

} // namespace randomtext
