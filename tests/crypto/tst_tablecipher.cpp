/*
 * Tests the table cipher against independent recomputations with OpenSSL. The cipher turns a pair
 * of byte tables and a key index into a key, and from that key into an IV. Every test runs against
 * one pair of pseudo-random tables built at start-up; keyFor wraps the key derivation for
 * comparisons. The checks cover how the index is reduced, the SHA3-256 chain behind the key,
 * AES-256-CBC output under that key and IV, rejection of malformed ciphertext lengths, the effect
 * of each table, and the file wrappers.
 */
#include "crypto/aes.h"
#include "crypto/sha3.h"
#include "crypto/tablecipher.h"
#include "tests/crypto/opensslreference.h"
#include "tests/support/fileroundtrip.h"
#include "tests/support/warningguard.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using reference::bytes;

namespace {

// Made-up tables from a linear congruential sequence: the crypto knows no event of its own,
// and position 256 differs from position 0, as an event's random bytes do.
struct Tables
{
    unsigned char keyTable[keyTableSize];
    unsigned char keySeedTable[keyTableSize];

    // The seed is a by-value copy that advances once per byte and carries on from the key table
    // into the seed table, so the two arrays differ. Bits 16-23 of each state are taken. For seed
    // 8 the first state is 8 * 1103515245 + 12345 mod 2^32 = 238199713, and 238199713 >> 16 =
    // 3634, so keyTable[0] is 3634 mod 256 = 50.
    explicit Tables(uint32_t seed)
    {
        for (unsigned char *table : {keyTable, keySeedTable}) {
            for (int i = 0; i < keyTableSize; ++i) {
                seed = seed * 1103515245u + 12345u;
                table[i] = uint8_t(seed >> 16);
            }
        }
    }
    // Pairs the arrays as key table, then seed table. otherTablesGiveOtherCiphertext builds a
    // TableKeys by hand that mixes arrays from two Tables.
    TableKeys keys() const { return TableKeys{keyTable, keySeedTable}; }
};

// Seed 8 gives the shared tables; otherTablesGiveOtherCiphertext builds a second pair from seed 7.
const Tables tables(8);
// Defined after tables, so within this translation unit tables is already filled when keys() reads
// its arrays.
const TableKeys keys = tables.keys();

// Returns the tableKeySize-byte key for an index under the shared tables; comparing two results
// shows whether two indices pick the same key.
QByteArray keyFor(uint32_t keyIndex)
{
    QByteArray key(tableKeySize, Qt::Uninitialized);
    deriveTableKey(keys, keyIndex, bytes(key));
    return key;
}

} // namespace

class TestTableCipher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void keyIndexReducesModulo257_data();
    void keyIndexReducesModulo257();
    void keyFollowsTheDigestChain();
    void ciphertextIsAesCbcUnderDerivedKeyAndIv_data();
    void ciphertextIsAesCbcUnderDerivedKeyAndIv();
    void decryptDataUndoesEncryptData();
    void decryptDataRefusesMalformedCiphertext_data();
    void decryptDataRefusesMalformedCiphertext();
    void tableDecryptReportsMalformedCiphertext();
    void otherTablesGiveOtherCiphertext();
    void fileWrappersRoundTrip();
};

void TestTableCipher::keyIndexReducesModulo257_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::addColumn<bool>("same");
    // Each equal pair differs by exactly 257.
    QTest::newRow("0 and 257") << 0 << 257 << true;
    QTest::newRow("25 and 282") << 25 << 282 << true;
    // Taken as unsigned: 2^32 - 1 = 257 * 16711935, and 2^32 - 2 leaves 256.
    QTest::newRow("-1 and 0") << -1 << 0 << true;
    QTest::newRow("-2 and 256") << -2 << 256 << true;
    QTest::newRow("0 and 1") << 0 << 1 << false;
    // 256 is the largest residue modulo 257 and must stay apart from 0, which it would not under a
    // reduction modulo 256.
    QTest::newRow("0 and 256") << 0 << 256 << false;
    QTest::newRow("25 and 26") << 25 << 26 << false;
}

