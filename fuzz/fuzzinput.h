#ifndef FUZZINPUT_H
#define FUZZINPUT_H

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>

namespace fuzzinput {

// Inputs of several parts keep them apart with this pair of bytes, which UTF-8 text never holds.
constexpr char separator[] = "\xff\xfe";

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size));
}

// Exactly `count` parts: missing ones are empty, extra separators stay in the last part.
inline QList<QByteArray> split(const QByteArray &input, int count)
{
    QList<QByteArray> parts;
    int from = 0;
    for (int i = 0; i < count - 1; ++i) {
        const int at = input.indexOf(separator, from);
        if (at < 0)
            break;
        parts.append(input.mid(from, at - from));
        from = at + 2;
    }
    parts.append(input.mid(from));
    while (parts.size() < count)
        parts.append(QByteArray());
    return parts;
}

inline QByteArray join(const QList<QByteArray> &parts)
{
    QByteArray joined;
    for (int i = 0; i < parts.size(); ++i)
        joined += (i > 0 ? QByteArray(separator) : QByteArray()) + parts[i];
    return joined;
}

} // namespace fuzzinput

#endif
