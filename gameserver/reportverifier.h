#ifndef REPORTVERIFIER_H
#define REPORTVERIFIER_H

#include "gameserver/reportdecryption.h"
#include "provisioning/eventfile.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

// The three encrypted members of a board report, decoded from base64url.
struct ReportCiphertexts
{
    QByteArray board;
    QByteArray answers;
    QByteArray removedLines;
};

// What a report that passed says about its game.
struct VerifiedReport
{
    QByteArray boardText;
    QByteArray answersText;
    QStringList answers;
    int removedLines = 0;
    int filledSquares = 0;
};

// Decides whether a board report is genuine and could come from a real game. Stateless after
// construction, so one instance serves every request thread at once.
class ReportVerifier
{
public:
    enum class Outcome {
        Passed,
        // Not encrypted under the key index, or signed with another secret: the same to us.
        BadSignature,
        // Signed correctly but not the texts a game writes.
        Malformed,
        // Well formed but impossible in a real game of this event.
        Implausible,
    };

    static constexpr int squaresPerPiece = 4;

    explicit ReportVerifier(const EventFile &event);

    // On any outcome but Passed, `reason` says what was wrong.
    Outcome verify(const QString &signature, int keyIndex, const ReportCiphertexts &report,
                   VerifiedReport *out, QString *reason) const;

    bool isCode(const QString &code) const { return codes.contains(code); }

private:
    ReportDecryption decryption;
    // Of the inner secret: the same in every signature.
    QByteArray secretDigest;
    QSet<QString> codes;
};

#endif
