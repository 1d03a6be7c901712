// GameBoard's board report: the well, the accepted codes and the removed lines, encrypted under
// a fresh key index and signed, after every fixed piece.
#include "codebook.h"
#include "compiledcipher.h"
#include "encoding.h"
#include "gameboard.h"
#include "http.h"
#include "protocol.h"
#include "reportsignature.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

// Base64url of the ciphertext under the compiled-in tables, so it fits in a JSON string.
QString sealedText(const QByteArray &text, int keyIndex)
{
    return toBase64Url(encryptData(text, keyIndex));
}

} // namespace

void GameBoard::reportBoard()
{
    QJsonArray rows;
    // Rows are the outer loop and columns the inner one, while well is indexed column first, so
    // each JSON row is one board row read across.
    for (int r = 0; r < Rows; ++r) {
        QJsonArray row;
        for (int c = 0; c < Columns; ++c)
            row.append(well[c][r].isVisible());
        rows.append(row);
    }
    const QByteArray boardText = QJsonDocument(rows).toJson(QJsonDocument::Indented);
    // One key index serves all three texts; the ciphertext carries no index, so it travels in the
    // URL below.
    const int reportKeyIndex = drawSeeded() % 256;

    const QByteArray answersText =
        QJsonDocument(QJsonArray::fromStringList(*answers)).toJson(QJsonDocument::Indented);
    const QByteArray linesText = QByteArray::number(removedLines);
    // The signature is computed from the plain texts, not the sealed ones, together with the inner
    // secret.
    const QString signature =
        reportSignature(boardText, answersText, linesText, CodeBook::innerSecret());

    const QJsonObject body{{QStringLiteral("board"), sealedText(boardText, reportKeyIndex)},
                           {QStringLiteral("answers"), sealedText(answersText, reportKeyIndex)},
                           {QStringLiteral("removed_lines"), sealedText(linesText, reportKeyIndex)},
                           {QStringLiteral("game_id"), gameId}};
    // The signature and key index go in the path after the client token; the body holds only the
    // sealed texts and the game id.
    http->post(QLatin1String(protocol::clientToken) + QLatin1String("/check/") + signature +
                   QLatin1Char('/') + QString::number(reportKeyIndex),
               QJsonDocument(body));
}
