#ifndef PROTOCOL_H
#define PROTOCOL_H

#include <QString>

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

} // namespace protocol

#endif
