#ifndef CELL_H
#define CELL_H

#include <QBrush>
#include <QColor>
#include <QGraphicsRectItem>
#include <QObject>
#include <QPen>
#include <QRadialGradient>

// One square of the game. In the well a visible cell is an occupied square.
class Cell : public QObject, public QGraphicsRectItem
{
    Q_OBJECT

public:
    static constexpr int Size = 30;

    // Places the cell at grid position (x, y) with its local rectangle at (x, y).
    Cell(int x, int y, QColor color, QObject *parent = nullptr);
    // The well and the pieces make their cells at the origin and set the colour later.
    Cell() : Cell(0, 0, Qt::red) {}

    void setColor(const QColor &color);
    const QColor &getColor() const { return color; }
    void moveToCell(int column, int row);

private:
    QColor color;
    // The solid brush of color that the item paints with.
    QBrush brush;
    // Not used: the item keeps its default outline.
    QPen pen;
    QRadialGradient gradient;
};

#endif
