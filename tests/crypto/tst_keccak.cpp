/*
 * Tests the one-shot SHA3 and SHAKE functions from crypto/keccak.h, looking each up by name in a
 * table that pairs it with its OpenSSL counterpart. Each data row names a function, member() finds
 * its table entry, and the test calls it through the shared pointer type, which returns 0 on
 * success and -1 on refused arguments. Expected values come from published vectors or from
 * reference::digest over the same input. Output buffers are pre-filled with 0x5A so a byte written
 * past the requested length shows. Fixed hashes are also compared with sha3Compute, and sha3_256
 * with sha3Digest.
 */
#include "crypto/keccak.h"
#include "crypto/sha3.h"
#include "tests/crypto/opensslreference.h"
#include "tests/support/warningguard.h"

#include <QTest>

namespace {

using KeccakFunction = int (*)(uint8_t *, uint32_t, const uint8_t *, uint32_t);

// One table row: the name data rows use to refer to it, the function under test, the OpenSSL
// digest it must match, and its fixed output length in bytes.
struct Member
{
    const char *name;
    KeccakFunction function;
    // A function returning the OpenSSL descriptor, called only where a reference value is
    // computed.
    const EVP_MD *(*md)();
    int digestLength; // 0 for the extendable-output functions
};

// Six entries, one per function; the data functions loop over it so every function gets the same
// argument and length checks.
const Member members[] = {
    {"sha3_224", sha3_224, EVP_sha3_224, 28}, {"sha3_256", sha3_256, EVP_sha3_256, 32},
    {"sha3_384", sha3_384, EVP_sha3_384, 48}, {"sha3_512", sha3_512, EVP_sha3_512, 64},
    {"shake128", shake128, EVP_shake128, 0},  {"shake256", shake256, EVP_shake256, 0},
};

// Linear search by exact name; an unknown name, such as a typo in a data row, stops the test run
// through qFatal.
const Member &member(const QByteArray &name)
{
    for (const Member &m : members)
        if (name == m.name)
            return m;
    qFatal("no such function: %s", name.constData());
}

// Runs the function into a buffer pre-filled with 0x5A, so that bytes it should not write show.
int run(const Member &m, QByteArray &out, const uint8_t *in, uint32_t inLen)
{
    // Requests exactly out.size() bytes, so callers choose the output length by sizing the buffer;
    // the int result is passed back for the caller to check against 0.
    return m.function(reference::bytes(out), uint32_t(out.size()), in, inLen);
}

} // namespace

class TestKeccak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void knownAnswers_data();
    void knownAnswers();
    void refusesBadArguments_data();
    void refusesBadArguments();
    void shorterOutputIsPrefix_data();
    void shorterOutputIsPrefix();
    void agreesWithOpenSslOverEveryLength_data();
    void agreesWithOpenSslOverEveryLength();
    void shakeSqueezesAcrossBlocks_data();
    void shakeSqueezesAcrossBlocks();
};

