/*
 * Checks how GameBoard moves and turns the current piece through BoardProbe's press(), whose
 * letters L, R, U and D are the side moves, the turn and the fast fall, and through tick(). A move
 * or turn is refused when any square it needs lies beyond a wall or on a shown well square;
 * squares above the well count as free, and a piece between two rows is tested against both. While
 * landing only side moves apply.
 */
#include "tests/support/probes/boardprobe.h"
#include "tests/support/warningguard.h"

#include <QTest>

namespace {

// Grid squares of the current piece, or an empty list if a cell is off the grid.
QList<QPoint> pieceSquares(const BoardProbe &probe)
{
    QList<QPoint> squares;
    for (const QPoint &at : probe.piecePositions()) {
        // Dividing by 30 turns scene positions into columns and rows; a position between rows,
        // such as y = 10, empties the list so any comparison fails. In C++ -30 % 30 is 0, so a
        // square in row -1 is kept.
        if (at.x() % 30 != 0 || at.y() % 30 != 0)
            return {};
        squares << at / 30;
    }
    return squares;
}

} // namespace

class TestMovement : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void slidesUpToTheWall_data();
    void slidesUpToTheWall();
    void sideMoveBlockedInEitherOverlappedRow_data();
    void sideMoveBlockedInEitherOverlappedRow();
    void turnsOnlyWhereAllSquaresAreFree_data();
    void turnsOnlyWhereAllSquaresAreFree();
    void movesAboveTheWellReadNothingOutsideIt();
    void landingAllowsOnlySideMoves();
    void downSwitchesToFastFallAndStaysThere();
    void otherKeysAndNoPieceChangeNothing();
};

void TestMovement::slidesUpToTheWall_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("pivotColumn");
    // Pivot column at the wall: the shape's leftmost or rightmost square in column 0 or 9.
    const int left[] = {1, 0, 0, 1, 0, 1, 0};
    const int right[] = {9, 8, 9, 8, 8, 9, 8};
    for (int type = 0; type < Piece::ShapeCount; ++type) {
        QTest::addRow("shape %d left", type) << type << "L" << left[type];
        QTest::addRow("shape %d right", type) << type << "R" << right[type];
    }
}

void TestMovement::slidesUpToTheWall()
{
    QFETCH(int, type);
    QFETCH(QString, key);
    QFETCH(int, pivotColumn);

    GameBoard board;
    BoardProbe probe(board);
    board.addPiece(type);
    const QList<QPoint> start = probe.piecePositions();
    // Ten presses exceed any shape's room from column 5, so the last ones are refused at the wall.
    probe.press(key.repeated(10));

    QCOMPARE(probe.piece()->x, 30 * pivotColumn);
    QCOMPARE(probe.piece()->y, 0);
    const QList<QPoint> end = probe.piecePositions();
    for (int k = 0; k < Piece::CellCount; ++k)
        QCOMPARE(end.at(k), start.at(k) + QPoint(30 * pivotColumn - 150, 0));
}

void TestMovement::sideMoveBlockedInEitherOverlappedRow_data()
{
    QTest::addColumn<int>("ticks");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QPoint>("block");
    QTest::addColumn<bool>("moves");
    // A standing bar; after 5 ticks its squares lie at y -20, 10, 40 and 70, each across two
    // rows (the top one across row -1 and row 0).
    QTest::newRow("between rows, block beside the top square") << 5 << "R" << QPoint(6, 0) << false;
    QTest::newRow("between rows, block in the upper row") << 5 << "L" << QPoint(4, 2) << false;
    QTest::newRow("between rows, block in the lower row") << 5 << "R" << QPoint(6, 3) << false;
    // The lowest square at y 70 covers rows 2 and 3, so a block in row 4 is out of reach.
    QTest::newRow("between rows, block below the piece") << 5 << "L" << QPoint(4, 4) << true;
    QTest::newRow("on the rows, block below the piece") << 0 << "R" << QPoint(6, 3) << true;
    QTest::newRow("on the rows, block beside it") << 0 << "R" << QPoint(6, 2) << false;
    QTest::newRow("block two columns away") << 5 << "R" << QPoint(7, 1) << true;
}

