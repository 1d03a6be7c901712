/*
 * Checks a Piece's starting layout, clockwise rotation and movement by mapping each cell's
 * position to 30-pixel grid squares and comparing the result with expected lists. Each data-driven
 * test builds a fresh Piece from a shape index. The four-turn rows take their expected cells from
 * a freshly built piece, so a full turn must restore every cell, in order. Movement is checked in
 * raw pixels, because a vertical move need not be a multiple of 30.
 */
#include "game/piece.h"
#include "tests/support/probes/boardprobe.h"
#include "tests/support/warningguard.h"

#include <QTest>

namespace {

// Grid positions of the piece's cells in table order; every cell must sit on the grid.
QList<QPoint> gridCells(const Piece &piece)
{
    QList<QPoint> cells;
    for (const Cell &cell : piece.cells) {
        const QPoint at = cell.pos().toPoint();
        // A position off the 30-pixel grid returns an empty list, so the comparison with a
        // non-empty expected list fails instead of rounding the cell onto a neighbouring square.
        if (at.x() % 30 != 0 || at.y() % 30 != 0)
            return {};
        // For example, a cell at (150, -30) becomes grid square (5, -1).
        cells << at / 30;
    }
    return cells;
}

} // namespace

class TestPiece : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void startsAtColumnFiveInItsColour_data();
    void startsAtColumnFiveInItsColour();
    void rotatesClockwiseAboutThePivot_data();
    void rotatesClockwiseAboutThePivot();
    void movesPivotAndCellsTogether();
};

void TestPiece::startsAtColumnFiveInItsColour_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QList<QPoint>>("cells");
    QTest::addColumn<QColor>("color");
    // Cells are listed in the order of piece.cells, since QList comparison depends on order;
    // column 5 is pixel 150, the pivot's x.
    QTest::newRow("0 Z") << 0 << QList<QPoint>{{5, -1}, {5, 0}, {4, 0}, {4, 1}}
                         << QColor(255, 35, 45);
    QTest::newRow("1 S") << 1 << QList<QPoint>{{5, -1}, {5, 0}, {6, 0}, {6, 1}}
                         << QColor(103, 226, 75);
    QTest::newRow("2 I") << 2 << QList<QPoint>{{5, -1}, {5, 0}, {5, 1}, {5, 2}}
                         << QColor(0, 229, 242);
    QTest::newRow("3 T") << 3 << QList<QPoint>{{4, 0}, {5, 0}, {6, 0}, {5, 1}}
                         << QColor(140, 65, 218);
    QTest::newRow("4 O") << 4 << QList<QPoint>{{5, 0}, {6, 0}, {5, 1}, {6, 1}}
                         << QColor(254, 232, 7);
    QTest::newRow("5 L") << 5 << QList<QPoint>{{4, -1}, {5, -1}, {5, 0}, {5, 1}}
                         << QColor(253, 172, 20);
    QTest::newRow("6 J") << 6 << QList<QPoint>{{6, -1}, {5, -1}, {5, 0}, {5, 1}}
                         << QColor(63, 128, 232);
}

void TestPiece::startsAtColumnFiveInItsColour()
{
    QFETCH(int, type);
    QFETCH(QList<QPoint>, cells);
    QFETCH(QColor, color);

    const Piece piece(type);
    QCOMPARE(piece.type, type);
    // The pivot starts at pixel 150, which is grid column 5, and at row 0.
    QCOMPARE(piece.x, 150);
    QCOMPARE(piece.y, 0);
    QCOMPARE(gridCells(piece), cells);
    for (const Cell &cell : piece.cells) {
        QVERIFY(cell.isVisible());
        QCOMPARE(cell.getColor(), color);
        QCOMPARE(cell.rect(), QRectF(0, 0, 30, 30));
        // A fresh piece is in no scene until something adds it to one.
        QCOMPARE(cell.scene(), nullptr);
    }
}

void TestPiece::rotatesClockwiseAboutThePivot_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("turns");
    QTest::addColumn<QList<QPoint>>("cells");
    // One turn moves the offset (dx, dy) to (-dy, dx): cell (5,-1), one above the pivot, goes to
    // (6,0), and (5,1) goes to (4,0).
    QTest::newRow("bar lies down") << 2 << 1 << QList<QPoint>{{6, 0}, {5, 0}, {4, 0}, {3, 0}};
    QTest::newRow("bar stands again one row higher")
        << 2 << 2 << QList<QPoint>{{5, 1}, {5, 0}, {5, -1}, {5, -2}};
    QTest::newRow("T points left") << 3 << 1 << QList<QPoint>{{5, -1}, {5, 0}, {5, 1}, {4, 0}};
    QTest::newRow("L three turns") << 5 << 3 << QList<QPoint>{{4, 1}, {4, 0}, {5, 0}, {6, 0}};
    // For every shape index below ShapeCount, four turns must give back the starting cells in the
    // same order.
    for (int type = 0; type < Piece::ShapeCount; ++type) {
        const Piece start(type);
        QTest::addRow("shape %d after four turns", type) << type << 4 << gridCells(start);
    }
}

void TestPiece::rotatesClockwiseAboutThePivot()
{
    QFETCH(int, type);
    QFETCH(int, turns);
    QFETCH(QList<QPoint>, cells);

    Piece piece(type);
    for (int i = 0; i < turns; ++i)
        piece.rotateRight();
    QCOMPARE(gridCells(piece), cells);
    // Rotation moves only the cells; the pivot stays where it was.
    QCOMPARE(piece.x, 150);
    QCOMPARE(piece.y, 0);
}

void TestPiece::movesPivotAndCellsTogether()
{
    Piece piece(Piece::Z);
    piece.moveX(-60);
    // The two vertical steps add up to 6 pixels, which is off the grid, so the positions below are
    // checked in pixels and not through gridCells.
    piece.moveY(4);
    piece.moveY(2);
    QCOMPARE(piece.x, 90);
    QCOMPARE(piece.y, 6);
    // These are the Z's start squares times 30, shifted by (-60, 6): for example (150,-30) becomes
    // (90,-24).
    const QList<QPointF> expected{{90, -24}, {90, 6}, {60, 6}, {60, 36}};
    for (int k = 0; k < Piece::CellCount; ++k)
        QCOMPARE(piece.cells[k].pos(), expected.at(k));
    // A turn away from the grid keeps every cell's offset to the pivot whole.
    piece.rotateRight();
    // About pivot (90,6), the first cell's offset (0,-30) becomes (30,0), which gives (120,6).
    const QList<QPointF> turned{{120, 6}, {90, 6}, {90, -24}, {60, -24}};
    for (int k = 0; k < Piece::CellCount; ++k)
        QCOMPARE(piece.cells[k].pos(), turned.at(k));
}

QTEST_MAIN(TestPiece)
#include "tst_piece.moc"
