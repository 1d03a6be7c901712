#include "gameserver/reportverifier.h"

#include "gameserver/common/constanttime.h"
#include "gameserver/common/plaindecimal.h"
#include "gameserver/strictjson.h"
#include "protocol/reportformat.h"
#include "protocol/reportsignature.h"

#include <algorithm>
#include <utility>

namespace {

constexpr int squaresPerLine = protocol::wellColumns;

// The decrypted texts are untrusted too (the secret travels inside every game), so they are read
// as strictly as request bodies.
bool parseBoard(const QByteArray &text, int *filled, int *filledTopRow)
{
    return parseBooleanRows(text, protocol::wellRows, protocol::wellColumns, filled, filledTopRow);
}

bool parseAnswers(const QByteArray &text, QStringList *answers)
{
    QList<QByteArray> texts;
    if (!parseStringArray(text, &texts))
        return false;
    answers->reserve(texts.size());
    for (const QByteArray &answer : qAsConst(texts))
        answers->append(QString::fromUtf8(answer));
    return true;
}

ReportVerifier::Outcome refuse(ReportVerifier::Outcome outcome, QString *reason,
                               const QString &message)
{
    if (reason)
        *reason = message;
    return outcome;
}

} // namespace

ReportVerifier::ReportVerifier(const EventFile &event)
    : decryption(event.tableKeys()), secretDigest(reportSecretDigest(event.innerSecret))
{
    for (const EventCode &code : event.codes)
        codes.insert(code.code);
}

ReportVerifier::Outcome ReportVerifier::verify(const QString &signature, int keyIndex,
                                               const ReportCiphertexts &report, VerifiedReport *out,
                                               QString *reason) const
{
    VerifiedReport result;
    QByteArray linesText;
    if (!decryption.decrypt(report.board, keyIndex, &result.boardText) ||
        !decryption.decrypt(report.answers, keyIndex, &result.answersText) ||
        !decryption.decrypt(report.removedLines, keyIndex, &linesText)) {
        return refuse(Outcome::BadSignature, reason,
                      QStringLiteral("the report is not encrypted under its key index"));
    }
    const QString expected = reportSignatureBySecretDigest(result.boardText, result.answersText,
                                                           linesText, secretDigest);
    if (!sameBytes(signature.toLatin1(), expected.toLatin1())) {
        return refuse(Outcome::BadSignature, reason,
                      QStringLiteral("the signature does not match the report"));
    }

    int filledTopRow = 0;
    if (!parseBoard(result.boardText, &result.filledSquares, &filledTopRow)) {
        return refuse(Outcome::Malformed, reason,
                      QStringLiteral("the board is not 22 rows of 10 booleans"));
    }
    if (!parseAnswers(result.answersText, &result.answers)) {
        return refuse(Outcome::Malformed, reason,
                      QStringLiteral("the answers are not an array of strings"));
    }
    if (!parsePlainDecimal(linesText.constData(), static_cast<std::size_t>(linesText.size()), 9,
                           &result.removedLines)) {
        return refuse(Outcome::Malformed, reason,
                      QStringLiteral("the removed lines are not a decimal count"));
    }

    QSet<QString> seen;
    for (const QString &answer : qAsConst(result.answers)) {
        if (!codes.contains(answer)) {
            return refuse(Outcome::Implausible, reason,
                          QStringLiteral("an answer is not a code of this event"));
        }
        if (seen.contains(answer))
            return refuse(Outcome::Implausible, reason, QStringLiteral("an answer occurs twice"));
        seen.insert(answer);
    }
    // Every accepted code gives at most one piece; a piece that ends the game may leave squares
    // above the well, so the board can hold fewer squares than were played. It can hold more
    // only through the top row, which line removal never clears: each removal shifts the rows
    // down and leaves the top row's squares in place as well. A square in the top row ends the
    // game, so those squares are the last piece's, and the copies come from the lines that
    // piece completed with its other squares: at most one line per square below the top row.
    const int lastPieceLines =
        std::max(0, std::min(result.removedLines, squaresPerPiece - filledTopRow));
    const qint64 squaresPlayed =
        qint64(result.answers.size()) * squaresPerPiece + qint64(filledTopRow) * lastPieceLines;
    const qint64 squaresUsed = result.filledSquares + qint64(result.removedLines) * squaresPerLine;
    if (squaresUsed > squaresPlayed) {
        return refuse(Outcome::Implausible, reason,
                      QStringLiteral("the board and the removed lines need more pieces than "
                                     "the answers give"));
    }
    if (out)
        *out = std::move(result);
    return Outcome::Passed;
}
