#include "crypto/encoding.h"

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
    if (length < 0 || length % 4 == 1)
        return false;
    out->resize(length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1));
    char *write = out->data();
    uint32_t bits = 0;
    int held = 0;
    for (int i = 0; i < length; ++i) {
        const int value = table.value[static_cast<unsigned char>(text[i])];
        if (value < 0)
            return false;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            *write++ = static_cast<char>((bits >> held) & 0xff);
        }
    }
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
