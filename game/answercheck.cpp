// GameBoard's answer check and its handling of the server's replies.
#include "exchange/codebook.h"
#include "exchange/http.h"
#include "game/gameboard.h"
#include "protocol/protocol.h"

#include <QJsonObject>
#include <QJsonValue>

int GameBoard::answer(QString code)
{
    if (answers->contains(code))
        return AnswerRepeated;
    // Reported before the local check, right or wrong.
    http->post(QLatin1String(protocol::clientToken) + QLatin1String("/answer"),
               QJsonDocument(QJsonObject{{QStringLiteral("answer"), code}}));
    if (!codeBook->contains(code))
        return AnswerWrong;
    answers->append(code);
    addPiece(codeBook->value(code));
    return AnswerAccepted;
}

void GameBoard::onSuccess(QJsonDocument doc)
{
    // An array document gives an empty object.
    const QJsonObject reply = doc.object();
    if (protocol::wholeNumber(reply.value(QLatin1String("status"))) != 0)
        return;
    const QString text = reply.value(QLatin1String("answer")).toString();
    if (!text.isEmpty())
        emit win(text);
}

void GameBoard::onSuccess() {}

void GameBoard::onFailure(int) {}
