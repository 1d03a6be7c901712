/*
 * Tests the AES routines: the block cipher against published vectors, key setup with bad sizes,
 * and CBC against a published example, every short length and OpenSSL. It also covers refusal of
 * malformed ciphertext, the file forms and their cleanup on failure, and the xorBuffer and
 * printHex helpers. cbcEncrypt and cbcDecrypt wrap the pointer-and-length interface in QByteArray
 * calls, and reference::aes256Cbc supplies results computed independently. All random data comes
 * from fixed seeds, so every run checks the same inputs.
 */
#include "crypto/aes.h"
#include "tests/crypto/opensslreference.h"
#include "tests/support/warningguard.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <vector>

using reference::bytes;

namespace {

QByteArray cbcEncrypt(const QByteArray &plain, const QByteArray &key, const QByteArray &iv)
{
    // aesCbcPaddedLength gives the ciphertext size for a plaintext length, so the buffer is
    // exactly as large as the output; the tests below expect length / 16 * 16 + 16.
    QByteArray cipher(int(aesCbcPaddedLength(uint32_t(plain.size()))), Qt::Uninitialized);
    aesCbcEncrypt(bytes(plain), uint32_t(plain.size()), bytes(cipher), bytes(key), bytes(iv));
    return cipher;
}

// The plaintext, or a null array when aesCbcDecrypt refuses. The output buffer is exactly
// inLen bytes, so that the sanitizer catches any write beyond it.
QByteArray cbcDecrypt(const QByteArray &cipher, const QByteArray &key, const QByteArray &iv)
{
    std::vector<uint8_t> out(size_t(cipher.size()));
    // A nonzero start value, so that for the sizes used here a call that leaves outLen unset
    // reaches the range check instead of passing as an empty plaintext.
    int32_t outLen = 12345;
    aesCbcDecrypt(bytes(cipher), uint32_t(cipher.size()), out.data(), &outLen, bytes(key),
                  bytes(iv));
    // -1 is the refusal value; any other negative, or a length above the ciphertext size, stops
    // the run, because copying outLen bytes would read past out.
    if (outLen == -1)
        return QByteArray();
    if (outLen < 0 || outLen > cipher.size())
        qFatal("plaintext length %d out of range", outLen);
    return QByteArray(reinterpret_cast<const char *>(out.data()), outLen);
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A failed open yields a marker, so that a missing file does not compare equal to an empty
    // expected result.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeAll(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // A short write stops the whole run with qFatal, because later checks would otherwise compare
    // against a partial file.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        qFatal("cannot write %s", qPrintable(path));
}

// NIST SP 800-38A section F.2.5, CBC-AES256.Encrypt.
const QByteArray sp80038aKey =
    QByteArray::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const QByteArray sp80038aIv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
const QByteArray sp80038aPlain =
    QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const QByteArray sp80038aCipher =
    QByteArray::fromHex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");

} // namespace

class TestAes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void blockCipherMatchesFips197_data();
    void blockCipherMatchesFips197();
    void unsupportedKeySizeGivesNoRounds();
    void cbcMatchesSp80038aExample();
    void cbcRoundTripsEveryLength();
    void cbcAgreesWithOpenSsl();
    void malformedCiphertextIsRefused_data();
    void malformedCiphertextIsRefused();
    void fileCipherRoundTrips_data();
    void fileCipherRoundTrips();
    void fileFailureLeavesNoOutput_data();
    void fileFailureLeavesNoOutput();
    void xorBufferCombinesBytes();
    void printHexWritesUpperCaseLine_data();
    void printHexWritesUpperCaseLine();
};

void TestAes::blockCipherMatchesFips197_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("cipher");
    QTest::addColumn<int>("rounds");
    // FIPS 197 appendix B (cipher example) and appendix C.1, C.2, C.3 (example vectors).
    QTest::newRow("B AES-128") << QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c")
                               << QByteArray::fromHex("3243f6a8885a308d313198a2e0370734")
                               << QByteArray::fromHex("3925841d02dc09fbdc118597196a0b32") << 10;
    QTest::newRow("C.1 AES-128") << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f")
                                 << QByteArray::fromHex("00112233445566778899aabbccddeeff")
                                 << QByteArray::fromHex("69c4e0d86a7b0430d8cdb78070b4c55a") << 10;
    QTest::newRow("C.2 AES-192") << QByteArray::fromHex(
                                        "000102030405060708090a0b0c0d0e0f1011121314151617")
                                 << QByteArray::fromHex("00112233445566778899aabbccddeeff")
                                 << QByteArray::fromHex("dda97ca4864cdfe06eaf70a0ec0d7191") << 12;
    QTest::newRow("C.3 AES-256")
        << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")
        << QByteArray::fromHex("00112233445566778899aabbccddeeff")
        << QByteArray::fromHex("8ea2b7ca516745bfeafc49904b496089") << 14;
}

