#ifndef REPORTFORMAT_H
#define REPORTFORMAT_H

#include "crypto/tablecipher.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The board report as it travels, written once for the game that sends it, the server that reads
// it and the tools that build reports for tests and load: three texts, encrypted under one key
// index and signed over their plain bytes (reportsignature.h), posted with the game id to
// <token>/check/<signature>/<key index>.
namespace protocol {

// The well that the board text describes, as rows of booleans from the top.
constexpr int wellColumns = 10;
constexpr int wellRows = 22;

// The game draws every report's key index below this; the server refuses any other.
constexpr int reportKeyIndices = 256;

constexpr char checkRoute[] = "check";

// Members of the report's body: three base64url ciphertexts and the game id.
constexpr char boardMember[] = "board";
constexpr char answersMember[] = "answers";
constexpr char linesMember[] = "removed_lines";
constexpr char gameIdMember[] = "game_id";

// The texts as the game writes them: the well, the accepted codes and the removed lines.
struct PlainReport
{
    QByteArray board;
    QByteArray answers;
    QByteArray lines;
};

// A report ready to send: the members' ciphertexts, not yet encoded.
struct SealedReport
{
    QString signature;
    int keyIndex = 0;
    QByteArray board;
    QByteArray answers;
    QByteArray lines;
    qint64 gameId = 0;

    // The request's path below the base path.
    QString path() const;
    QJsonObject body() const;
};

SealedReport sealReport(const TableKeys &tables, const QByteArray &innerSecret,
                        const PlainReport &plain, int keyIndex, qint64 gameId);

} // namespace protocol

#endif
