#ifndef PROTOCOL_H
#define PROTOCOL_H

#include <QJsonValue>
#include <QString>

#include <cmath>
#include <limits>

// What the client and the game server agree on. The host comes from the event file at build
// time (VELMORA_SERVER_HOST); the port and the base path are fixed.
namespace protocol {

constexpr char serverHost[] = VELMORA_SERVER_HOST;
constexpr int serverPort = 8443;
constexpr char basePath[] = "/velmora_brickfall/";

// "https://" + host + ":8443/velmora_brickfall/"; request paths are appended as they are.
inline QString baseUrl()
{
    return QStringLiteral("https://%1:%2%3")
        .arg(QLatin1String(serverHost))
        .arg(serverPort)
        .arg(QLatin1String(basePath));
}

// Reads an integer member of a reply: a missing member, a non-number, a number with a
// fraction or one outside the int range gives 0.
inline int wholeNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (std::floor(number) != number || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(number);
}

} // namespace protocol

#endif
