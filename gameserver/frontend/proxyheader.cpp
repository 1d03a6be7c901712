/*
 * Reads the PROXY header a load balancer sends before a connection's own bytes, as far as it has
 * arrived. parseProxyHeader picks version 2 or version 1 by the first byte, and each parser
 * answers with one of three results. NeedMore means what arrived is still a valid prefix. Invalid
 * means the bytes cannot become a header. Complete carries the header's length and, for a TCP
 * client, its address as text.
 */
#include "gameserver/frontend/proxyheader.h"

#include "gameserver/common/plaindecimal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

// The values below are those of the PROXY protocol's description (versions 1 and 2).
constexpr unsigned char signature[12] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                         0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
// The 12-byte signature, then bytes 12 to 15: version and command, family, and a two-byte length
// of what follows.
constexpr std::size_t fixedPart = 16;
constexpr unsigned char version2 = 0x20;
constexpr unsigned char commandLocal = 0x00;
constexpr unsigned char commandProxy = 0x01;
constexpr unsigned char familyUnspecified = 0x00;
constexpr unsigned char tcp4 = 0x11;
constexpr unsigned char udp4 = 0x12;
constexpr unsigned char tcp6 = 0x21;
constexpr unsigned char udp6 = 0x22;
constexpr unsigned char unixStream = 0x31;
constexpr unsigned char unixDatagram = 0x32;
// Source address, destination address, source port, destination port: 12 bytes; the IPv6 block is
// 36.
constexpr std::size_t inet4Block = 4 + 4 + 2 + 2;
constexpr std::size_t inet6Block = 16 + 16 + 2 + 2;
constexpr std::size_t unixBlock = 108 + 108;

constexpr char version1Start[] = "PROXY ";
// The parser looks for the newline only within this many bytes.
constexpr std::size_t maxVersion1Line = 107;

// A default ProxyHeader has status NeedMore, so the parsers return ProxyHeader() to ask for more
// bytes.
ProxyHeader invalid()
{
    ProxyHeader header;
    header.status = ProxyHeader::Status::Invalid;
    return header;
}

ProxyHeader complete(std::size_t length, std::string source)
{
    ProxyHeader header;
    header.status = ProxyHeader::Status::Complete;
    header.length = length;
    header.source = std::move(source);
    return header;
}

std::string formatAddress(int family, const unsigned char *address)
{
    static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 client seen through an IPv6 socket is the same client as over IPv4, for the
    // throttle as for the log.
    if (family == AF_INET6 && std::memcmp(address, mappedPrefix, sizeof mappedPrefix) == 0) {
        family = AF_INET;
        address += sizeof mappedPrefix;
    }
    // When inet_ntop fails, the source is empty and the connection's own address stands.
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(family, address, text, sizeof text) == nullptr)
        return std::string();
    return text;
}

ProxyHeader parseVersion2(const unsigned char *data, std::size_t size)
{
    // Only the bytes present are compared, so a correct partial signature waits for more instead
    // of failing.
    const std::size_t compared = std::min(size, sizeof signature);
    if (std::memcmp(data, signature, compared) != 0)
        return invalid();
    if (size < fixedPart)
        return ProxyHeader();
    const unsigned char versionAndCommand = data[12];
    const unsigned char family = data[13];
    // The length is big-endian. For example, bytes 0x00 0x0c give 12, so the header is 28 bytes in
    // all. Any length above 1024 is refused before more is awaited.
    const std::size_t length = static_cast<std::size_t>(data[14]) << 8 | data[15];
    const unsigned char command = versionAndCommand & 0x0f;
    if ((versionAndCommand & 0xf0) != version2 ||
        (command != commandLocal && command != commandProxy) ||
        fixedPart + length > maxProxyHeaderSize)
        return invalid();
    std::size_t needed = 0;
    switch (family) {
    case familyUnspecified:
        break;
    case tcp4:
    case udp4:
        needed = inet4Block;
        break;
    case tcp6:
    case udp6:
        needed = inet6Block;
        break;
    case unixStream:
    case unixDatagram:
        needed = unixBlock;
        break;
    default:
        return invalid();
    }
    // A balancer's own connection (LOCAL) carries no client, whatever its address block holds.
    if (command == commandProxy && length < needed)
        return invalid();
    // The whole declared length is awaited, extensions after the address block included; the
    // returned length skips them along with the rest.
    if (size < fixedPart + length)
        return ProxyHeader();
    const unsigned char *block = data + fixedPart;
    std::string source;
    // Only a TCP client's address stands for the player; the others name no one this server
    // could tell apart.
    if (command == commandProxy && family == tcp4)
        source = formatAddress(AF_INET, block);
    else if (command == commandProxy && family == tcp6)
        source = formatAddress(AF_INET6, block);
    return complete(fixedPart + length, source);
}

