// GameBoard's answer check and its handling of the server's replies.
#include "exchange/codebook.h"
#include "exchange/http.h"
#include "game/gameboard.h"
#include "protocol/protocol.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QTimer>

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
    heardFromServer(true);
    announceWin(doc);
}

void GameBoard::onSuccess()
{
    heardFromServer(true);
}

void GameBoard::onFailure(int failure)
{
    heardFromServer(!Http::outOfReach(failure));
}

void GameBoard::heardFromServer(bool reached)
{
    emit serverReachable(reached);
    // The server is back: a report waiting for its next attempt goes at once.
    if (reached && reportRetryTimer->isActive())
        sendReport();
}

// Any reply to an answer or a board report may announce a win.
void GameBoard::announceWin(const QJsonDocument &doc)
{
    // An array document gives an empty object.
    const QJsonObject reply = doc.object();
    if (protocol::wholeNumber(reply.value(QLatin1String("status"))) != 0)
        return;
    const QString text = reply.value(QLatin1String("answer")).toString();
    if (!text.isEmpty())
        emit win(text);
}
