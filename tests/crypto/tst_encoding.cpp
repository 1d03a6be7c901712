/*
 * Checks the base64url and hex helpers from crypto/encoding.h with Qt Test data-driven slots.
 * Fixed vectors test both directions. The lenient decoder is shown to accept padding, the standard
 * alphabet and a dangling character, while the strict decoder must agree with it on well-formed
 * text and refuse everything else. Random inputs use fixed seeds, so a failure repeats on every
 * run.
 */
#include "crypto/encoding.h"
#include "tests/support/warningguard.h"

#include <QRandomGenerator>
#include <QTest>

class TestEncoding : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void base64UrlMatchesRfc4648_data();
    void base64UrlMatchesRfc4648();
    void base64UrlDecodesVariants_data();
    void base64UrlDecodesVariants();
    void base64UrlRoundTripsEveryLength();
    void strictBase64UrlMatchesTheLenientDecoder();
    void strictBase64UrlRefuses_data();
    void strictBase64UrlRefuses();
    void digestEncodesToFortyThreeCharacters();
    void hexEncodesLowerCaseAndDecodesEitherCase();
};

void TestEncoding::base64UrlMatchesRfc4648_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    // RFC 4648 section 10 vectors, without their padding.
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("f") << QByteArray("f") << "Zg";
    QTest::newRow("fo") << QByteArray("fo") << "Zm8";
    QTest::newRow("foo") << QByteArray("foo") << "Zm9v";
    QTest::newRow("foob") << QByteArray("foob") << "Zm9vYg";
    QTest::newRow("fooba") << QByteArray("fooba") << "Zm9vYmE";
    QTest::newRow("foobar") << QByteArray("foobar") << "Zm9vYmFy";
    // Bytes whose standard form holds "+" and "/".
    QTest::newRow("url alphabet") << QByteArray::fromHex("fbff") << "-_8";
    // 0xF8 0x00 0x3F splits into the sextets 62, 0, 0, 63, which the URL alphabet writes as '-',
    // 'A', 'A', '_'.
    QTest::newRow("62 and 63") << QByteArray::fromHex("f8003f") << "-AA_";
}

void TestEncoding::base64UrlMatchesRfc4648()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(toBase64Url(bytes), text);
    QCOMPARE(fromBase64Url(text), bytes);
}

void TestEncoding::base64UrlDecodesVariants_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("padded") << "Zm8=" << QByteArray("fo");
    QTest::newRow("standard alphabet") << "+/8=" << QByteArray::fromHex("fbff");
    QTest::newRow("standard alphabet unpadded") << "+/8" << QByteArray::fromHex("fbff");
    // Four characters give three bytes; the fifth carries only six bits, less than a byte, so it
    // yields nothing.
    QTest::newRow("lone trailing six bits dropped") << "Zm9vY" << QByteArray("foo");
    QTest::newRow("empty") << "" << QByteArray();
}

void TestEncoding::base64UrlDecodesVariants()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    // Keeps a copy to show that decoding leaves its argument as it was.
    const QString copy = text;
    QCOMPARE(fromBase64Url(text), bytes);
    QCOMPARE(text, copy);
}

void TestEncoding::base64UrlRoundTripsEveryLength()
{
    QRandomGenerator random(20261212);
    for (int length = 0; length <= 300; ++length) {
        QByteArray bytes(length, Qt::Uninitialized);
        for (char &b : bytes)
            b = char(random.bounded(256));
        const QString text = toBase64Url(bytes);
        // Unpadded base64 needs ceil(8n/6) characters, which is (4n+2)/3: n = 1 gives 2, n = 2
        // gives 3, n = 3 gives 4.
        QCOMPARE(text.size(), (4 * length + 2) / 3);
        QVERIFY(!text.contains('=') && !text.contains('+') && !text.contains('/'));
        QCOMPARE(fromBase64Url(text), bytes);
    }
}

// On the texts it takes, the strict decoder gives what the lenient one gives, up to the bits
// past the last whole byte.
void TestEncoding::strictBase64UrlMatchesTheLenientDecoder()
{
    const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    QRandomGenerator random(20261213);
    for (int length = 0; length <= 200; ++length) {
        // A length of 4k+1 leaves one character holding only six bits, which the strict decoder
        // refuses, so those lengths are skipped.
        if (length % 4 == 1)
            continue;
        for (int round = 0; round < 20; ++round) {
            QByteArray text(length, Qt::Uninitialized);
            for (char &c : text)
                c = alphabet[random.bounded(64)];
            // Starts non-empty so the comparison fails if the strict decoder appends to its output
            // instead of replacing it.
            QByteArray decoded("stale");
            QVERIFY(fromBase64UrlStrict(text.constData(), text.size(), &decoded));
            QCOMPARE(decoded, fromBase64Url(QString::fromLatin1(text)));
        }
    }
}

void TestEncoding::strictBase64UrlRefuses_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("padding") << QByteArray("Zm8=");
    QTest::newRow("standard alphabet") << QByteArray("+/8");
    QTest::newRow("lone final character") << QByteArray("Zm9vY");
    QTest::newRow("space") << QByteArray("Zm 8");
    QTest::newRow("line break") << QByteArray("Zm9v\nYg");
    // The explicit length keeps the NUL inside the array instead of ending the string there.
    QTest::newRow("NUL") << QByteArray("Zm\0008", 4);
    QTest::newRow("byte above ASCII") << QByteArray("Zm\xc3\xa9");
}

void TestEncoding::strictBase64UrlRefuses()
{
    QFETCH(QByteArray, text);
    QByteArray decoded;
    QVERIFY(!fromBase64UrlStrict(text.constData(), text.size(), &decoded));
}

void TestEncoding::digestEncodesToFortyThreeCharacters()
{
    // 43 characters carry 258 bits: the last one has its two low bits clear.
    const QString text = toBase64Url(QByteArray(32, char(0xff)));
    QCOMPARE(text.size(), 43);
    // A character whose two low bits are clear has an index that is a multiple of 4 (0, 4, up to
    // 60), and these are the sixteen such characters.
    QVERIFY(QStringLiteral("AEIMQUYcgkosw048").contains(text.back()));
}

void TestEncoding::hexEncodesLowerCaseAndDecodesEitherCase()
{
    // fromRawData with a length keeps the leading zero byte, where a plain C-string constructor
    // would stop.
    const QByteArray bytes = QByteArray::fromRawData("\x00\xab\xff", 3);
    QCOMPARE(toHexString(bytes), QStringLiteral("00abff"));
    QCOMPARE(fromHexString(QStringLiteral("00ABFF")), bytes);
    QCOMPARE(fromHexString(QStringLiteral("00abff")), bytes);
    // Empty input gives empty text.
    QCOMPARE(toHexString(QByteArray()), QString());
}

QTEST_GUILESS_MAIN(TestEncoding)
#include "tst_encoding.moc"
