// The PROXY header parser with any first bytes of a connection: a header it takes is one it
// would also have taken arriving a byte at a time, and it never claims more than it was given.
#include "gameserver/frontend/proxyheader.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const ProxyHeader header = parseProxyHeader(data, size);
    if (header.status != ProxyHeader::Status::Complete)
        return 0;
    if (header.length == 0 || header.length > size || header.length > maxProxyHeaderSize)
        std::abort();
    // What follows the header does not change it.
    const ProxyHeader exact = parseProxyHeader(data, header.length);
    if (exact.status != header.status || exact.length != header.length ||
        exact.source != header.source)
        std::abort();
    for (size_t prefix = 0; prefix < header.length; ++prefix)
        if (parseProxyHeader(data, prefix).status != ProxyHeader::Status::NeedMore)
            std::abort();
    return 0;
}