void TestKeccak::knownAnswers_data()
{
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray a3x200(200, char(0xa3));
    // Empty message and "abc": the NIST FIPS 202 example values (CSRC "Examples with
    // Intermediate Values"), SHAKE truncated to 32 and 64 bytes.
    QTest::newRow("sha3_224 empty")
        << QByteArray("sha3_224") << QByteArray()
        << QByteArray::fromHex("6b4e03423667dbb73b6e15454f0eb1abd4597f9a"
                               "1b078e3f5b5a6bc7");
    QTest::newRow("sha3_256 empty")
        << QByteArray("sha3_256") << QByteArray()
        << QByteArray::fromHex("a7ffc6f8bf1ed76651c14756a061d662f580ff4d"
                               "e43b49fa82d80a4b80f8434a");
    QTest::newRow("sha3_384 empty")
        << QByteArray("sha3_384") << QByteArray()
        << QByteArray::fromHex("0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2a"
                               "c3713831264adb47fb6bd1e058d5f004");
    QTest::newRow("sha3_512 empty")
        << QByteArray("sha3_512") << QByteArray()
        << QByteArray::fromHex("a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
                               "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26");
    QTest::newRow("shake128 empty")
        << QByteArray("shake128") << QByteArray()
        << QByteArray::fromHex("7f9c2ba4e88f827d616045507605853ed73b8093"
                               "f6efbc88eb1a6eacfa66ef26");
    QTest::newRow("shake256 empty")
        << QByteArray("shake256") << QByteArray()
        << QByteArray::fromHex("46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
                               "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be");
    QTest::newRow("sha3_224 abc") << QByteArray("sha3_224") << QByteArray("abc")
                                  << QByteArray::fromHex("e642824c3f8cf24ad09234ee7d3c766fc9a3a516"
                                                         "8d0c94ad73b46fdf");
    QTest::newRow("sha3_256 abc") << QByteArray("sha3_256") << QByteArray("abc")
                                  << QByteArray::fromHex("3a985da74fe225b2045c172d6bd390bd855f086e"
                                                         "3e9d525b46bfe24511431532");
    QTest::newRow("sha3_384 abc")
        << QByteArray("sha3_384") << QByteArray("abc")
        << QByteArray::fromHex("ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b2"
                               "98d88cea927ac7f539f1edf228376d25");
    QTest::newRow("sha3_512 abc")
        << QByteArray("sha3_512") << QByteArray("abc")
        << QByteArray::fromHex("b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
                               "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
    QTest::newRow("shake128 abc") << QByteArray("shake128") << QByteArray("abc")
                                  << QByteArray::fromHex("5881092dd818bf5cf8a3ddb793fbcba74097d5c5"
                                                         "26a6d35f97b83351940f2cc8");
    QTest::newRow("shake256 abc")
        << QByteArray("shake256") << QByteArray("abc")
        << QByteArray::fromHex("483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739"
                               "d5a15bef186a5386c75744c0527e1faa9f8726e462a12a4feb06bd8801e751e4");

    // 200 bytes of 0xA3: the NIST FIPS 202 1600-bit example values; more than one block for
    // every member.
    QTest::newRow("sha3_224 1600 bits") << QByteArray("sha3_224") << a3x200
                                        << QByteArray::fromHex("9376816aba503f72f96ce7eb65ac095d"
                                                               "eee3be4bf9bbc2a1cb7e11e0");
    QTest::newRow("sha3_256 1600 bits") << QByteArray("sha3_256") << a3x200
                                        << QByteArray::fromHex("79f38adec5c20307a98ef76e8324afbf"
                                                               "d46cfd81b22e3973c65fa1bd9de31787");
    QTest::newRow("sha3_384 1600 bits")
        << QByteArray("sha3_384") << a3x200
        << QByteArray::fromHex("1881de2ca7e41ef95dc4732b8f5f002b189cc1e42b74168ed1732649ce1dbcdd"
                               "76197a31fd55ee989f2d7050dd473e8f");
    QTest::newRow("sha3_512 1600 bits")
        << QByteArray("sha3_512") << a3x200
        << QByteArray::fromHex("e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca8"
                               "1b7c13c30adf52a3659584739a2df46be589c51ca1a4a8416df6545a1ce8ba00");
    QTest::newRow("shake128 1600 bits") << QByteArray("shake128") << a3x200
                                        << QByteArray::fromHex("131ab8d2b594946b9c81333f9bb6e0ce"
                                                               "75c3b93104fa3469d3917457385da037");
    QTest::newRow("shake256 1600 bits")
        << QByteArray("shake256") << a3x200
        << QByteArray::fromHex("cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d"
                               "2d700caae7396ece96604440577da4f3aa22aeb8857f961c4cd8e06f0ae6610b");

    // Around the SHA3-256 rate of 136 bytes (0xA3 bytes again), values from OpenSSL 3.0's
    // "openssl dgst -sha3-256": 135 pads 0x86 into one byte, 136 pads a block of its own.
    QTest::newRow("sha3_256 135 bytes") << QByteArray("sha3_256") << QByteArray(135, char(0xa3))
                                        << QByteArray::fromHex("d51927265ca4bf0cc8b4453387700918"
                                                               "c03f8894e395ad437d4573f3be4d2c34");
    QTest::newRow("sha3_256 136 bytes") << QByteArray("sha3_256") << QByteArray(136, char(0xa3))
                                        << QByteArray::fromHex("0adf6bfb359ae40019b67d8c49c36157"
                                                               "4b70242a6b752de6f9e0d426ca177f7a");
    // 137 bytes put one byte into a second block, with the padding after it.
    QTest::newRow("sha3_256 137 bytes") << QByteArray("sha3_256") << QByteArray(137, char(0xa3))
                                        << QByteArray::fromHex("e2fa06eaa22fe60106af67d5f6ea093f"
                                                               "e58f07d2dcfb06d51057953f114849a7");
    // Around the SHAKE128 rate of 168 bytes, values from Python's hashlib.shake_128.
    QTest::newRow("shake128 167 bytes") << QByteArray("shake128") << QByteArray(167, char(0xa3))
                                        << QByteArray::fromHex("e783d770f81839ef4c1584c25275d851"
                                                               "10fae5d7cb94ae5dbeebefb328c8034d");
    // 168 bytes fill one SHAKE128 block exactly, so the padding needs a block of its own; 167
    // leaves room for it in the same block, and 169 spills one byte into the second.
    QTest::newRow("shake128 168 bytes") << QByteArray("shake128") << QByteArray(168, char(0xa3))
                                        << QByteArray::fromHex("4d24ec06f7d2b3a71ca0a1b0f3ac5ce9"
                                                               "70beebd83008e7497dd72cfc34c967aa");
    QTest::newRow("shake128 169 bytes") << QByteArray("shake128") << QByteArray(169, char(0xa3))
                                        << QByteArray::fromHex("ce80283ed531d1b216a242bf63529211"
                                                               "04a4b1b5e41c25adf13573b106146045");
}

void TestKeccak::knownAnswers()
{
    QFETCH(QByteArray, function);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, expected);
    const Member &m = member(function);

    // Sized to the expected value, so SHAKE rows ask for 32 or 64 bytes; the 0x5A fill makes an
    // unwritten byte fail the same way on every run.
    QByteArray out(expected.size(), char(0x5a));
    QCOMPARE(run(m, out, reference::bytes(message), uint32_t(message.size())), 0);
    // Comparing hex forms makes a failure print both values readably.
    QCOMPARE(out.toHex(), expected.toHex());

    // SHAKE entries have no fixed length, so only the four hashes are also run through
    // sha3Compute.
    if (m.digestLength != 0) {
        QByteArray computed(m.digestLength, Qt::Uninitialized);
        sha3Compute(reference::bytes(message), uint32_t(message.size()), reference::bytes(computed),
                    m.digestLength);
        QCOMPARE(computed.toHex(), expected.toHex());
    }
}

