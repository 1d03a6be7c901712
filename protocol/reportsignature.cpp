/*
 * Computes the board report's signature from three texts and a secret. Each text is hashed, the
 * secret is hashed twice with a salt in between, and the five 32-byte blocks are joined in a fixed
 * order and hashed once more. The game and the server must agree on every byte of that order.
 */
#include "protocol/reportsignature.h"

#include "crypto/encoding.h"
#include "crypto/sha3.h"
#include "protocol/protocol.h"

QByteArray reportSecretDigest(const QByteArray &innerSecret)
{
    // The inner digest is taken first and the 16-byte salt appended to it, so the result depends
    // on the secret only through that digest.
    return sha3Digest(sha3Digest(innerSecret) + QByteArray::fromHex(protocol::reportSalt16));
}

namespace {

QByteArray signatureInput(const QByteArray &boardText, const QByteArray &answersText,
                          const QByteArray &linesText, const QByteArray &secretDigest)
{
    QByteArray input;
    // The order of the appends below is the signature format: swapping any two blocks gives a
    // different signature.
    input.reserve(5 * 32);
    input += sha3Digest(boardText);
    input += QByteArray::fromHex(protocol::reportSalt32);
    input += sha3Digest(answersText);
    input += secretDigest;
    input += sha3Digest(linesText);
    return input;
}

} // namespace

QByteArray reportSignatureInput(const QByteArray &boardText, const QByteArray &answersText,
                                const QByteArray &linesText, const QByteArray &innerSecret)
{
    return signatureInput(boardText, answersText, linesText, reportSecretDigest(innerSecret));
}

QString reportSignature(const QByteArray &boardText, const QByteArray &answersText,
                        const QByteArray &linesText, const QByteArray &innerSecret)
{
    return reportSignatureBySecretDigest(boardText, answersText, linesText,
                                         reportSecretDigest(innerSecret));
}

QString reportSignatureBySecretDigest(const QByteArray &boardText, const QByteArray &answersText,
                                      const QByteArray &linesText, const QByteArray &secretDigest)
{
    return toBase64Url(sha3Digest(signatureInput(boardText, answersText, linesText, secretDigest)));
}
