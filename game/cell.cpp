/*
 * Places, colours and moves one square item: grid positions become scene positions through setPos,
 * at Size units per square.
 */
#include "game/cell.h"

Cell::Cell(int x, int y, QColor color, QObject *parent) : QObject(parent), QGraphicsRectItem()
{
    setPos(Size * x, Size * y);
    setRect(x, y, Size, Size);
    setColor(color);
}

void Cell::setColor(const QColor &color)
{
    this->color = color;
    brush = QBrush(color, Qt::SolidPattern);
    setBrush(brush);
}

void Cell::moveToCell(int column, int row)
{
    setPos(Size * column, Size * row);
}