void TestAes::blockCipherMatchesFips197()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, cipher);
    QFETCH(int, rounds);

    // The round count returned by key setup (10, 12 or 14 for 128-, 192- or 256-bit keys, from 8 *
    // key.size()) has to be passed to every block call.
    uint32_t schedule[aesScheduleWords];
    QCOMPARE(aesSetEncryptKey(schedule, bytes(key), 8 * key.size()), rounds);
    QByteArray out(16, Qt::Uninitialized);
    aesEncryptBlock(schedule, rounds, bytes(plain), bytes(out));
    QCOMPARE(out.toHex(), cipher.toHex());

    // The decryption schedule comes from aesSetDecryptKey and overwrites the encryption schedule
    // in the same array.
    QCOMPARE(aesSetDecryptKey(schedule, bytes(key), 8 * key.size()), rounds);
    aesDecryptBlock(schedule, rounds, bytes(cipher), bytes(out));
    QCOMPARE(out.toHex(), plain.toHex());

    // In place.
    aesDecryptBlock(schedule, rounds, bytes(out), bytes(out));
    aesSetEncryptKey(schedule, bytes(key), 8 * key.size());
    aesEncryptBlock(schedule, rounds, bytes(out), bytes(out));
    QCOMPARE(out.toHex(), plain.toHex());
}

void TestAes::unsupportedKeySizeGivesNoRounds()
{
    const QByteArray key(64, char(1));
    // Only 128, 192 and 256 bits are accepted. Near misses on either side, zero, 512 and a
    // negative size must return 0 rounds and leave the zeroed schedule's first word as it was.
    for (int bits : {0, 64, 127, 129, 160, 224, 255, 257, 512, -128}) {
        uint32_t schedule[aesScheduleWords] = {};
        QCOMPARE(aesSetEncryptKey(schedule, bytes(key), bits), 0);
        QCOMPARE(aesSetDecryptKey(schedule, bytes(key), bits), 0);
        QCOMPARE(schedule[0], 0u);
    }

    // A round count that no key setup returns is refused rather than run off the schedule.
    uint32_t schedule[aesScheduleWords] = {};
    const QByteArray untouched(16, 'u');
    // Key setup yields only 10, 12 or 14; every other count here must leave the output bytes
    // unchanged. The key array serves only as 16 readable input bytes.
    for (int rounds : {0, 1, 11, 13, 16, -14}) {
        QByteArray out = untouched;
        aesEncryptBlock(schedule, rounds, bytes(key), bytes(out));
        aesDecryptBlock(schedule, rounds, bytes(key), bytes(out));
        QCOMPARE(out, untouched);
    }
}

void TestAes::cbcMatchesSp80038aExample()
{
    const QByteArray cipher = cbcEncrypt(sp80038aPlain, sp80038aKey, sp80038aIv);
    // 64 bytes of plaintext are four whole blocks, so PKCS#7 adds a fifth block of padding: 64 +
    // 16 = 80.
    QCOMPARE(cipher.size(), 80);
    QCOMPARE(cipher.left(64).toHex(), sp80038aCipher.toHex());

    // The padding block is sixteen 0x10 bytes chained to the example's last ciphertext block.
    QByteArray padding(16, char(0x10));
    // CBC chains the padding block to the previous ciphertext block, the fourth one at offset 48.
    // xorBuffer writes into its second argument, so padding becomes padding XOR that block and is
    // then encrypted in place.
    xorBuffer(bytes(sp80038aCipher) + 48, bytes(padding), 16);
    uint32_t schedule[aesScheduleWords];
    const int rounds = aesSetEncryptKey(schedule, bytes(sp80038aKey), 256);
    aesEncryptBlock(schedule, rounds, bytes(padding), bytes(padding));
    QCOMPARE(cipher.mid(64).toHex(), padding.toHex());

    QCOMPARE(cbcDecrypt(cipher, sp80038aKey, sp80038aIv), sp80038aPlain);
}

