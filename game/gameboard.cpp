#include "game/gameboard.h"
#include "exchange/codebook.h"
#include "exchange/compiledevent.h"
#include "exchange/http.h"
#include "game/piece.h"

#include <QDateTime>
#include <QPen>
#include <QRandomGenerator>
#include <QTimeLine>
#include <QTimer>

namespace {

// The time line only supplies ticks; its value is not used.
constexpr int timeLineDuration = 1000;
constexpr int fallStep = 2;
constexpr int fastFallInterval = 1;
constexpr int landingDelay = 500;
constexpr int linesPerLevel = 5;

// Top-left corners a cell may take: columns 0 to 9 and rows up to 21.
constexpr int maxCellX = (GameBoard::Columns - 1) * Cell::Size;
constexpr int maxCellY = (GameBoard::Rows - 1) * Cell::Size;

int fallInterval(int level)
{
    return 300 / (level + 10) + 1;
}

int cellX(const Cell &cell)
{
    return static_cast<int>(cell.x());
}

int cellY(const Cell &cell)
{
    return static_cast<int>(cell.y());
}

} // namespace

GameBoard::GameBoard(QObject *parent)
    : QGraphicsScene(parent), currentPiece(nullptr), reportsInFlight(0), reportMissed(false),
      reportRetries(0), removedLines(0), level(1), gameOver(false), landing(false)
{
    drawGameId();

    timeLine = new QTimeLine(timeLineDuration);
    timeLine->setLoopCount(0);
    fixTimer = new QTimer;
    fixTimer->setSingleShot(true);
    http = new Http(serverBaseUrl());
    reportHttp = new Http(serverBaseUrl());
    reportRetryTimer = new QTimer;
    reportRetryTimer->setSingleShot(true);
    codeBook = new CodeBook;
    answers = new QList<QString>;

    connect(timeLine, SIGNAL(valueChanged(qreal)), this, SLOT(updateAnimation()));
    connect(fixTimer, SIGNAL(timeout()), this, SLOT(fixCurrentPiece()));
    connect(http, SIGNAL(onSuccess(QJsonDocument)), this, SLOT(onSuccess(QJsonDocument)));
    connect(http, SIGNAL(onSuccess()), this, SLOT(onSuccess()));
    connect(http, SIGNAL(onFailure(int)), this, SLOT(onFailure(int)));
    connect(reportHttp, SIGNAL(onSuccess(QJsonDocument)), this,
            SLOT(onReportSuccess(QJsonDocument)));
    connect(reportHttp, SIGNAL(onSuccess()), this, SLOT(onReportSuccess()));
    connect(reportHttp, SIGNAL(onFailure(int)), this, SLOT(onReportFailure(int)));
    connect(reportRetryTimer, SIGNAL(timeout()), this, SLOT(sendReport()));

    for (int c = 0; c < Columns; ++c) {
        for (int r = 0; r < Rows; ++r) {
            well[c][r].moveToCell(c, r);
            well[c][r].hide();
            addItem(&well[c][r]);
        }
    }

    // A hidden row above the well; the scene owns it. It only widens the scene's bounding
    // rectangle, which the view is fitted to.
    for (int i = 0; i < Columns; ++i) {
        Cell *cell = new Cell(i, -1, Qt::red);
        addItem(cell);
        cell->hide();
    }

    const QPen pen(QBrush(QColor(71, 71, 71, 255), Qt::SolidPattern), 1.0);
    const qreal left = -1;
    const qreal right = Columns * Cell::Size + 1;
    const qreal top = -Cell::Size;
    const qreal bottom = Rows * Cell::Size + 1;
    addLine(left, top, left, bottom, pen);
    addLine(right, top, right, bottom, pen);
    addLine(left, bottom, right, bottom, pen);
}

GameBoard::~GameBoard()
{
    delete timeLine;
    delete fixTimer;
    if (currentPiece) {
        for (Cell &cell : currentPiece->cells)
            removeItem(&cell);
        delete currentPiece;
    }
    delete http;
    delete reportHttp;
    delete reportRetryTimer;
    delete codeBook;
    delete answers;
    // The well cells are members: take them out before the scene deletes its items.
    for (int c = 0; c < Columns; ++c)
        for (int r = 0; r < Rows; ++r)
            removeItem(&well[c][r]);
}

// Reseeds the generator with the current second and draws from it: the board report's key
// index comes from here.
int GameBoard::drawSeeded()
{
    const uint seconds = static_cast<uint>(QDateTime::currentDateTime().toSecsSinceEpoch());
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    qsrand(seconds);
    return qrand();
    QT_WARNING_POP
}

void GameBoard::drawGameId()
{
    // Not from the clock: games started in the same second would share their id and merge in the
    // server's records.
    gameId = static_cast<int>(QRandomGenerator::system()->generate() >> 1);
}

void GameBoard::keyPressed(int key)
{
    if (gameOver)
        return;
    switch (key) {
    case Qt::Key_Left:
        moveLeft();
        break;
    case Qt::Key_Up:
        rotatePiece();
        break;
    case Qt::Key_Right:
        moveRight();
        break;
    case Qt::Key_Down:
        if (!landing)
            dropPiece();
        break;
    default:
        break;
    }
}

