/*
 * Tests the code book, which maps each event code to its piece shape through a digest-based lookup
 * key. referenceLookupKey recomputes that key on its own from the event's plain secret. The checks
 * cover the sealed secret and its salt, an exact match against the reference chain for any string,
 * that every event code is found with its shape while near misses are not, and that lookup
 * compares exact characters with no Unicode normalisation.
 */
#include "exchange/codebook.h"
#include "exchange/compiledevent.h"
#include "tests/support/builtevent.h"
#include "tests/support/reference.h"
#include "tests/support/warningguard.h"

#include <QRegularExpression>
#include <QTest>

namespace {

// The chain computed from the event's plain secret with OpenSSL, apart from the code book.
QString referenceLookupKey(const QString &code)
{
    // The salt is the digest of the base64url text of the secret;
    // sealedSecretUnsealsToTheEventSecret requires it to equal CodeBook::hiddenSalt.
    const QString salt = reference::digestText(reference::base64Url(builtEvent().innerSecret));
    const QString mixed = reference::digestText(salt + salt);
    const QString inner = reference::digestText(code + salt);
    // Every stage concatenates digest text, so the key depends on the salt three times and on the
    // code once.
    return reference::digestText(inner + mixed + salt);
}

} // namespace

class TestCodeBook : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void sealedSecretUnsealsToTheEventSecret();
    void lookupKeyMatchesIndependentChain_data();
    void lookupKeyMatchesIndependentChain();
    void findsEveryEventCodeWithItsShape();
    void refusesNearMisses_data();
    void refusesNearMisses();
    void unicodeFormsAreDifferentCodes();
};

void TestCodeBook::initTestCase()
{
    testsupport::failOnWarnings();
    // Every later test assumes the built event holds exactly codeBookSize codes.
    QCOMPARE(builtEvent().codes.size(), codeBookSize);
}

void TestCodeBook::sealedSecretUnsealsToTheEventSecret()
{
    QCOMPARE(int(qstrlen(sealedSecret)), 171);
    const QString expected = reference::digestText(reference::base64Url(builtEvent().innerSecret));
    QCOMPARE(CodeBook::hiddenSalt(), expected);
    // SHA3-256 of "abc", the FIPS 202 example, in base64url.
    QCOMPARE(CodeBook::digestText(QStringLiteral("abc")),
             QStringLiteral("Ophdp0_iJbIEXBcta9OQvYVfCG4-nVJbRr_iRRFDFTI"));
}

void TestCodeBook::lookupKeyMatchesIndependentChain_data()
{
    QTest::addColumn<QString>("code");
    QTest::newRow("event code") << builtEvent().codes.first().code;
    QTest::newRow("unknown") << QStringLiteral("zebra");
    QTest::newRow("empty") << QString();
    QTest::newRow("cyrillic") << QStringLiteral("ёжик");
    QTest::newRow("spaces only") << QStringLiteral("   ");
}

void TestCodeBook::lookupKeyMatchesIndependentChain()
{
    QFETCH(QString, code);
    const QString key = CodeBook::lookupKey(code);
    QCOMPARE(key, referenceLookupKey(code));
    // 32 digest bytes are 256 bits, which need 43 unpadded base64url characters; the last
    // character carries only 4 bits and two zero bits. Its index is therefore a multiple of 4,
    // which leaves the 16 characters listed.
    QCOMPARE(key.size(), 43);
    QVERIFY(QStringLiteral("AEIMQUYcgkosw048").contains(key.back()));
}

void TestCodeBook::findsEveryEventCodeWithItsShape()
{
    CodeBook book;
    // One counter per shape, indexed by shape value, so every shape must lie in 0..6.
    int perShape[7] = {};
    for (const EventCode &code : builtEvent().codes) {
        QVERIFY2(book.contains(code.code), qPrintable(code.code));
        QCOMPARE(book.value(code.code), code.shape);
        ++perShape[code.shape];
    }
    for (int count : perShape)
        QCOMPARE(count, 20);
}

void TestCodeBook::refusesNearMisses_data()
{
    QTest::addColumn<QString>("code");
    // Each row is a near miss of the event's first code.
    const QString word = builtEvent().codes.first().code;
    QTest::newRow("upper case") << word.toUpper();
    QTest::newRow("first letter upper") << word.left(1).toUpper() + word.mid(1);
    QTest::newRow("leading space") << QLatin1Char(' ') + word;
    QTest::newRow("trailing space") << word + QLatin1Char(' ');
    QTest::newRow("inner space") << word.left(1) + QLatin1Char(' ') + word.mid(1);
    QTest::newRow("doubled") << word + word;
    QTest::newRow("prefix") << word.left(word.size() - 1);
    QTest::newRow("empty") << QString();
    QTest::newRow("spaces only") << QStringLiteral("   ");
}

void TestCodeBook::refusesNearMisses()
{
    QFETCH(QString, code);
    CodeBook book;
    QVERIFY(!book.contains(code));
    // value falls back to 0 for a code the book does not hold.
    QCOMPARE(book.value(code), 0);
}

void TestCodeBook::unicodeFormsAreDifferentCodes()
{
    // One word, composed and decomposed: the book digests the bytes, it does not normalise.
    const QString composed = QStringLiteral("caf\u00e9");
    const QString decomposed = QStringLiteral("cafe\u0301");
    // This confirms that the two strings are one word in two forms, so the inequality below is
    // about normalisation and not about different words.
    QCOMPARE(composed.normalized(QString::NormalizationForm_D), decomposed);
    QVERIFY(CodeBook::lookupKey(composed) != CodeBook::lookupKey(decomposed));
    QCOMPARE(CodeBook::lookupKey(decomposed), referenceLookupKey(decomposed));

    // Full-width letters fold to the book's word under compatibility normalisation only.
    QString word;
    for (const EventCode &code : builtEvent().codes) {
        // Only a code made of a to z works here, since the full-width mapping below covers just
        // those letters.
        if (QRegularExpression(QStringLiteral("^[a-z]+$")).match(code.code).hasMatch()) {
            word = code.code;
            break;
        }
    }
    if (word.isEmpty())
        QSKIP("the event has no code of plain Latin letters");
    QString fullWidth;
    for (const QChar c : word)
        fullWidth += QChar(c.unicode() - u'a' + 0xff41);
    QCOMPARE(fullWidth.normalized(QString::NormalizationForm_KC), word);
    CodeBook book;
    QVERIFY(book.contains(word));
    QVERIFY(!book.contains(fullWidth));
}

QTEST_GUILESS_MAIN(TestCodeBook)
#include "tst_codebook.moc"