void TestMovement::sideMoveBlockedInEitherOverlappedRow()
{
    QFETCH(int, ticks);
    QFETCH(QString, key);
    QFETCH(QPoint, block);
    QFETCH(bool, moves);

    GameBoard board;
    BoardProbe probe(board);
    // A shown well square counts as occupied; all start hidden.
    probe.square(block.x(), block.y()).show();
    board.addPiece(Piece::I);
    for (int i = 0; i < ticks; ++i)
        probe.tick();
    QCOMPARE(probe.piece()->y, 2 * ticks);

    probe.press(key);
    // From x 150 a right move gives 180 and a left move 120; a refused move leaves 150.
    const int expectedX = moves ? (key == "R" ? 180 : 120) : 150;
    QCOMPARE(probe.piece()->x, expectedX);
    for (const QPoint &at : probe.piecePositions())
        QCOMPARE(at.x(), expectedX);
}

void TestMovement::turnsOnlyWhereAllSquaresAreFree_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QPoint>("block");
    QTest::addColumn<QList<QPoint>>("squares");
    const QPoint none(-1, -1);
    QTest::newRow("bar, pivot in column 0")
        << 2 << "LLLLLU" << none << QList<QPoint>{{0, -1}, {0, 0}, {0, 1}, {0, 2}};
    QTest::newRow("bar, pivot in column 1")
        << 2 << "LLLLU" << none << QList<QPoint>{{1, -1}, {1, 0}, {1, 1}, {1, 2}};
    // Lying, the bar covers the pivot column plus one down to minus two, so column 2 is the lowest
    // pivot that fits; at columns 0 and 1 the turn is refused.
    QTest::newRow("bar, pivot in column 2")
        << 2 << "LLLU" << none << QList<QPoint>{{3, 0}, {2, 0}, {1, 0}, {0, 0}};
    QTest::newRow("bar, pivot in column 8")
        << 2 << "RRRU" << none << QList<QPoint>{{9, 0}, {8, 0}, {7, 0}, {6, 0}};
    QTest::newRow("bar, pivot in column 9")
        << 2 << "RRRRU" << none << QList<QPoint>{{9, -1}, {9, 0}, {9, 1}, {9, 2}};
    // Two turns give the standing bar upside down, its top square in row -2.
    QTest::newRow("bar turned twice reaches above the well")
        << 2 << "UU" << none << QList<QPoint>{{5, 1}, {5, 0}, {5, -1}, {5, -2}};
    // The lying bar would need (3, 0), so the turn is refused; a block at (3, 1), below that row,
    // does not hinder it.
    QTest::newRow("bar against a block")
        << 2 << "U" << QPoint(3, 0) << QList<QPoint>{{5, -1}, {5, 0}, {5, 1}, {5, 2}};
    QTest::newRow("bar over a block in the row below")
        << 2 << "U" << QPoint(3, 1) << QList<QPoint>{{6, 0}, {5, 0}, {4, 0}, {3, 0}};
    QTest::newRow("T pointing left at the right wall")
        << 3 << "URRRRRU" << none << QList<QPoint>{{9, -1}, {9, 0}, {9, 1}, {8, 0}};
    QTest::newRow("L at the left wall")
        << 5 << "LLLLU" << none << QList<QPoint>{{2, -1}, {2, 0}, {1, 0}, {0, 0}};
    QTest::newRow("square ignores up")
        << 4 << "U" << none << QList<QPoint>{{5, 0}, {6, 0}, {5, 1}, {6, 1}};
}

void TestMovement::turnsOnlyWhereAllSquaresAreFree()
{
    QFETCH(int, type);
    QFETCH(QString, keys);
    QFETCH(QPoint, block);
    QFETCH(QList<QPoint>, squares);

    GameBoard board;
    BoardProbe probe(board);
    if (block.x() >= 0)
        probe.square(block.x(), block.y()).show();
    board.addPiece(type);
    probe.press(keys);
    QCOMPARE(pieceSquares(probe), squares);
}

