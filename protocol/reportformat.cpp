/*
 * Seals a plain report and renders it for sending: the signature is taken over the three plain
 * texts, each is encrypted under one key index, and path and body format the sealed fields.
 */
#include "protocol/reportformat.h"

#include "crypto/encoding.h"
#include "protocol/protocol.h"
#include "protocol/reportsignature.h"

namespace protocol {

QString SealedReport::path() const
{
    return QLatin1String(clientToken) + QLatin1Char('/') + QLatin1String(checkRoute) +
           QLatin1Char('/') + signature + QLatin1Char('/') + QString::number(keyIndex);
}

QJsonObject SealedReport::body() const
{
    // Ciphertexts are base64url-encoded only here, and the game id goes in as a JSON number.
    return QJsonObject{{QLatin1String(boardMember), toBase64Url(board)},
                       {QLatin1String(answersMember), toBase64Url(answers)},
                       {QLatin1String(linesMember), toBase64Url(lines)},
                       {QLatin1String(gameIdMember), gameId}};
}

SealedReport sealReport(const TableKeys &tables, const QByteArray &innerSecret,
                        const PlainReport &plain, int keyIndex, qint64 gameId)
{
    SealedReport report;
    // Signed over the plain bytes, not the ciphertexts, so encryptData's output never enters it.
    report.signature = reportSignature(plain.board, plain.answers, plain.lines, innerSecret);
    report.keyIndex = keyIndex;
    report.board = encryptData(tables, plain.board, keyIndex);
    report.answers = encryptData(tables, plain.answers, keyIndex);
    report.lines = encryptData(tables, plain.lines, keyIndex);
    report.gameId = gameId;
    return report;
}

} // namespace protocol