void TestAes::cbcRoundTripsEveryLength()
{
    // A fixed seed gives the same key, IV and plaintexts on every run.
    QRandomGenerator random(197);
    const QByteArray key = reference::randomBytes(random, 32);
    const QByteArray iv = reference::randomBytes(random, 16);
    // Copies kept to show that neither direction writes through the key or IV pointers.
    const QByteArray keyBefore = key;
    const QByteArray ivBefore = iv;

    for (int length = 0; length <= 100; ++length) {
        const QByteArray plain = reference::randomBytes(random, length);
        const QByteArray cipher = cbcEncrypt(plain, key, iv);
        // PKCS#7 always adds 1 to 16 bytes: length 0 gives 16, 15 gives 16, 16 gives 32 and 100
        // gives 112.
        QCOMPARE(cipher.size(), length / 16 * 16 + 16);
        QCOMPARE(cbcDecrypt(cipher, key, iv), plain);

        // The padding is visible when decrypting without removing it.
        const QByteArray raw = reference::aes256Cbc(false, key, iv, cipher, false);
        // The pad is 16 when the length is whole blocks, so those lengths end in a full block of
        // sixteen 0x10 bytes.
        const int pad = 16 - length % 16;
        QCOMPARE(raw.right(pad), QByteArray(pad, char(pad)));
    }
    QCOMPARE(key, keyBefore);
    QCOMPARE(iv, ivBefore);

    // Nothing in: one block, sixteen 0x10 bytes XOR the IV, encrypted.
    QByteArray block(16, char(0x10));
    xorBuffer(bytes(iv), bytes(block), 16);
    uint32_t schedule[aesScheduleWords];
    // Arguments are evaluated before the call, so the schedule is filled before aesEncryptBlock
    // reads it.
    aesEncryptBlock(schedule, aesSetEncryptKey(schedule, bytes(key), 256), bytes(block),
                    bytes(block));
    QCOMPARE(cbcEncrypt(QByteArray(), key, iv), block);
}

void TestAes::cbcAgreesWithOpenSsl()
{
    QRandomGenerator random(38);
    for (int trial = 0; trial < 300; ++trial) {
        const QByteArray key = reference::randomBytes(random, 32);
        const QByteArray iv = reference::randomBytes(random, 16);
        // The first 100 trials cover each length from 0 to 99; the other 200 use random lengths
        // below 5000.
        const int length = trial < 100 ? trial : int(random.bounded(5000));
        const QByteArray plain = reference::randomBytes(random, length);

        const QByteArray cipher = cbcEncrypt(plain, key, iv);
        // OpenSSL pads with PKCS#7 by default, so equal bytes show that the padding and the
        // chaining agree.
        QCOMPARE(cipher, reference::aes256Cbc(true, key, iv, plain));
        QCOMPARE(reference::aes256Cbc(false, key, iv, cipher), plain);

        // In-place decryption.
        QByteArray buffer = cipher;
        // The buffer is both input and output; left(outLen) keeps only the plaintext part of what
        // decryption leaves in it.
        int32_t outLen = -1;
        aesCbcDecrypt(bytes(buffer), uint32_t(buffer.size()), bytes(buffer), &outLen, bytes(key),
                      bytes(iv));
        QCOMPARE(buffer.left(outLen), plain);
    }
}

void TestAes::malformedCiphertextIsRefused_data()
{
    // Each row gives the plaintext blocks that the ciphertext decrypts to, before any padding is
    // removed (so the row chooses the padding), or a ciphertext length that is not a positive
    // multiple of 16.
    QTest::addColumn<QByteArray>("decrypted");
    QTest::addColumn<int>("cipherLength");
    QTest::addColumn<int>("outLen");

    const QByteArray data(15, 'd');
    // These random ciphertexts must be refused on their length alone, before any padding is looked
    // at.
    QTest::newRow("empty") << QByteArray() << 0 << -1;
    QTest::newRow("15 bytes") << QByteArray() << 15 << -1;
    QTest::newRow("17 bytes") << QByteArray() << 17 << -1;
    QTest::newRow("31 bytes") << QByteArray() << 31 << -1;
    // A pad byte of 0 or above 16 is never valid PKCS#7. 32 is refused even with two blocks
    // present, because the padding lies within the last block.
    QTest::newRow("pad 0") << data + '\x00' << 16 << -1;
    QTest::newRow("pad 17") << data + '\x11' << 16 << -1;
    QTest::newRow("pad 32 in two blocks") << QByteArray(31, 'd') + '\x20' << 32 << -1;
    QTest::newRow("pad 255") << data + '\xff' << 16 << -1;
    // Every padding byte must equal the count; 0x03 before a final 0x02 breaks that rule.
    QTest::newRow("pad 2, one byte off") << QByteArray(14, 'd') + "\x03\x02" << 16 << -1;
    QTest::newRow("pad 16, first byte off") << "\x11" + QByteArray(15, '\x10') << 16 << -1;
    QTest::newRow("pad 16, middle byte off")
        << QByteArray(16, 'd') + QByteArray(7, '\x10') + '\x00' + QByteArray(8, '\x10') << 32 << -1;
    // Accepted paddings: outLen is the plaintext length, e.g. 16 - 1 = 15 for pad 1, and a block
    // made only of padding gives 0.
    QTest::newRow("pad 1") << data + '\x01' << 16 << 15;
    QTest::newRow("pad 2") << QByteArray(14, 'd') + "\x02\x02" << 16 << 14;
    QTest::newRow("pad 16") << QByteArray(16, 'd') + QByteArray(16, '\x10') << 32 << 16;
    QTest::newRow("pad 16 only") << QByteArray(16, '\x10') << 16 << 0;
}