void TestKeccak::refusesBadArguments_data()
{
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<int>("outLen");
    QTest::addColumn<bool>("nullOut");
    QTest::addColumn<bool>("nullIn");
    QTest::addColumn<int>("inLen");
    QTest::addColumn<int>("result");

    // One byte past each hash's largest output is refused with -1.
    QTest::newRow("sha3_224 29") << QByteArray("sha3_224") << 29 << false << false << 3 << -1;
    QTest::newRow("sha3_256 33") << QByteArray("sha3_256") << 33 << false << false << 3 << -1;
    QTest::newRow("sha3_384 49") << QByteArray("sha3_384") << 49 << false << false << 3 << -1;
    QTest::newRow("sha3_512 65") << QByteArray("sha3_512") << 65 << false << false << 3 << -1;
    for (const Member &m : members) {
        // A null output pointer is refused even when no output is requested.
        QTest::addRow("%s null out", m.name) << QByteArray(m.name) << 0 << true << false << 3 << -1;
        QTest::addRow("%s null in with length", m.name)
            << QByteArray(m.name) << 16 << false << true << 1 << -1;
        // A null input is allowed only with length 0, where it hashes the empty message.
        QTest::addRow("%s null empty in", m.name)
            << QByteArray(m.name) << 16 << false << true << 0 << 0;
        // Zero output bytes with a valid buffer succeeds and must write nothing.
        QTest::addRow("%s nothing out", m.name)
            << QByteArray(m.name) << 0 << false << false << 3 << 0;
    }
    // The largest output of each hash is accepted; SHAKE has no limit.
    QTest::newRow("sha3_224 28") << QByteArray("sha3_224") << 28 << false << false << 3 << 0;
    QTest::newRow("sha3_384 48") << QByteArray("sha3_384") << 48 << false << false << 3 << 0;
    QTest::newRow("sha3_512 64") << QByteArray("sha3_512") << 64 << false << false << 3 << 0;
    // SHAKE256 accepts 1000 bytes, far past its block, since an extendable output has no maximum.
    QTest::newRow("shake256 1000") << QByteArray("shake256") << 1000 << false << false << 3 << 0;
}

