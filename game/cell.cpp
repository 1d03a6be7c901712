#include "cell.h"

#include <QBrush>

Cell::Cell(int x, int y, QColor color, QObject *parent) : QObject(parent), QGraphicsRectItem()
{
    setPos(Size * x, Size * y);
    setRect(x, y, Size, Size);
    setColor(color);
}

void Cell::setColor(const QColor &color)
{
    this->color = color;
    setBrush(QBrush(color, Qt::SolidPattern));
}

void Cell::moveToCell(int column, int row)
{
    setPos(Size * column, Size * row);
}