void TestAes::malformedCiphertextIsRefused()
{
    QFETCH(QByteArray, decrypted);
    QFETCH(int, cipherLength);
    QFETCH(int, outLen);
    const QByteArray key(32, 'k');
    const QByteArray iv(16, 'i');

    QByteArray cipher;
    if (decrypted.isEmpty()) {
        // Seeding with the length keeps each random row's bytes fixed.
        QRandomGenerator random(static_cast<quint32>(cipherLength));
        cipher = reference::randomBytes(random, cipherLength);
    } else {
        // Dropping the padding block of our encryption leaves the raw CBC of these blocks.
        cipher = cbcEncrypt(decrypted, key, iv).left(cipherLength);
    }
    // For block rows cipherLength equals the size of decrypted, so this catches a row whose blocks
    // are miscounted.
    QCOMPARE(cipher.size(), cipherLength);

    const QByteArray plain = cbcDecrypt(cipher, key, iv);
    // Refusal shows as a null array; isNull tells it apart from the valid empty plaintext of the
    // "pad 16 only" row.
    if (outLen < 0)
        QVERIFY(plain.isNull());
    else
        QCOMPARE(plain, decrypted.left(outLen));
}

void TestAes::fileCipherRoundTrips_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("empty") << 0;
    QTest::newRow("one byte") << 1;
    QTest::newRow("one block") << 16;
    QTest::newRow("large") << 100000;
}

void TestAes::fileCipherRoundTrips()
{
    QFETCH(int, length);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Seeded by length, so each row's key, IV and data are fixed.
    QRandomGenerator random(static_cast<quint32>(length));
    const QByteArray key = reference::randomBytes(random, 32);
    const QByteArray iv = reference::randomBytes(random, 16);
    const QByteArray plain = reference::randomBytes(random, length);
    const QString plainPath = dir.filePath("plain");
    const QString cipherPath = dir.filePath("cipher");
    const QString backPath = dir.filePath("back");
    writeAll(plainPath, plain);
    // An existing output is replaced whole.
    writeAll(backPath, QByteArray(200000, 'x'));

    QCOMPARE(aesCbcEncryptFile(QFile::encodeName(plainPath), QFile::encodeName(cipherPath),
                               bytes(key), bytes(iv)),
             0);
    // The file form must write the same bytes as the in-memory CBC, padding included.
    QCOMPARE(readAll(cipherPath), cbcEncrypt(plain, key, iv));
    QCOMPARE(aesCbcDecryptFile(QFile::encodeName(cipherPath), QFile::encodeName(backPath),
                               bytes(key), bytes(iv)),
             0);
    QCOMPARE(readAll(backPath), plain);
}

