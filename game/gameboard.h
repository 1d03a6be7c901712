#ifndef GAMEBOARD_H
#define GAMEBOARD_H

#include "game/cell.h"

#include <QGraphicsScene>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

class CodeBook;
class Http;
class Piece;
class QTimeLine;
class QTimer;

// The game scene: the well of 10 x 22 squares, the falling piece and the timers that drive
// it. Keys arrive through keyPressed(); the scene handles no input events of its own.
// answer() and reportBoard() live in answercheck.cpp and boardreport.cpp.
class GameBoard : public QGraphicsScene
{
    Q_OBJECT

public:
    enum { Columns = 10, Rows = 22 };
    // What answer() tells the window.
    enum AnswerResult { AnswerAccepted = 0, AnswerWrong = 1, AnswerRepeated = 2 };

    explicit GameBoard(QObject *parent = nullptr);
    ~GameBoard() override;

    bool hasCurrentPiece() const { return currentPiece != nullptr; }
    int getLines() const { return removedLines; }
    bool isGameOver() const { return gameOver; }
    // Reports a code that is not yet accepted in this game to the server, then checks it
    // against the code book; an accepted code is recorded and its piece added.
    int answer(QString code);

signals:
    void win(QString answer);
    void figureBelow();
    void updateLines(int lines);
    void updateLevel(int level);
    // The well has just topped out; nothing moves until the game is restarted.
    void gameEnded();
    // After every request: whether the server answered it (false: it could not be reached or
    // could not take the request for now).
    void serverReachable(bool reachable);

public slots:
    void restartGame();
    void keyPressed(int key);
    void addPiece(int piece);

private slots:
    void updateAnimation();
    void fixCurrentPiece();
    // The answer reports' replies.
    void onSuccess(QJsonDocument doc);
    void onSuccess();
    void onFailure(int failure);
    // The board reports' replies.
    void onReportSuccess(QJsonDocument doc);
    void onReportSuccess();
    void onReportFailure(int failure);
    // Sends the newest report (again, when the retry timer calls it).
    void sendReport();

private:
    // Tests read and set the engine state through this probe.
    friend class BoardProbe;

    static int drawSeeded();
    void drawGameId();
    void reportBoard();
    void reportFinished(bool reached);
    void heardFromServer(bool reached);
    void announceWin(const QJsonDocument &doc);
    bool isFree(int x, int y) const;
    bool isAdmissible(int x, int y) const;
    void moveLeft();
    void moveRight();
    void movePieceSideways(int d);
    void rotatePiece();
    void dropPiece();
    bool stepDown();
    bool canMoveDown(Piece *piece) const;
    void removeFullLines();
    void removeLine(int row);

    Cell well[Columns][Rows];
    Piece *currentPiece;
    QTimeLine *timeLine;
    QTimer *fixTimer;
    Http *http;
    // Board reports have a client of their own, so that its replies are known to be theirs.
    Http *reportHttp;
    QTimer *reportRetryTimer;
    // The newest report; each carries the whole game, so it replaces any older one undelivered.
    QString reportPath;
    QJsonObject reportBody;
    int reportsInFlight;
    // Whether an attempt failed for want of the server since the newest report went out.
    bool reportMissed;
    // Retries in a row, for the pause before the next.
    int reportRetries;
    CodeBook *codeBook;
    QList<QString> *answers;
    int removedLines;
    int level;
    bool gameOver;
    bool landing;
    int gameId;
};

#endif
