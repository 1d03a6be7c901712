/*
 * Tests the incremental SHA3 interface against OpenSSL and the one-shot functions: sha3Init,
 * sha3Update and sha3Final, and for SHAKE, shakeFinish followed by shakeSqueeze. incremental()
 * drives a context in that order over pieces cut at chosen offsets, so the tests can show that the
 * way the input is split leaves the digest unchanged. The remaining tests read the context's rate,
 * position and state directly to pin down when the permutation runs. They also check that
 * successive squeezes form one continuous output stream.
 */
#include "crypto/keccak.h"
#include "crypto/sha3.h"
#include "tests/crypto/opensslreference.h"
#include "tests/support/warningguard.h"

#include <QTest>

namespace {

// Cuts must be ascending and within 0 to data.size(); the size is appended as a last cut so the
// tail is absorbed too. With cuts {3, 7} and 10 bytes, the updates take 3, 4 and 3 bytes, and
// equal cuts give zero-length updates.
QByteArray incremental(int digestLength, const QByteArray &data, const QList<int> &cuts)
{
    Sha3Context ctx;
    sha3Init(&ctx, digestLength);
    int from = 0;
    for (int cut : cuts + QList<int>{data.size()}) {
        sha3Update(&ctx, reference::bytes(data) + from, uint32_t(cut - from));
        from = cut;
    }
    QByteArray out(digestLength, Qt::Uninitialized);
    sha3Final(reference::bytes(out), &ctx);
    return out;
}

// Maps an output length in bytes to the OpenSSL SHA3 of that size; any length other than 28, 32 or
// 48 gets SHA3-512.
const EVP_MD *mdForLength(int digestLength)
{
    switch (digestLength) {
    case 28:
        return EVP_sha3_224();
    case 32:
        return EVP_sha3_256();
    case 48:
        return EVP_sha3_384();
    default:
        return EVP_sha3_512();
    }
}

} // namespace

class TestSha3 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void digestOfEmptyArray();
    void everySplitGivesTheSameDigest_data();
    void everySplitGivesTheSameDigest();
    void incrementalAgreesWithOneShotOverEveryLength_data();
    void incrementalAgreesWithOneShotOverEveryLength();
    void permutationRunsWhenBlockFills();
    void shakeSqueezeContinuesOneStream_data();
    void shakeSqueezeContinuesOneStream();
};

void TestSha3::digestOfEmptyArray()
{
    // FIPS 202 example value: SHA3-256 of the empty message.
    QCOMPARE(sha3Digest(QByteArray()).toHex(),
             QByteArray("a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"));
}

void TestSha3::everySplitGivesTheSameDigest_data()
{
    QTest::addColumn<int>("digestLength");
    QTest::newRow("SHA3-224") << 28;
    QTest::newRow("SHA3-256") << 32;
    QTest::newRow("SHA3-384") << 48;
    QTest::newRow("SHA3-512") << 64;
}

void TestSha3::everySplitGivesTheSameDigest()
{
    QFETCH(int, digestLength);
    QRandomGenerator random(4242);
    // Three blocks and more at every rate.
    const QByteArray data = reference::randomBytes(random, 450);
    const QByteArray expected = reference::digest(mdForLength(digestLength), data, digestLength);

    // Every single split point, including an empty first or last piece.
    for (int cut = 0; cut <= data.size(); ++cut)
        QCOMPARE(incremental(digestLength, data, {cut}), expected);
    // A coarse grid of two cuts; starting the second cut at the first also gives empty middle
    // pieces.
    for (int first = 0; first <= data.size(); first += 7)
        for (int second = first; second <= data.size(); second += 11)
            QCOMPARE(incremental(digestLength, data, {first, second}), expected);

    // Cuts at 1 to 449 feed the data one byte per update.
    QList<int> everyByte;
    for (int i = 1; i < data.size(); ++i)
        everyByte << i;
    QCOMPARE(incremental(digestLength, data, everyByte), expected);
}

void TestSha3::incrementalAgreesWithOneShotOverEveryLength_data()
{
    everySplitGivesTheSameDigest_data();
}

