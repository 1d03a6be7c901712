// The base64url and hex decoders with any text, and both encodings undone by their decoders.
#include "crypto/encoding.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const QString text = QString::fromUtf8(bytes);
    const QByteArray decoded = fromBase64Url(text);
    // The decoder keeps whole bytes only: at most three for every four characters.
    if (decoded.size() > (text.size() * 3) / 4 + 1)
        std::abort();
    // The strict decoder takes only what the lenient one reads alike.
    QByteArray strict;
    if (fromBase64UrlStrict(bytes.constData(), bytes.size(), &strict) &&
        strict != fromBase64Url(text))
        std::abort();
    fromHexString(text);
    if (fromBase64Url(toBase64Url(bytes)) != bytes || fromHexString(toHexString(bytes)) != bytes)
        std::abort();
    return 0;
}
