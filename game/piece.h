#ifndef PIECE_H
#define PIECE_H

#include "game/cell.h"

// The falling piece: four cells around a pivot in scene units. The board adds the cells to
// its scene and moves the piece only after checking the target squares.
class Piece
{
public:
    // Shape indices, in the order of the shape and colour tables and of the event's code book.
    enum Shape { Z, S, I, T, O, L, J };
    static constexpr int ShapeCount = J + 1;
    static constexpr int CellCount = 4;
    // New pieces appear with the pivot at column 5, row 0.
    static constexpr int StartX = 5 * Cell::Size;
    static constexpr int StartY = 0;

    // type is a Shape; an int, since shapes arrive as the code book's plain indices.
    explicit Piece(int type);

    void moveX(int d);
    void moveY(int d);
    // A quarter turn clockwise on screen about the pivot.
    void rotateRight();

    Cell cells[CellCount];
    int x;
    int y;
    int type;
};

#endif
