#include "exchange/compiledevent.h"

namespace {

// Linked into every test of the game: its requests go to servers on this machine, never to the
// host that the event names, which may be a real server or a name that does not resolve.
struct LocalServer
{
    LocalServer() { redirectServerHost(QStringLiteral("localhost")); }
} localServer;

} // namespace