void TestSha3::incrementalAgreesWithOneShotOverEveryLength()
{
    QFETCH(int, digestLength);
    QRandomGenerator random(777);
    const QByteArray input = reference::randomBytes(random, 1100);
    for (int length = 0; length <= input.size(); ++length) {
        const QByteArray message = input.left(length);
        QByteArray computed(digestLength, Qt::Uninitialized);
        sha3Compute(reference::bytes(message), uint32_t(length), reference::bytes(computed),
                    digestLength);
        QCOMPARE(computed, reference::digest(mdForLength(digestLength), message, digestLength));
        // Cuts at length/3 and length/2: length 10 gives pieces of 3, 2 and 5 bytes.
        QCOMPARE(incremental(digestLength, message, {length / 3, length / 2}), computed);
        if (digestLength == 32) {
            QByteArray oneShot(32, Qt::Uninitialized);
            QCOMPARE(sha3_256(reference::bytes(oneShot), 32, reference::bytes(message),
                              uint32_t(length)),
                     0);
            QCOMPARE(sha3Digest(message), oneShot);
            QCOMPARE(computed, oneShot);
        }
    }
}

void TestSha3::permutationRunsWhenBlockFills()
{
    const QByteArray block(136, char(0xa3));
    Sha3Context ctx;
    sha3Init(&ctx, 32);
    QCOMPARE(ctx.rate, 136);
    sha3Update(&ctx, reference::bytes(block), 135);
    QCOMPARE(ctx.position, 135);
    // The state still holds the plain input: no permutation yet.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(ctx.state.bytes), 135),
             QByteArray(135, char(0xa3)));

    // The 136th byte completes the block: position returns to 0 and the state no longer equals the
    // raw input, so the permutation runs as soon as the block fills, not on the next update or at
    // sha3Final.
    sha3Update(&ctx, reference::bytes(block), 1);
    QCOMPARE(ctx.position, 0);
    QVERIFY(QByteArray(reinterpret_cast<const char *>(ctx.state.bytes), 136) != block);
}

void TestSha3::shakeSqueezeContinuesOneStream_data()
{
    QTest::addColumn<int>("digestLength");
    QTest::addColumn<QList<int>>("pieces");
    // SHAKE256 has rate 136, SHAKE128 rate 168: pieces that end before, at and after the rate.
    QTest::newRow("SHAKE256 100+100") << 32 << QList<int>{100, 100};
    // 136 ends exactly on the rate, the next byte starts a second block, 135 more finish it, and
    // the last byte starts a third.
    QTest::newRow("SHAKE256 136+1+135+1") << 32 << QList<int>{136, 1, 135, 1};
    QTest::newRow("SHAKE256 single bytes") << 32 << QVector<int>(300, 1).toList();
    // Zero-length squeezes must neither emit nor skip bytes.
    QTest::newRow("SHAKE256 0+200+0") << 32 << QList<int>{0, 200, 0};
    QTest::newRow("SHAKE128 167+2+500") << 16 << QList<int>{167, 2, 500};
    QTest::newRow("SHAKE128 168+168") << 16 << QList<int>{168, 168};
}

void TestSha3::shakeSqueezeContinuesOneStream()
{
    QFETCH(int, digestLength);
    QFETCH(QList<int>, pieces);
    QRandomGenerator random(99);
    const QByteArray input = reference::randomBytes(random, 300);

    Sha3Context ctx;
    sha3Init(&ctx, digestLength);
    sha3Update(&ctx, reference::bytes(input), uint32_t(input.size()));
    // Absorbing ends with shakeFinish; only then are the squeezes taken, each continuing where the
    // last one stopped.
    shakeFinish(&ctx);
    QByteArray stream;
    for (int piece : pieces) {
        QByteArray out(piece, Qt::Uninitialized);
        shakeSqueeze(&ctx, reference::bytes(out), uint32_t(piece));
        stream += out;
    }

    // Length 16 is paired with SHAKE128 and 32 with SHAKE256 for the reference, which must equal
    // the concatenated pieces.
    const EVP_MD *md = digestLength == 16 ? EVP_shake128() : EVP_shake256();
    QCOMPARE(stream, reference::digest(md, input, stream.size()));
}

QTEST_GUILESS_MAIN(TestSha3)
#include "tst_sha3.moc"
