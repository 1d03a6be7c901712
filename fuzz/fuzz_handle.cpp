// GameServer::handle with any method, path and body: the route, the strict body reader, the
// decoders and, for a report, the decryption. Input: method, path and body, separated.
#include "fuzz/fuzzinput.h"
#include "gameserver/gameserver.h"
#include "gameserver/store/reportstore.h"
#include "tests/support/reportfixture.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <openssl/crypto.h>

#include <cstdlib>

namespace {

GameServer *server = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // OpenSSL set up here, not first on the store's writer thread (which draws claims): set up
    // there, its per-thread state outlived the thread.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    static QCoreApplication app(*argc, *argv);
    static QTemporaryDir dir;
    static ReportStore store;
    static EventFile event = reportfixture::event(3);
    QString error;
    if (!dir.isValid() || !store.open(dir.filePath(QStringLiteral("records.db")), &error))
        std::abort();
    // Before Qt Sql's own statics, registered while opening, go at exit.
    std::atexit([] { store.close(); });
    static GameServer instance(event, &store);
    server = &instance;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> parts = fuzzinput::split(fuzzinput::bytes(data, size), 3);
    const ServerReply reply = server->handle(parts[0], parts[1], parts[2]);
    // Every reply is a JSON object with a status the transport can send.
    if (reply.status < 200 || reply.status > 599 || !reply.body.startsWith('{'))
        std::abort();
    return 0;
}