void TestMovement::movesAboveTheWellReadNothingOutsideIt()
{
    // Squares above the well hold nothing. A test that looked up row -1 of a column would read
    // the bottom square of the column to its left, which is full here.
    GameBoard board;
    BoardProbe probe(board);
    // With the bottom row full, a wrong lookup of row -1 would find a block and refuse the step;
    // each expected position shows it was taken.
    probe.setRows({"##########"});
    board.addPiece(Piece::J);
    probe.press("L");
    QCOMPARE(pieceSquares(probe), (QList<QPoint>{{5, -1}, {4, -1}, {4, 0}, {4, 1}}));
    probe.press("RRU");
    QCOMPARE(pieceSquares(probe), (QList<QPoint>{{7, 1}, {7, 0}, {6, 0}, {5, 0}}));
    probe.press("UU");
    QCOMPARE(pieceSquares(probe), (QList<QPoint>{{5, -1}, {5, 0}, {6, 0}, {7, 0}}));
}

void TestMovement::landingAllowsOnlySideMoves()
{
    GameBoard board;
    BoardProbe probe(board);
    board.addPiece(Piece::I);
    probe.tickUntilLanding();
    QVERIFY(probe.landing());
    QCOMPARE(probe.timeLine()->state(), QTimeLine::NotRunning);
    QVERIFY(probe.fixTimer()->isActive());
    const QList<QPoint> landed = pieceSquares(probe);
    QCOMPARE(landed, (QList<QPoint>{{5, 18}, {5, 19}, {5, 20}, {5, 21}}));

    // While landing, U and D are ignored: no turn, no restart of the time line, no 1 ms interval.
    probe.press("UD");
    QCOMPARE(pieceSquares(probe), landed);
    QCOMPARE(probe.timeLine()->state(), QTimeLine::NotRunning);
    QCOMPARE(probe.timeLine()->updateInterval(), 28);

    probe.press("LL");
    QCOMPARE(pieceSquares(probe), (QList<QPoint>{{3, 18}, {3, 19}, {3, 20}, {3, 21}}));
    // Still on the floor: the landing goes on.
    QVERIFY(probe.landing());
    QVERIFY(probe.fixTimer()->isActive());
}

void TestMovement::downSwitchesToFastFallAndStaysThere()
{
    GameBoard board;
    BoardProbe probe(board);
    board.addPiece(Piece::Z);
    QCOMPARE(probe.timeLine()->updateInterval(), 28);
    probe.press("D");
    QCOMPARE(probe.timeLine()->updateInterval(), 1);
    QCOMPARE(probe.timeLine()->state(), QTimeLine::Running);
    probe.press("D");
    QCOMPARE(probe.timeLine()->updateInterval(), 1);
    QCOMPARE(probe.timeLine()->state(), QTimeLine::Running);
    // Fast fall changes the tick rate, not the step: still 15 ticks a row.
    for (int i = 0; i < 15; ++i)
        probe.tick();
    QCOMPARE(probe.piece()->y, 30);
}

void TestMovement::otherKeysAndNoPieceChangeNothing()
{
    GameBoard board;
    BoardProbe probe(board);
    probe.press("LRU");
    QVERIFY(!board.hasCurrentPiece());
    // Down without a piece only runs the time line; its ticks find nothing to move.
    probe.press("D");
    // D without a piece still sets the 1 ms interval and starts the time line.
    QCOMPARE(probe.timeLine()->updateInterval(), 1);
    probe.tick();
    QVERIFY(!board.hasCurrentPiece());
    QVERIFY(!probe.landing());

    board.addPiece(Piece::T);
    const QList<QPoint> start = probe.piecePositions();
    for (int key : {int(Qt::Key_Space), int(Qt::Key_Return), int(Qt::Key_Escape), 0, -1})
        board.keyPressed(key);
    QCOMPARE(probe.piecePositions(), start);
    // addPiece restores the level-1 interval of 28, so the earlier fast fall does not carry over.
    QCOMPARE(probe.timeLine()->updateInterval(), 28);
}

QTEST_MAIN(TestMovement)
#include "tst_movement.moc"
