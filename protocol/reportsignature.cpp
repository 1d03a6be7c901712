#include "protocol/reportsignature.h"

#include "crypto/encoding.h"
#include "crypto/sha3.h"
#include "protocol/protocol.h"

QByteArray reportSecretDigest(const QByteArray &innerSecret)
{
    return sha3Digest(sha3Digest(innerSecret) + QByteArray::fromHex(protocol::reportSalt16));
}

QByteArray reportSignatureInput(const QByteArray &boardText, const QByteArray &answersText,
                                const QByteArray &linesText, const QByteArray &innerSecret)
{
    QByteArray input;
    input.reserve(5 * 32);
    input += sha3Digest(boardText);
    input += QByteArray::fromHex(protocol::reportSalt32);
    input += sha3Digest(answersText);
    input += reportSecretDigest(innerSecret);
    input += sha3Digest(linesText);
    return input;
}

QString reportSignature(const QByteArray &boardText, const QByteArray &answersText,
                        const QByteArray &linesText, const QByteArray &innerSecret)
{
    return toBase64Url(
        sha3Digest(reportSignatureInput(boardText, answersText, linesText, innerSecret)));
}