void TestKeccak::refusesBadArguments()
{
    QFETCH(QByteArray, function);
    QFETCH(int, outLen);
    QFETCH(bool, nullOut);
    QFETCH(bool, nullIn);
    QFETCH(int, inLen);
    QFETCH(int, result);
    const Member &m = member(function);

    const QByteArray input("abc");
    // At least one byte, so the zero-length rows still have a byte that must stay 0x5A.
    const QByteArray untouched(qMax(outLen, 1), char(0x5a));
    QByteArray out = untouched;
    QCOMPARE(m.function(nullOut ? nullptr : reference::bytes(out), uint32_t(outLen),
                        nullIn ? nullptr : reference::bytes(input), uint32_t(inLen)),
             result);
    // A refused call, or one asking for no output, must leave the buffer exactly as it was.
    if (result != 0 || outLen == 0) {
        QCOMPARE(out, untouched);
        return;
    }
    // Otherwise the output must match OpenSSL over the first inLen bytes of the input; for the
    // null-input row that is the empty message.
    QCOMPARE(out, reference::digest(m.md(), input.left(inLen), outLen));
}

void TestKeccak::shorterOutputIsPrefix_data()
{
    QTest::addColumn<QByteArray>("function");
    for (const Member &m : members)
        QTest::newRow(m.name) << QByteArray(m.name);
}

void TestKeccak::shorterOutputIsPrefix()
{
    QFETCH(QByteArray, function);
    const Member &m = member(function);
    const QByteArray input("The quick brown fox");
    // SHAKE has no fixed length, so 64 bytes are taken as its full output.
    const int full = m.digestLength != 0 ? m.digestLength : 64;

    QByteArray whole(full, Qt::Uninitialized);
    QCOMPARE(run(m, whole, reference::bytes(input), uint32_t(input.size())), 0);
    // Each shorter request must match the head of the full output and leave the rest 0x5A: for
    // sha3_256 with length 10, bytes 0 to 9 match and bytes 10 to 31 stay 0x5A.
    for (int length = 1; length < full; ++length) {
        // Refilled on each round so the tail can only read 0x5A if this call left it alone.
        QByteArray part(full, char(0x5a));
        QCOMPARE(m.function(reference::bytes(part), uint32_t(length), reference::bytes(input),
                            uint32_t(input.size())),
                 0);
        QCOMPARE(part.left(length), whole.left(length));
        QCOMPARE(part.mid(length), QByteArray(full - length, char(0x5a)));
    }
}

void TestKeccak::agreesWithOpenSslOverEveryLength_data()
{
    QTest::addColumn<QByteArray>("function");
    for (const Member &m : members)
        QTest::newRow(m.name) << QByteArray(m.name);
}

void TestKeccak::agreesWithOpenSslOverEveryLength()
{
    QFETCH(QByteArray, function);
    const Member &m = member(function);
    QRandomGenerator random(202);
    const QByteArray input = reference::randomBytes(random, 1100);
    // 200 bytes of SHAKE output exceed both SHAKE rates (168 and 136), so squeezing past the first
    // block is covered.
    const int outLength = m.digestLength != 0 ? m.digestLength : 200;

    // Every prefix length from 0 to 1100 walks the input across many block boundaries and through
    // every position within a block at each rate.
    for (int length = 0; length <= input.size(); ++length) {
        const QByteArray message = input.left(length);
        QByteArray out(outLength, Qt::Uninitialized);
        QCOMPARE(run(m, out, reference::bytes(message), uint32_t(length)), 0);
        QCOMPARE(out, reference::digest(m.md(), message, outLength));
        // The function pointer identifies the SHA3-256 entry, whose result must also match
        // sha3Digest.
        if (m.function == sha3_256)
            QCOMPARE(sha3Digest(message), out);
    }
}

void TestKeccak::shakeSqueezesAcrossBlocks_data()
{
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<int>("outLen");
    // One rate, one byte past it and two rates of output (168 for SHAKE128, 136 for SHAKE256).
    QTest::newRow("shake128 168") << QByteArray("shake128") << 168;
    QTest::newRow("shake128 169") << QByteArray("shake128") << 169;
    QTest::newRow("shake128 336") << QByteArray("shake128") << 336;
    QTest::newRow("shake256 136") << QByteArray("shake256") << 136;
    QTest::newRow("shake256 137") << QByteArray("shake256") << 137;
    // 1000 bytes span more than seven SHAKE256 blocks.
    QTest::newRow("shake256 1000") << QByteArray("shake256") << 1000;
}

void TestKeccak::shakeSqueezesAcrossBlocks()
{
    QFETCH(QByteArray, function);
    QFETCH(int, outLen);
    const Member &m = member(function);
    const QByteArray input("abc");
    QByteArray out(outLen, Qt::Uninitialized);
    QCOMPARE(run(m, out, reference::bytes(input), uint32_t(input.size())), 0);
    QCOMPARE(out, reference::digest(m.md(), input, outLen));
}

QTEST_GUILESS_MAIN(TestKeccak)
#include "tst_keccak.moc"