bool GameBoard::isFree(int x, int y) const
{
    // Nothing is stored above the well, so row -1 and higher are always free.
    if (y <= -Cell::Size)
        return true;
    const int column = x / Cell::Size;
    const int row = y / Cell::Size;
    if (well[column][row].isVisible())
        return false;
    if (y - Cell::Size * row <= 0)
        return true;
    // Between two rows: the lower one must be empty as well.
    return !well[column][row + 1].isVisible();
}

bool GameBoard::isAdmissible(int x, int y) const
{
    // One unsigned comparison also refuses negative x.
    return static_cast<unsigned>(x) <= static_cast<unsigned>(maxCellX) && y <= maxCellY &&
           isFree(x, y);
}

void GameBoard::moveLeft()
{
    movePieceSideways(-Cell::Size);
}

void GameBoard::moveRight()
{
    movePieceSideways(Cell::Size);
}

void GameBoard::movePieceSideways(int d)
{
    if (!currentPiece)
        return;
    for (const Cell &cell : currentPiece->cells)
        if (!isAdmissible(cellX(cell) + d, cellY(cell)))
            return;
    currentPiece->moveX(d);

    // Slid off its support while waiting to be fixed: it falls again instead of hanging.
    if (landing && canMoveDown(currentPiece)) {
        landing = false;
        fixTimer->stop();
        timeLine->resume();
    }
}

void GameBoard::rotatePiece()
{
    if (!currentPiece || landing || currentPiece->type == Piece::O)
        return;
    const int px = currentPiece->x;
    const int py = currentPiece->y;
    for (const Cell &cell : currentPiece->cells) {
        const int dx = cellX(cell) - px;
        const int dy = cellY(cell) - py;
        if (!isAdmissible(px - dy, py + dx))
            return;
    }
    currentPiece->rotateRight();
}

void GameBoard::dropPiece()
{
    timeLine->stop();
    timeLine->setUpdateInterval(fastFallInterval);
    timeLine->resume();
}

void GameBoard::updateAnimation()
{
    if (gameOver)
        return;
    stepDown();
}

bool GameBoard::stepDown()
{
    if (!currentPiece)
        return false;
    if (canMoveDown(currentPiece)) {
        currentPiece->moveY(fallStep);
        return true;
    }
    timeLine->stop();
    fixTimer->start(landingDelay);
    landing = true;
    return false;
}

bool GameBoard::canMoveDown(Piece *piece) const
{
    for (const Cell &cell : piece->cells)
        if (!isAdmissible(cellX(cell), cellY(cell) + fallStep))
            return false;
    return true;
}

void GameBoard::fixCurrentPiece()
{
    landing = false;
    if (!currentPiece)
        return;

    for (Cell &cell : currentPiece->cells) {
        const int row = static_cast<int>(cell.y() / Cell::Size);
        const int column = static_cast<int>(cell.x() / Cell::Size);
        // Squares above the well are lost; so is one that lands on an occupied square.
        if (row >= 0 && row < Rows && column >= 0 && column < Columns &&
            !well[column][row].isVisible()) {
            well[column][row].setColor(cell.getColor());
            well[column][row].show();
        }
        removeItem(&cell);
    }
    // Gone before anyone hears of it, so a receiver sees a board without a piece.
    delete currentPiece;
    currentPiece = nullptr;
    emit figureBelow();

    const bool wasOver = gameOver;
    for (int c = 0; c < Columns; ++c)
        if (well[c][0].isVisible())
            gameOver = true;
    removeFullLines();
    timeLine->stop();
    if (gameOver && !wasOver)
        emit gameEnded();
    reportBoard();
}

void GameBoard::removeFullLines()
{
    int row = Rows - 1;
    while (row > 0) {
        bool full = true;
        for (int c = 0; c < Columns && full; ++c)
            full = well[c][row].isVisible();
        if (!full) {
            --row;
            continue;
        }
        removeLine(row);
        if (removedLines % linesPerLevel == 0) {
            ++level;
            emit updateLevel(level);
        }
        ++removedLines;
        emit updateLines(removedLines);
    }
}

void GameBoard::removeLine(int row)
{
    for (int c = 0; c < Columns; ++c)
        well[c][row].hide();
    // Blocks keep their colours as they move down.
    for (int r = row; r > 0; --r) {
        for (int c = 0; c < Columns; ++c) {
            well[c][r].setVisible(well[c][r - 1].isVisible());
            well[c][r].setColor(well[c][r - 1].getColor());
        }
    }
}

void GameBoard::addPiece(int piece)
{
    if (currentPiece || piece < 0 || piece >= Piece::ShapeCount)
        return;
    currentPiece = new Piece(piece);
    for (Cell &cell : currentPiece->cells)
        addItem(&cell);
    timeLine->stop();
    timeLine->setUpdateInterval(fallInterval(level));
    timeLine->start();
}

void GameBoard::restartGame()
{
    for (int c = 0; c < Columns; ++c)
        for (int r = 0; r < Rows; ++r)
            well[c][r].hide();
    if (currentPiece) {
        for (Cell &cell : currentPiece->cells)
            removeItem(&cell);
        delete currentPiece;
        currentPiece = nullptr;
    }
    timeLine->stop();
    // A landing delay left running would fix the next game's first piece at its start.
    fixTimer->stop();

    gameOver = false;
    removedLines = 0;
    level = 1;
    landing = false;
    drawGameId();
    answers->clear();
}
