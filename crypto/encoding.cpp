#include "crypto/encoding.h"

#include <cstdint>

QString toBase64Url(const QByteArray &data)
{
    QString text = QString::fromLatin1(data.toBase64());
    text.replace(QLatin1Char('+'), QLatin1Char('-'));
    text.replace(QLatin1Char('/'), QLatin1Char('_'));
    text.remove(QLatin1Char('='));
    return text;
}

QByteArray fromBase64Url(QString text)
{
    text.replace(QLatin1Char('-'), QLatin1Char('+'));
    text.replace(QLatin1Char('_'), QLatin1Char('/'));
    // The decoder skips "=", so the padding never changes the result; it only completes the
    // final quantum.
    text.append(QLatin1String("=="));
    return QByteArray::fromBase64(text.toUtf8());
}

bool fromBase64UrlStrict(const char *text, int length, QByteArray *out)
{
    // The value of each byte in the alphabet, -1 for every other byte.
    static const struct Table
    {
        signed char value[256];
        Table()
        {
            const char alphabet[] =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
            for (signed char &entry : value)
                entry = -1;
            for (int i = 0; i < 64; ++i)
                value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        }
    } table;
    out->clear();
    if (length < 0 || length % 4 == 1)
        return false;
    out->resize(length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1));
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    auto *write = reinterpret_cast<unsigned char *>(out->data());
    // Four characters make three bytes; one outside the alphabet makes their OR negative.
    const int whole = length / 4;
    for (int quad = 0; quad < whole; ++quad, in += 4) {
        const int a = table.value[in[0]];
        const int b = table.value[in[1]];
        const int c = table.value[in[2]];
        const int d = table.value[in[3]];
        if ((a | b | c | d) < 0) {
            out->clear();
            return false;
        }
        const uint32_t bits =
            uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        *write++ = static_cast<unsigned char>(bits >> 16);
        *write++ = static_cast<unsigned char>(bits >> 8);
        *write++ = static_cast<unsigned char>(bits);
    }
    // Two or three characters left: one or two bytes, the bits past them dropped.
    const int rest = length % 4;
    uint32_t bits = 0;
    for (int i = 0; i < rest; ++i) {
        const int value = table.value[in[i]];
        if (value < 0) {
            out->clear();
            return false;
        }
        bits |= uint32_t(value) << (18 - 6 * i);
    }
    for (int i = 0; i + 1 < rest; ++i)
        *write++ = static_cast<unsigned char>(bits >> (16 - 8 * i));
    return true;
}

QString toHexString(const QByteArray &data)
{
    return QString::fromLatin1(data.toHex());
}

QByteArray fromHexString(const QString &text)
{
    return QByteArray::fromHex(text.toUtf8());
}
