// Writes the seed corpus of every fuzz target: valid inputs of each kind, made the way the game
// and the server make them, and a few of the refusals. Usage: velmora-fuzz-seeds CORPUS_DIR
#include "crypto/encoding.h"
#include "crypto/tablecipher.h"
#include "fuzz/fuzzinput.h"
#include "protocol/protocol.h"
#include "tests/support/reportfixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>

using namespace reportfixture;

namespace {

// Creates the folder and any missing parents first. Returns false if the folder cannot be made,
// the file cannot be opened, or fewer bytes were written than the content holds. Opening for
// writing only replaces the content of an existing file of that name.
bool write(const QString &folder, const QString &name, const QByteArray &content)
{
    if (!QDir().mkpath(folder))
        return false;
    QFile file(QDir(folder).filePath(name));
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Gives the four raw bytes of the integer in the machine's byte order; on a little-endian machine,
// 25 gives 19 00 00 00 and -1 gives ff ff ff ff.
QByteArray keyIndexBytes(qint32 keyIndex)
{
    return QByteArray(reinterpret_cast<const char *>(&keyIndex), sizeof keyIndex);
}

} // namespace

// Every seed is attempted even after one fails, since `ok &= write(...)` always evaluates the
// write. The exit status is 2 for a wrong argument count, 1 if any write failed, and 0 otherwise.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmora-fuzz-seeds CORPUS_DIR\n");
        return 2;
    }
    const QDir corpus(QString::fromLocal8Bit(argv[1]));
    const EventFile event = reportfixture::event(3);
    const TableKeys tables = event.tableKeys();
    // The first argument cycles through 0 to 6 and then wraps: i = 7 gives code(0, 7).
    QStringList eight;
    for (int i = 0; i < 8; ++i)
        eight << code(i % 7, i);
    const PlainReport playing = plainReport({code(1, 0), code(2, 0)}, 8, 0);
    const PlainReport won = plainReport(eight, 2, 3);
    const SealedReport sealed = seal(event, won, 42, 7);
    const QByteArray base = protocol::basePath;
    const QByteArray answer = base + protocol::clientToken + "/answer";
    bool ok = true;

    const QString handle = corpus.filePath(QStringLiteral("fuzz_handle"));
    // Each handle seed is a method, a path and a body joined by fuzzinput::join; a GET carries an
    // empty body.
    ok &= write(handle, "lines", fuzzinput::join({"GET", base + "lines", ""}));
    ok &= write(handle, "answer", fuzzinput::join({"POST", answer, R"({"answer":"s1-code-3"})"}));
    // The same name appears twice, with a string and then an array as its value.
    ok &= write(handle, "repeated-name",
                fuzzinput::join({"POST", answer, R"({"answer":"a","answer":[1]})"}));
    ok &=
        write(handle, "report", fuzzinput::join({"POST", reportPath(sealed), reportBody(sealed)}));
    ok &= write(handle, "key-index",
                fuzzinput::join({"POST", base + protocol::clientToken + "/check/x/007", "{}"}));

    const QString verifier = corpus.filePath(QStringLiteral("fuzz_reportverifier"));
    for (const auto &[name, plain] :
         {std::pair{"playing", playing}, std::pair{"won", won},
          std::pair{"object-in-answers",
                    PlainReport{playing.board, R"([{"x":[0],"x":1}])", "0"}}}) {
        // Each verifier seed is one leading byte followed by the report's board, answers and
        // lines, joined. The third seed reuses the playing board but puts an object with a
        // repeated name into the answers.
        ok &= write(verifier, name,
                    char(17) + fuzzinput::join({plain.board, plain.answers, plain.lines}));
    }

    const QString json = corpus.filePath(QStringLiteral("fuzz_strictjson"));
    ok &= write(json, "report", reportBody(sealed));
    ok &= write(json, "answer", R"({"answer":"\u043a\u043e\u0442","n":-1.5e3,"t":true,"z":null})");
    ok &= write(json, "board", playing.board);
    ok &= write(json, "answers", won.answers);

    const QString eventFile = corpus.filePath(QStringLiteral("fuzz_eventfile"));
    ok &= write(eventFile, "event", eventJson(3));
    ok &= write(eventFile, "no-goal", eventJson(0));

    const QString encoding = corpus.filePath(QStringLiteral("fuzz_encoding"));
    // The explicit length keeps the embedded zero byte; without it, the array would stop at that
    // byte. The same holds for the three bytes of the hex seed.
    ok &= write(encoding, "base64url", toBase64Url(QByteArray("\xfb\xff\x00 digest", 10)).toUtf8());
    ok &= write(encoding, "hex", toHexString(QByteArray("\x00\xab\xff", 3)).toUpper().toUtf8());
    ok &= write(encoding, "signature", sealed.signature.toUtf8());

    const QString cipher = corpus.filePath(QStringLiteral("fuzz_tablecipher"));
    // Each cipher seed is the key index's four bytes followed by data encrypted under that index.
    // The indices include 256 and a negative one.
    for (const qint32 keyIndex : {0, 25, 256, -1}) {
        ok &= write(cipher, QStringLiteral("key-%1").arg(keyIndex),
                    keyIndexBytes(keyIndex) + encryptData(tables, won.answers, keyIndex));
    }
    // Encrypting an empty plaintext still yields a ciphertext to follow the index bytes.
    ok &= write(cipher, "empty-plaintext", keyIndexBytes(7) + encryptData(tables, "", 7));

    // A balancer's headers, each followed by the start of a TLS handshake.
    const QString proxy = corpus.filePath(QStringLiteral("fuzz_proxyheader"));
    const QByteArray hello = QByteArray::fromHex("160301020001");
    // Text headers for the TCP4, TCP6 and UNKNOWN forms, each ended by CRLF before the handshake
    // bytes.
    ok &= write(proxy, "v1-tcp4", "PROXY TCP4 203.0.113.7 198.51.100.1 40000 8443\r\n" + hello);
    ok &= write(proxy, "v1-tcp6", "PROXY TCP6 2001:db8::7 2001:db8::1 40000 8443\r\n" + hello);
    ok &= write(proxy, "v1-unknown", "PROXY UNKNOWN\r\n" + hello);
    // Binary headers, written as hex, followed by the same handshake bytes.
    ok &= write(proxy, "v2-tcp4",
                QByteArray::fromHex("0d0a0d0a000d0a515549540a2111000ccb007107c63364019c4020fb") +
                    hello);
    ok &= write(proxy, "v2-local", QByteArray::fromHex("0d0a0d0a000d0a515549540a20000000") + hello);

    if (!ok) {
        std::fprintf(stderr, "velmora-fuzz-seeds: cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
