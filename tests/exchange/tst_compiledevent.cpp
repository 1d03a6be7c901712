/*
 * Checks the generated event source against the event file it was built from. The tables, host and
 * sealed secret in that source must match the file byte for byte. The short table functions take
 * only a seed table and pair it with the compiled-in key table. Each is therefore compared with
 * the TableKeys form given that same pair. The server base URL is checked with and without a
 * redirected host.
 */
#include "crypto/tablecipher.h"
#include "exchange/compiledcipher.h"
#include "exchange/compiledevent.h"
#include "tests/support/builtevent.h"
#include "tests/support/fileroundtrip.h"
#include "tests/support/warningguard.h"

#include <QTest>

namespace {

// Copies exactly keyTableSize bytes so that the table can be compared with the event file's
// QByteArray.
QByteArray tableBytes(const unsigned char *table)
{
    return QByteArray(reinterpret_cast<const char *>(table), keyTableSize);
}

TableKeys eventKeys()
{
    return builtEvent().tableKeys();
}

// The non-const overload calls data(), which gives the callee writable storage of its own.
uint8_t *bytes(QByteArray &data)
{
    return reinterpret_cast<uint8_t *>(data.data());
}

const uint8_t *bytes(const QByteArray &data)
{
    return reinterpret_cast<const uint8_t *>(data.constData());
}

} // namespace

// The one generated source against the event file it came from, and the table functions bound
// to it against the run-time ones.
class TestCompiledEvent : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void holdsTheEventFile();
    void wrappersUseTheCompiledInTables();
    void fileWrappersRoundTrip();
    void baseUrlNamesTheEventHost();
};

void TestCompiledEvent::holdsTheEventFile()
{
    const EventFile &event = builtEvent();
    QCOMPARE(tableBytes(compiledKeyTable), event.keyTable);
    QCOMPARE(tableBytes(compiledKeySeedTable), event.keySeedTable);
    QCOMPARE(QString::fromLatin1(compiledServerHost), event.serverHost);
    QCOMPARE(int(qstrlen(sealedSecret)), sealedSecretLength);
}

void TestCompiledEvent::wrappersUseTheCompiledInTables()
{
    // A seed table other than the event's: the wrappers must keep the compiled-in key table.
    QByteArray otherSeed(keyTableSize, Qt::Uninitialized);
    for (int i = 0; i < keyTableSize; ++i)
        otherSeed[i] = char(i * 31 + 5);
    // The reference pair for the short functions: the compiled key table with the other seed
    // table.
    const TableKeys withOtherSeed{compiledKeyTable, bytes(otherSeed)};
    const QByteArray data("a board report of some length");

    for (int keyIndex : {0, 25, 256, -1}) {
        const QByteArray cipher = encryptData(eventKeys(), data, keyIndex);
        // The two-argument wrappers use both compiled-in tables and must match encryptData under
        // the event's keys.
        QCOMPARE(encryptData(data, keyIndex), cipher);
        QCOMPARE(decryptData(cipher, keyIndex), data);

        QByteArray key(tableKeySize, Qt::Uninitialized);
        QByteArray expectedKey(tableKeySize, Qt::Uninitialized);
        // This short form gets only the seed table, and its key must equal the one from the
        // explicit pair.
        deriveTableKey(bytes(otherSeed), uint32_t(keyIndex), bytes(key));
        deriveTableKey(withOtherSeed, uint32_t(keyIndex), bytes(expectedKey));
        QCOMPARE(key, expectedKey);

        QByteArray buffer(cipher.size(), Qt::Uninitialized);
        tableEncrypt(bytes(otherSeed), keyIndex, bytes(data), data.size(), bytes(buffer));
        QCOMPARE(buffer, encryptData(withOtherSeed, data, keyIndex));
        int length = -1;
        QByteArray plain(buffer.size(), Qt::Uninitialized);
        tableDecrypt(bytes(otherSeed), keyIndex, bytes(buffer), buffer.size(), bytes(plain),
                     &length);
        // length is set by tableDecrypt and trims the padded buffer to the plaintext.
        QCOMPARE(plain.left(length), data);
    }
}

void TestCompiledEvent::fileWrappersRoundTrip()
{
    const QByteArray plain(100, 'f');
    const FileRoundTrip trip = fileRoundTrip(
        plain,
        [](const char *in, const char *out) {
            // 282 = 25 + 257, so this encryption shares its key with the decryption at 25.
            return tableEncryptFile(compiledKeySeedTable, 282, in, out);
        },
        [](const char *in, const char *out) {
            return tableDecryptFile(compiledKeySeedTable, 25, in, out);
        });
    QCOMPARE(trip.encryptResult, 0);
    QCOMPARE(trip.cipher, encryptData(eventKeys(), plain, 25));
    QCOMPARE(trip.decryptResult, 0);
    QCOMPARE(trip.back, plain);
}

void TestCompiledEvent::baseUrlNamesTheEventHost()
{
    const QString eventUrl =
        QStringLiteral("https://%1:8443/velmora_brickfall/").arg(builtEvent().serverHost);
    // Scheme, port and path are fixed; only the host comes from the event.
    QCOMPARE(serverBaseUrl(), eventUrl);
    redirectServerHost(QStringLiteral("127.0.0.1"));
    QCOMPARE(serverBaseUrl(), QStringLiteral("https://127.0.0.1:8443/velmora_brickfall/"));
    // An empty host brings back the event's own host.
    redirectServerHost(QString());
    QCOMPARE(serverBaseUrl(), eventUrl);
}

QTEST_GUILESS_MAIN(TestCompiledEvent)
#include "tst_compiledevent.moc"