void TestTableCipher::keyIndexReducesModulo257()
{
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(bool, same);
    QCOMPARE(keyFor(uint32_t(first)) == keyFor(uint32_t(second)), same);
    const QByteArray data("board report");
    // Equal ciphertexts stand for equal keys because the IV comes from the key, so encryption is
    // deterministic.
    QCOMPARE(encryptData(keys, data, first) == encryptData(keys, data, second), same);
}

void TestTableCipher::keyFollowsTheDigestChain()
{
    // The chain recomputed with OpenSSL's SHA3-256: 256 blocks of 0xFF whose first byte mixes
    // both tables at the position that the previous digest's first byte chose.
    for (uint32_t keyIndex : {0u, 25u, 256u, 1000u}) {
        // For index 1000 the chain starts at position 1000 - 3 * 257 = 229.
        uint32_t position = keyIndex % 257;
        QByteArray block(256, char(0xff));
        QByteArray digest;
        for (int link = 0; link < 256; ++link) {
            block[0] = char(tables.keyTable[position] ^ tables.keySeedTable[position]);
            digest = reference::digest(EVP_sha3_256(), block, 32);
            // After the first link the position comes from a digest byte and so lies in 0..255;
            // only the starting index can reach position 256.
            position = uint8_t(digest[0]);
        }
        QCOMPARE(keyFor(keyIndex), digest);
    }
}

void TestTableCipher::ciphertextIsAesCbcUnderDerivedKeyAndIv_data()
{
    QTest::addColumn<int>("keyIndex");
    QTest::addColumn<int>("length");
    QTest::newRow("index 25, empty") << 25 << 0;
    QTest::newRow("index 0, 16 bytes") << 0 << 16;
    QTest::newRow("index 255, 17 bytes") << 255 << 17;
    QTest::newRow("index 256, 1000 bytes") << 256 << 1000;
}

void TestTableCipher::ciphertextIsAesCbcUnderDerivedKeyAndIv()
{
    QFETCH(int, keyIndex);
    QFETCH(int, length);
    // Seeding with the length makes each row's data the same on every run.
    QRandomGenerator random(static_cast<quint32>(length));
    const QByteArray data = reference::randomBytes(random, length);
    const QByteArray key = keyFor(uint32_t(keyIndex));
    const QByteArray iv = sha3Digest(key).left(16);
    QByteArray exportedKey(tableKeySize, Qt::Uninitialized);
    QByteArray exportedIv(aesBlockSize, Qt::Uninitialized);
    deriveTableKeyAndIv(keys, uint32_t(keyIndex), bytes(exportedKey), bytes(exportedIv));
    QCOMPARE(exportedKey, key);
    QCOMPARE(exportedIv, iv);

    const QByteArray cipher = encryptData(keys, data, keyIndex);
    // PKCS-style padding always adds at least one byte: 0 bytes give 16, 16 give 32, 17 give 32
    // and 1000 give 1008.
    QCOMPARE(cipher.size(), length / 16 * 16 + 16);
    QCOMPARE(cipher, reference::aes256Cbc(true, key, iv, data));

    QByteArray buffer(cipher.size(), Qt::Uninitialized);
    // The output buffer must hold the padded size, which is why it takes the reference
    // ciphertext's length.
    tableEncrypt(keys, keyIndex, bytes(data), data.size(), bytes(buffer));
    QCOMPARE(buffer, cipher);
}

void TestTableCipher::decryptDataUndoesEncryptData()
{
    QRandomGenerator random(257);
    // -1 wraps to 2^32 - 1 and so reduces to 0, and 100000 reduces to 100000 - 257 * 389 = 27.
    for (int keyIndex : {0, 1, 25, 128, 255, 256, 257, -1, 100000}) {
        // Lengths 0 to 70 cross the 16-byte block boundary several times, each with its own
        // padding length.
        for (int length = 0; length <= 70; ++length) {
            const QByteArray data = reference::randomBytes(random, length);
            const QByteArray back = decryptData(keys, encryptData(keys, data, keyIndex), keyIndex);
            QCOMPARE(back, data);
            // An empty plaintext must come back as an empty but non-null array, so that it stays
            // distinct from the null result of a refused ciphertext.
            QVERIFY(!back.isNull());
        }
    }
}

