/*
 * Rebuilds the report signature step by step with reference sha3 and base64url helpers and checks
 * each protocol function against it. The secret is hashed, salted with a 16-byte salt and hashed
 * again. The signed input joins the hashes of the board, answers and lines with a 32-byte salt and
 * that secret digest. The signature is the base64url text of the input's hash.
 */
#include "protocol/reportsignature.h"
#include "tests/support/reference.h"
#include "tests/support/warningguard.h"

#include <QTest>

class TestReportSignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void matchesIndependentComputation_data();
    void matchesIndependentComputation();
};

void TestReportSignature::matchesIndependentComputation_data()
{
    QTest::addColumn<QByteArray>("board");
    QTest::addColumn<QByteArray>("answers");
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QByteArray>("secret");
    // Board, answers and lines that are empty still hash to fixed digests, so the signature is
    // defined for them.
    QTest::newRow("empty texts") << QByteArray() << QByteArray() << QByteArray()
                                 << QByteArray(112, '\x5a');
    QTest::newRow("report of a fresh game")
        << QByteArray("[\n    [\n        false\n    ]\n]\n") << QByteArray("[\n]\n")
        << QByteArray("0") << QByteArray::fromHex(QByteArray("00ff").repeated(60));
    // Answers in non-ASCII text are hashed as their UTF-8 bytes. Across the rows the secrets are
    // 112, 120 and 127 bytes long.
    QTest::newRow("utf-8 answers") << QByteArray("[]") << QStringLiteral("[\"кот\"]").toUtf8()
                                   << QByteArray("12") << QByteArray(127, '\x01');
}

void TestReportSignature::matchesIndependentComputation()
{
    QFETCH(QByteArray, board);
    QFETCH(QByteArray, answers);
    QFETCH(QByteArray, lines);
    QFETCH(QByteArray, secret);
    // The two salts as agreed with the server, written out here rather than taken from the code.
    const QByteArray salt16 = QByteArray::fromHex("5e0d1f7a93c24b68a1f03e9d7c6b2a41");
    const QByteArray salt32 =
        QByteArray::fromHex("0f4e8a2d6c1b9e7f3a5d2c8b4e6f1a0d9c3b7e5a2f8d4c6b1e9a7f3d5c2b8e4a");

    // The secret is hashed twice, with the short salt appended between the two hashes.
    const QByteArray secretDigest = reference::sha3(reference::sha3(secret) + salt16);
    const QByteArray input = reference::sha3(board) + salt32 + reference::sha3(answers) +
                             secretDigest + reference::sha3(lines);
    // Four 32-byte digests plus the 32-byte salt make 160 bytes, which fixes the digest length.
    QCOMPARE(input.size(), 160);
    QCOMPARE(reportSecretDigest(secret), secretDigest);
    QCOMPARE(reportSignatureInput(board, answers, lines, secret), input);
    const QString signature = reportSignature(board, answers, lines, secret);
    // Thirty-two bytes in base64url without padding take ceil(32 × 4 / 3) = 43 characters.
    QCOMPARE(signature.size(), 43);
    QCOMPARE(signature, reference::base64Url(reference::sha3(input)));
    // Signing from the stored secret digest alone must give the same text as signing from the
    // secret.
    QCOMPARE(reportSignatureBySecretDigest(board, answers, lines, secretDigest), signature);
}

QTEST_GUILESS_MAIN(TestReportSignature)
#include "tst_reportsignature.moc"