void TestAes::fileFailureLeavesNoOutput_data()
{
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QByteArray>("inputData");
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("outputExists");

    // One block whose decryption ends in pad byte 0, which is refused, as in the "pad 0" row.
    const QByteArray malformed =
        cbcEncrypt(QByteArray(15, 'd') + '\x00', QByteArray(32, 'k'), QByteArray(16, 'i')).left(16);
    QTest::newRow("encrypt, no input") << true << "missing" << QByteArray() << "out" << false;
    QTest::newRow("decrypt, no input") << false << "missing" << QByteArray() << "out" << false;
    QTest::newRow("encrypt, no input, output kept")
        << true << "missing" << QByteArray() << "out" << true;
    // "." resolves to the temporary directory itself, a path that exists but cannot be read as a
    // file.
    QTest::newRow("encrypt, input is a folder") << true << "." << QByteArray() << "out" << false;
    QTest::newRow("decrypt, input is a folder") << false << "." << QByteArray() << "out" << false;
    QTest::newRow("decrypt, empty") << false << "in" << QByteArray() << "out" << false;
    QTest::newRow("decrypt, 17 bytes") << false << "in" << QByteArray(17, 'c') << "out" << false;
    QTest::newRow("decrypt, bad padding") << false << "in" << malformed << "out" << false;
    QTest::newRow("decrypt, bad padding, output kept")
        << false << "in" << malformed << "out" << true;
    // The output's parent directory does not exist, so the output cannot be created.
    QTest::newRow("encrypt, output folder missing")
        << true << "in" << QByteArray("data") << "nowhere/out" << false;
}

void TestAes::fileFailureLeavesNoOutput()
{
    QFETCH(bool, encrypt);
    QFETCH(QString, input);
    QFETCH(QByteArray, inputData);
    QFETCH(QString, output);
    QFETCH(bool, outputExists);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString inPath = dir.filePath(input);
    const QString outPath = dir.filePath(output);
    // Only "in" rows create an input file; "missing" and "." depend on the path not being a
    // readable file.
    if (input == QLatin1String("in"))
        writeAll(inPath, inputData);
    const QByteArray previous("earlier output");
    if (outputExists)
        writeAll(outPath, previous);

    const QByteArray key(32, 'k');
    const QByteArray iv(16, 'i');
    // Both file functions have the same signature, so the conditional can pick either one as a
    // function pointer.
    const auto operation = encrypt ? aesCbcEncryptFile : aesCbcDecryptFile;
    QCOMPARE(
        operation(QFile::encodeName(inPath), QFile::encodeName(outPath), bytes(key), bytes(iv)),
        -1);
    // After a failure an earlier output must survive byte for byte, and where there was none no
    // file may remain, not even an empty or partial one.
    if (outputExists)
        QCOMPARE(readAll(outPath), previous);
    else
        QVERIFY(!QFile::exists(outPath));
}

void TestAes::xorBufferCombinesBytes()
{
    const QByteArray source = QByteArray::fromHex("ff00f00f55");
    QByteArray target = QByteArray::fromHex("0f0f0f0faa");
    xorBuffer(bytes(source), bytes(target), 0);
    QCOMPARE(target.toHex(), QByteArray("0f0f0f0faa"));
    xorBuffer(bytes(source), bytes(target), 4);
    QCOMPARE(target.toHex(), QByteArray("f00fff00aa"));
    // The XOR goes only into the second argument, and applying the same source again undoes it.
    // Bytes 0 to 3 return to 0f0f0f0f, while byte 4, untouched so far, becomes aa XOR 55 = ff.
    xorBuffer(bytes(source), bytes(target), 5);
    QCOMPARE(target.toHex(), QByteArray("0f0f0f0fff"));
}

void TestAes::printHexWritesUpperCaseLine_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("two bytes") << QByteArray::fromHex("00ab");
    QTest::newRow("nothing") << QByteArray();
    // Long inputs check that the whole output is a single line, with no wrapping.
    QTest::newRow("64 bytes") << QByteArray(64, char(0xc3));
    QRandomGenerator random(5);
    QTest::newRow("1000 bytes") << reference::randomBytes(random, 1000);
}

void TestAes::printHexWritesUpperCaseLine()
{
    QFETCH(QByteArray, data);
    // A temporary stream lets the test read back exactly what printHex wrote: ftell gives the byte
    // count and rewind returns to the start.
    FILE *stream = std::tmpfile();
    QVERIFY(stream);
    printHex(stream, bytes(data), uint32_t(data.size()));
    const long size = std::ftell(stream);
    std::rewind(stream);
    QByteArray written(int(size), Qt::Uninitialized);
    QCOMPARE(std::fread(written.data(), 1, size_t(size), stream), size_t(size));
    std::fclose(stream);
    // Two upper-case hex digits per byte and one final newline: 00 ab gives "00AB" plus a newline,
    // and empty input gives a newline alone.
    QCOMPARE(written, data.toHex().toUpper() + '\n');
}

QTEST_GUILESS_MAIN(TestAes)
#include "tst_aes.moc"
