#ifndef BOARDPROBE_H
#define BOARDPROBE_H

#include "game/gameboard.h"
#include "game/piece.h"

#include <QList>
#include <QMetaObject>
#include <QPoint>
#include <QStringList>
#include <QTimeLine>
#include <QTimer>

// Reads and sets a board's engine state for tests, and drives its time the way its timers
// would, through the slots they are connected to (a wrong slot name fails the test through
// the warning guard).
//
// Wells are drawn as strings, one per row, top row first: '.' is empty, a shape letter
// (Z S I T O L J) a square in that shape's colour, '#' one in any other colour.
class BoardProbe
{
public:
    explicit BoardProbe(GameBoard &board) : board(board) {}

    Cell &square(int column, int row) { return board.well[column][row]; }
    Piece *piece() const { return board.currentPiece; }
    QTimeLine *timeLine() const { return board.timeLine; }
    QTimer *fixTimer() const { return board.fixTimer; }
    int level() const { return board.level; }
    bool gameOver() const { return board.gameOver; }
    bool landing() const { return board.landing; }
    int gameId() const { return board.gameId; }
    Http *http() const { return board.http; }
    Http *reportHttp() const { return board.reportHttp; }
    QTimer *reportRetryTimer() const { return board.reportRetryTimer; }
    QStringList answers() const { return *board.answers; }
    void setAnswers(const QStringList &answers) { *board.answers = answers; }
    void report() { board.reportBoard(); }

    void tick() { QMetaObject::invokeMethod(&board, "updateAnimation"); }
    void fixPiece() { QMetaObject::invokeMethod(&board, "fixCurrentPiece"); }
    void retryReport() { QMetaObject::invokeMethod(&board, "sendReport"); }

    // Presses arrow keys named by letters: L left, R right, U up, D down.
    void press(const QString &keys)
    {
        for (const QChar key : keys) {
            const int index = QStringLiteral("LURD").indexOf(key);
            Q_ASSERT(index >= 0);
            board.keyPressed(Qt::Key_Left + index);
        }
    }

    // Ticks until the piece touches down (or nothing moves any more); returns the ticks spent.
    int tickUntilLanding(int limit = 2000)
    {
        int ticks = 0;
        while (board.currentPiece && !board.landing && ticks < limit) {
            tick();
            ++ticks;
        }
        return ticks;
    }

    // Lets the piece fall to the bottom and ends its landing delay.
    void land()
    {
        tickUntilLanding();
        fixPiece();
    }

    // Cell positions of the current piece in scene units, in table order.
    QList<QPoint> piecePositions() const
    {
        QList<QPoint> positions;
        if (board.currentPiece)
            for (const Cell &cell : board.currentPiece->cells)
                positions << cell.pos().toPoint();
        return positions;
    }

    // Sets the lowest rows of the well from a drawing; rows above it are left alone.
    void setRows(const QStringList &rows)
    {
        const int top = GameBoard::Rows - rows.size();
        for (int i = 0; i < rows.size(); ++i) {
            for (int c = 0; c < GameBoard::Columns; ++c) {
                const QChar mark = rows.at(i).at(c);
                Cell &cell = square(c, top + i);
                cell.setVisible(mark != QLatin1Char('.'));
                if (mark != QLatin1Char('.'))
                    cell.setColor(colorOf(mark));
            }
        }
    }

    // The whole well, or its lowest `count` rows.
    QStringList rows(int count = GameBoard::Rows)
    {
        QStringList drawing;
        for (int r = GameBoard::Rows - count; r < GameBoard::Rows; ++r) {
            QString line;
            for (int c = 0; c < GameBoard::Columns; ++c) {
                const Cell &cell = square(c, r);
                line += cell.isVisible() ? letterOf(cell.getColor()) : QLatin1Char('.');
            }
            drawing << line;
        }
        return drawing;
    }

    static QColor colorOf(QChar letter)
    {
        const int index = letters().indexOf(letter);
        return index < 0 ? QColor(Qt::darkGray) : shapeColors().at(index);
    }

    static QChar letterOf(const QColor &color)
    {
        const int index = shapeColors().indexOf(color);
        return index < 0 ? QLatin1Char('#') : letters().at(index);
    }

    static QString letters() { return QStringLiteral("ZSITOLJ"); }

    static QList<QColor> shapeColors()
    {
        return {QColor(255, 35, 45),  QColor(103, 226, 75), QColor(0, 229, 242),
                QColor(140, 65, 218), QColor(254, 232, 7),  QColor(253, 172, 20),
                QColor(63, 128, 232)};
    }

private:
    GameBoard &board;
};

#endif
