/*
 * Gives the game's server base URL from the compiled-in host, unless a non-empty redirect host has
 * been set.
 */
#include "exchange/compiledevent.h"

#include "protocol/protocol.h"

namespace {

QString &redirectedHost()
{
    // Function-local, so it is created on first use.
    static QString host;
    return host;
}

} // namespace

QString serverBaseUrl()
{
    const QString &redirected = redirectedHost();
    return protocol::baseUrl(redirected.isEmpty() ? QString::fromLatin1(compiledServerHost)
                                                  : redirected);
}

void redirectServerHost(const QString &host)
{
    redirectedHost() = host;
}
