#include "game/piece.h"

#include <QtGlobal>

namespace {

struct Offset
{
    int dx;
    int dy;
};

// Offsets in cells from the pivot, in the order the cells are kept.
const Offset pieceShapes[Piece::ShapeCount][Piece::CellCount] = {
    {{0, -1}, {0, 0}, {-1, 0}, {-1, 1}}, // Z, standing
    {{0, -1}, {0, 0}, {1, 0}, {1, 1}},   // S, standing
    {{0, -1}, {0, 0}, {0, 1}, {0, 2}},   // I, standing
    {{-1, 0}, {0, 0}, {1, 0}, {0, 1}},   // T, point down
    {{0, 0}, {1, 0}, {0, 1}, {1, 1}},    // O, never turned
    {{-1, -1}, {0, -1}, {0, 0}, {0, 1}}, // L
    {{1, -1}, {0, -1}, {0, 0}, {0, 1}},  // J
};

constexpr QRgb pieceColors[Piece::ShapeCount] = {
    qRgb(255, 35, 45),  // Z
    qRgb(103, 226, 75), // S
    qRgb(0, 229, 242),  // I
    qRgb(140, 65, 218), // T
    qRgb(254, 232, 7),  // O
    qRgb(253, 172, 20), // L
    qRgb(63, 128, 232), // J
};

} // namespace

Piece::Piece(int type) : x(StartX), y(StartY), type(type)
{
    Q_ASSERT(type >= 0 && type < ShapeCount);
    for (int k = 0; k < CellCount; ++k) {
        const Offset &offset = pieceShapes[type][k];
        cells[k].moveToCell(x / Cell::Size + offset.dx, y / Cell::Size + offset.dy);
        cells[k].setVisible(true);
        cells[k].setColor(QColor(pieceColors[type]));
    }
}

void Piece::moveX(int d)
{
    x += d;
    for (Cell &cell : cells)
        cell.setX(cell.x() + d);
}

void Piece::moveY(int d)
{
    y += d;
    for (Cell &cell : cells)
        cell.setY(cell.y() + d);
}

void Piece::rotateRight()
{
    for (Cell &cell : cells) {
        const int dx = static_cast<int>(cell.x()) - x;
        const int dy = static_cast<int>(cell.y()) - y;
        cell.setPos(x - dy, y + dx);
    }
}
