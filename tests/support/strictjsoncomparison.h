#ifndef STRICTJSONCOMPARISON_H
#define STRICTJSONCOMPARISON_H

// The server's JSON reader (gameserver/strictjson.h) held against the reference parser, for the
// test and the fuzz target alike: each function is empty when both decide a text alike, for the
// same reason and with the same values, and otherwise says what differs.
#include "gameserver/strictjson.h"
#include "tests/support/jsonreference.h"

#include <cmath>

namespace strictjsoncomparison {

inline QByteArray describe(const QByteArray &text)
{
    return text.size() > 120 ? text.left(120).toPercentEncoding() + "..."
                             : text.toPercentEncoding();
}

inline bool sameScalar(const JsonScalar &a, const JsonScalar &b)
{
    return a.type == b.type && a.boolean == b.boolean && a.text == b.text &&
           (a.number == b.number || (std::isnan(a.number) && std::isnan(b.number))) &&
           std::signbit(a.number) == std::signbit(b.number);
}

// The reference takes a NUL byte outside a string for the end of the text and ignores what
// follows it; the server refuses such a text as one with text after its value.
inline bool endsEarlyForTheReference(bool theirVerdict, const QByteArray &text)
{
    return theirVerdict && text.contains('\0');
}

// Empty when both readers agree, else what differs.
inline QByteArray flatDifference(const QByteArray &body)
{
    FlatJsonObject ours;
    FlatJsonObject theirs;
    QString ourReason;
    QString theirReason;
    const bool ourVerdict = parseFlatJsonObject(body, &ours, &ourReason);
    bool theirVerdict = jsonreference::parseFlatJsonObject(body, &theirs, &theirReason);
    if (endsEarlyForTheReference(theirVerdict, body)) {
        theirVerdict = false;
        theirReason = QStringLiteral("the body is not valid JSON");
        theirs.clear();
    }
    if (ourVerdict != theirVerdict || ourReason != theirReason) {
        return describe(body) + ": ours " + QByteArray::number(ourVerdict) + " (" +
               ourReason.toUtf8() + "), reference " + QByteArray::number(theirVerdict) + " (" +
               theirReason.toUtf8() + ")";
    }
    if (ours.size() != theirs.size())
        return describe(body) + ": member counts differ";
    for (auto it = theirs.cbegin(); it != theirs.cend(); ++it)
        if (!ours.contains(it.key()) || !sameScalar(ours.value(it.key()), it.value()))
            return describe(body) + ": member " + it.key().toPercentEncoding() + " differs";
    return QByteArray();
}

inline QByteArray rowsDifference(const QByteArray &text)
{
    int ours[2] = {-1, -1};
    int theirs[2] = {-1, -1};
    const bool ourVerdict = parseBooleanRows(text, 22, 10, &ours[0], &ours[1]);
    bool theirVerdict = jsonreference::parseBooleanRows(text, 22, 10, &theirs[0], &theirs[1]);
    theirVerdict = theirVerdict && !endsEarlyForTheReference(theirVerdict, text);
    if (ourVerdict != theirVerdict ||
        (ourVerdict && (ours[0] != theirs[0] || ours[1] != theirs[1])))
        return describe(text) + ": ours " + QByteArray::number(ourVerdict) + ", reference " +
               QByteArray::number(theirVerdict);
    return QByteArray();
}

inline QByteArray stringsDifference(const QByteArray &text)
{
    QList<QByteArray> ours;
    QList<QByteArray> theirs;
    const bool ourVerdict = parseStringArray(text, &ours);
    bool theirVerdict = jsonreference::parseStringArray(text, &theirs);
    theirVerdict = theirVerdict && !endsEarlyForTheReference(theirVerdict, text);
    if (ourVerdict != theirVerdict || (ourVerdict && ours != theirs))
        return describe(text) + ": ours " + QByteArray::number(ourVerdict) + ", reference " +
               QByteArray::number(theirVerdict);
    return QByteArray();
}

} // namespace strictjsoncomparison

#endif
