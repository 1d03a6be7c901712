// The server decrypts reports with OpenSSL's AES; the game encrypts them with its own. Both must
// take and refuse the same ciphertexts with the same plaintexts, under every key index.
#include "crypto/aes.h"
#include "crypto/tablecipher.h"
#include "gameserver/reportdecryption.h"
#include "tests/support/reportfixture.h"
#include "tests/support/warningguard.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

QByteArray randomBytes(QRandomGenerator &random, int length)
{
    QByteArray data(length, Qt::Uninitialized);
    for (char &b : data)
        b = char(random.bounded(256));
    return data;
}

// The game's own AES under the keys of its own derivation, each derived once.
class OwnCipher
{
public:
    explicit OwnCipher(const TableKeys &tables)
    {
        for (int index = 0; index < tableKeyCount; ++index)
            deriveTableKeyAndIv(tables, static_cast<uint32_t>(index), keys[index].key,
                                keys[index].iv);
    }

    // The plaintext, or a null array when the ciphertext is refused.
    QByteArray decrypt(const QByteArray &cipher, int keyIndex) const
    {
        const Key &entry = keys[keyIndex % tableKeyCount];
        QByteArray plain(cipher.size(), Qt::Uninitialized);
        int32_t length = -1;
        aesCbcDecrypt(reinterpret_cast<const uint8_t *>(cipher.constData()),
                      static_cast<uint32_t>(cipher.size()),
                      reinterpret_cast<uint8_t *>(plain.data()), &length, entry.key, entry.iv);
        return length < 0 ? QByteArray() : plain.left(length);
    }

    QByteArray encrypt(const QByteArray &plain, int keyIndex) const
    {
        const Key &entry = keys[keyIndex % tableKeyCount];
        QByteArray cipher(static_cast<int>(aesCbcPaddedLength(static_cast<uint32_t>(plain.size()))),
                          Qt::Uninitialized);
        aesCbcEncrypt(reinterpret_cast<const uint8_t *>(plain.constData()),
                      static_cast<uint32_t>(plain.size()),
                      reinterpret_cast<uint8_t *>(cipher.data()), entry.key, entry.iv);
        return cipher;
    }

private:
    struct Key
    {
        uint8_t key[tableKeySize];
        uint8_t iv[aesBlockSize];
    };
    Key keys[tableKeyCount];
};

} // namespace

class TestReportDecryption : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void decryptsWhatTheGameEncrypts();
    void refusesWhatTheGameRefuses();
    void refusesMalformedLengths_data();
    void refusesMalformedLengths();

private:
    const EventFile event = reportfixture::event(3);
    const ReportDecryption decryption{event.tableKeys()};
    const OwnCipher own{event.tableKeys()};
};

// Every key index, the game's key indices past 256 included, at lengths around the block size.
void TestReportDecryption::decryptsWhatTheGameEncrypts()
{
    QRandomGenerator random(20261213);
    for (int keyIndex = 0; keyIndex < 2 * tableKeyCount; keyIndex += keyIndex < 300 ? 1 : 37) {
        for (const int length : {0, 1, 15, 16, 17, 100, 3300}) {
            const QByteArray plain = randomBytes(random, length);
            const QByteArray cipher = own.encrypt(plain, keyIndex);
            QByteArray decrypted("stale");
            QVERIFY2(
                decryption.decrypt(cipher, keyIndex, &decrypted),
                qPrintable(QStringLiteral("key index %1, length %2").arg(keyIndex).arg(length)));
            QCOMPARE(decrypted, plain);
        }
    }
}

// Random blocks and ciphertexts with one bit changed: whatever their padding turns out to be,
// both decide alike.
void TestReportDecryption::refusesWhatTheGameRefuses()
{
    QRandomGenerator random(20261214);
    int taken = 0;
    int refused = 0;
    for (int round = 0; round < 20000; ++round) {
        const int keyIndex = random.bounded(tableKeyCount);
        QByteArray cipher;
        if (round % 2 == 0) {
            cipher = randomBytes(random, aesBlockSize * (1 + random.bounded(4)));
        } else {
            cipher = own.encrypt(randomBytes(random, random.bounded(40)), keyIndex);
            const int bit = random.bounded(cipher.size() * 8);
            cipher[bit / 8] = char(cipher[bit / 8] ^ (1 << (bit % 8)));
        }
        const QByteArray expected = own.decrypt(cipher, keyIndex);
        QByteArray ours;
        const bool decrypted = decryption.decrypt(cipher, keyIndex, &ours);
        QCOMPARE(decrypted, !expected.isNull());
        if (decrypted)
            QCOMPARE(ours, expected);
        ++(decrypted ? taken : refused);
    }
    // Both outcomes were tried often.
    QVERIFY(taken > 100 && refused > 100);
}

void TestReportDecryption::refusesMalformedLengths_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("keyIndex");
    QTest::newRow("empty") << 0 << 0;
    QTest::newRow("part of a block") << 15 << 0;
    QTest::newRow("a block and a byte") << 17 << 0;
    QTest::newRow("negative key index") << 16 << -1;
}

void TestReportDecryption::refusesMalformedLengths()
{
    QFETCH(int, length);
    QFETCH(int, keyIndex);
    QByteArray plain;
    QVERIFY(!decryption.decrypt(QByteArray(length, 'x'), keyIndex, &plain));
}

QTEST_GUILESS_MAIN(TestReportDecryption)
#include "tst_reportdecryption.moc"
