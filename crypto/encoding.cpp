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

QString toHexString(const QByteArray &data)
{
    return QString::fromLatin1(data.toHex());
}

QByteArray fromHexString(const QString &text)
{
    return QByteArray::fromHex(text.toUtf8());
}