void TestTableCipher::decryptDataRefusesMalformedCiphertext_data()
{
    QTest::addColumn<QByteArray>("cipher");
    // Twenty bytes pad to a 32-byte, two-block ciphertext, and every row below is cut from it.
    const QByteArray valid = encryptData(keys, QByteArray(20, 'p'), 25);
    // The first block alone decrypts to sixteen 'p's: padding byte 0x70 is out of range.
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("15 bytes") << valid.left(15);
    QTest::newRow("17 bytes") << valid.left(17);
    // 31 and 33 bytes are not whole blocks.
    QTest::newRow("one byte short") << valid.left(31);
    QTest::newRow("one byte long") << valid + 'x';
    QTest::newRow("no padding block") << valid.left(16);
}

void TestTableCipher::decryptDataRefusesMalformedCiphertext()
{
    QFETCH(QByteArray, cipher);
    // A refused ciphertext yields an empty QByteArray instead of partial plaintext.
    QCOMPARE(decryptData(keys, cipher, 25), QByteArray());
}

void TestTableCipher::tableDecryptReportsMalformedCiphertext()
{
    const QByteArray valid = encryptData(keys, QByteArray(20, 'p'), 7);
    QByteArray out(valid.size(), Qt::Uninitialized);
    int outLen = 0;
    // outLen reports the plaintext length after the padding is stripped: 32 bytes in, 20 out.
    tableDecrypt(keys, 7, bytes(valid), valid.size(), bytes(out), &outLen);
    QCOMPARE(outLen, 20);
    QCOMPARE(out.left(outLen), QByteArray(20, 'p'));

    // The lengths cover an empty input, a first block with bad padding, a partial block and a
    // negative length, and each must set outLen to -1.
    for (int length : {0, 16, 17, -16}) {
        outLen = 0;
        tableDecrypt(keys, 7, bytes(valid), length, bytes(out), &outLen);
        QCOMPARE(outLen, -1);
    }
}

void TestTableCipher::otherTablesGiveOtherCiphertext()
{
    const Tables other(7);
    const QByteArray data("the same plaintext");
    for (int keyIndex : {0, 25, 256}) {
        const QByteArray cipher = encryptData(other.keys(), data, keyIndex);
        QVERIFY(cipher != encryptData(keys, data, keyIndex));
        QCOMPARE(decryptData(other.keys(), cipher, keyIndex), data);

        // Each table on its own changes the key.
        const TableKeys mixed{tables.keyTable, other.keySeedTable};
        // mixed shares its key table with keys and its seed table with other, so it must differ
        // from both.
        QVERIFY(encryptData(mixed, data, keyIndex) != cipher);
        QVERIFY(encryptData(mixed, data, keyIndex) != encryptData(keys, data, keyIndex));
    }
}

void TestTableCipher::fileWrappersRoundTrip()
{
    const QByteArray plain(1000, 'f');
    const FileRoundTrip trip = fileRoundTrip(
        plain, [](const char *in, const char *out) { return tableEncryptFile(keys, 282, in, out); },
        [](const char *in, const char *out) { return tableDecryptFile(keys, 25, in, out); });
    QCOMPARE(trip.encryptResult, 0);
    // The file holds exactly what encryptData gives for the same bytes.
    QCOMPARE(trip.cipher, encryptData(keys, plain, 25));
    QCOMPARE(trip.decryptResult, 0);
    QCOMPARE(trip.back, plain);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray missing = QFile::encodeName(dir.filePath("missing"));
    const QByteArray notCipher = QFile::encodeName(dir.filePath("plain"));
    const QByteArray out = QFile::encodeName(dir.filePath("out"));
    QFile file(QFile::decodeName(notCipher));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(plain);
    file.close();
    // Both failures return -1, one for an input that cannot be opened and one for 1000 bytes that
    // are no whole number of blocks.
    QCOMPARE(tableEncryptFile(keys, 25, missing, out), -1);
    QCOMPARE(tableDecryptFile(keys, 25, notCipher, out), -1);
    // Neither failed call may leave a file at the output path.
    QVERIFY(!QFile::exists(QFile::decodeName(out)));
}

QTEST_GUILESS_MAIN(TestTableCipher)
#include "tst_tablecipher.moc"