bool isPort(const std::string &text)
{
    int port = 0;
    // A port that parses but exceeds 65535, such as 70000, is refused.
    return parsePlainDecimal(text.data(), text.size(), 5, &port) && port <= 65535;
}

// "PROXY TCP4 <source> <destination> <source port> <destination port>\r\n", the same with TCP6,
// or "PROXY UNKNOWN" followed by anything up to the line's end.
ProxyHeader parseVersion1(const unsigned char *data, std::size_t size)
{
    const std::size_t startLength = sizeof version1Start - 1;
    // As in version 2, a partial "PROXY " such as "PRO" waits for more.
    if (std::memcmp(data, version1Start, std::min(size, startLength)) != 0)
        return invalid();
    const auto *text = reinterpret_cast<const char *>(data);
    const std::size_t scanned = std::min(size, maxVersion1Line);
    const char *newline = static_cast<const char *>(std::memchr(text, '\n', scanned));
    if (newline == nullptr)
        return size >= maxVersion1Line ? invalid() : ProxyHeader();
    const std::size_t lineEnd = static_cast<std::size_t>(newline - text);
    // The line must end in "\r\n" and hold something after "PROXY ".
    if (lineEnd < startLength + 1 || text[lineEnd - 1] != '\r')
        return invalid();
    // The text between "PROXY " and the "\r".
    const std::string line(text + startLength, lineEnd - 1 - startLength);
    // "UNKNOWN" must stand alone or be followed by a space; the length counts the newline.
    if (line.compare(0, 7, "UNKNOWN") == 0 && (line.size() == 7 || line[7] == ' '))
        return complete(lineEnd + 1, std::string());

    std::string fields[5];
    std::size_t from = 0;
    // Four single spaces split the line into exactly five fields. A doubled space makes an empty
    // field, and a missing space makes find fail; either is invalid.
    for (int i = 0; i < 5; ++i) {
        const std::size_t space = i < 4 ? line.find(' ', from) : line.size();
        if (space == std::string::npos || space == from)
            return invalid();
        fields[i] = line.substr(from, space - from);
        from = space + 1;
    }
    // A space left in the last field means a sixth field.
    if (fields[4].find(' ') != std::string::npos)
        return invalid();
    int family = 0;
    if (fields[0] == "TCP4")
        family = AF_INET;
    else if (fields[0] == "TCP6")
        family = AF_INET6;
    else
        return invalid();
    // Sixteen bytes hold an address of either family; the destination is parsed only to check it.
    unsigned char source[16];
    unsigned char destination[16];
    if (inet_pton(family, fields[1].c_str(), source) != 1 ||
        inet_pton(family, fields[2].c_str(), destination) != 1 || !isPort(fields[3]) ||
        !isPort(fields[4]))
        return invalid();
    return complete(lineEnd + 1, formatAddress(family, source));
}

} // namespace

ProxyHeader parseProxyHeader(const unsigned char *data, std::size_t size)
{
    // Nothing read yet is still a possible header.
    if (size == 0)
        return ProxyHeader();
    if (data[0] == signature[0])
        return parseVersion2(data, size);
    if (data[0] == static_cast<unsigned char>(version1Start[0]))
        return parseVersion1(data, size);
    return invalid();
}
