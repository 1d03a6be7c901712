#ifndef PROXYHEADER_H
#define PROXYHEADER_H

#include <cstddef>
#include <string>

// The header a load balancer puts before a connection's own bytes to tell the server who the
// client is: the PROXY protocol, version 2 (binary) or version 1 (one line of text).
struct ProxyHeader
{
    enum class Status {
        // What has arrived so far may still become a header.
        NeedMore,
        // Not a PROXY header, or a malformed one: the connection is to be closed.
        Invalid,
        Complete,
    };

    Status status = Status::NeedMore;
    // Its length in bytes, once complete; what follows belongs to the connection.
    std::size_t length = 0;
    // The client's address (IPv4 dotted, IPv6 as RFC 5952 text; an IPv4-mapped IPv6 address as
    // IPv4). Empty when the header names no client (a balancer's own check, or an unknown
    // protocol): the connection's own address stands.
    std::string source;
};

// The longest header read: version 1 is at most 107 bytes; version 2's addresses take at most
// 216, and the rest leaves room for the extensions a balancer may add.
constexpr std::size_t maxProxyHeaderSize = 16 + 1024;

// Parses the bytes a connection sent first. Needs no more than maxProxyHeaderSize of them.
ProxyHeader parseProxyHeader(const unsigned char *data, std::size_t size);

#endif
