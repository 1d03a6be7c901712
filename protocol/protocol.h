#ifndef PROTOCOL_H
#define PROTOCOL_H

#include <QJsonValue>
#include <QString>

#include <cmath>
#include <limits>

// What the game and its server agree on, the same for every event; the server's host is the
// event's (the game's comes with its compiled-in event, compiledevent.h).
namespace protocol {

constexpr int serverPort = 8443;
constexpr char basePath[] = "/velmora_brickfall/";

// "https://" + host + ":8443/velmora_brickfall/"; request paths are appended as they are.
inline QString baseUrl(const QString &host)
{
    return QStringLiteral("https://%1:%2%3").arg(host).arg(serverPort).arg(QLatin1String(basePath));
}

// Begins the path of every request of the game scene.
constexpr char clientToken[] = "Qm7TzPw2LkVr9XcN4HsJd8FgBy";

// Bind the board report's signature to this game; hex, decoded as standard hex.
constexpr char reportSalt16[] = "5e0d1f7a93c24b68a1f03e9d7c6b2a41";
constexpr char reportSalt32[] = "0f4e8a2d6c1b9e7f3a5d2c8b4e6f1a0d9c3b7e5a2f8d4c6b1e9a7f3d5c2b8e4a";

// The key index under which the inner secret is sealed.
constexpr int sealedSecretKeyIndex = 25;

// Reads a JSON number that is a whole value within the range of int; false for anything else:
// a missing member, a non-number, a number with a fraction or one outside the int range.
inline bool readWholeNumber(const QJsonValue &value, int *out)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (std::floor(number) != number || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max())
        return false;
    *out = static_cast<int>(number);
    return true;
}

// Reads an integer member of a reply, 0 for anything readWholeNumber refuses.
inline int wholeNumber(const QJsonValue &value)
{
    int number = 0;
    return readWholeNumber(value, &number) ? number : 0;
}

} // namespace protocol

#endif
