#ifndef GAMESERVER_H
#define GAMESERVER_H

#include "reportverifier.h"

#include <QByteArray>
#include <QString>

class ReportStore;

// A reply: HTTP status and a JSON body; for a wrong method, the method the path takes.
struct ServerReply
{
    int status = 200;
    QByteArray body;
    QByteArray allow;
};

// Everything the game server decides, apart from the transport: routes a request by method and
// path, checks it, stores what it accepts and builds the reply. Safe to call from several
// threads at once.
class GameServer
{
public:
    // Larger than the biggest report a game can send (22 rows and 140 codes, encrypted).
    static constexpr int maxBodySize = 64 * 1024;
    // The game's entry field takes 15 characters; the margin leaves room for a wider field in a
    // later game without storing whatever a stranger sends.
    static constexpr int maxAnswerLength = 64;

    GameServer(const EventFile &event, ReportStore *store);

    ServerReply handle(const QByteArray &method, const QByteArray &path,
                       const QByteArray &body) const;

private:
    ServerReply lines(const QByteArray &method) const;
    ServerReply answer(const QByteArray &method, const QByteArray &body) const;
    ServerReply check(const QByteArray &method, const QByteArray &signature,
                      const QByteArray &keyIndex, const QByteArray &body) const;

    ReportVerifier verifier;
    ReportStore *store;
    int lineGoal;
    QString winText;
};

#endif
