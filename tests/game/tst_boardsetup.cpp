#include "tests/support/probes/boardprobe.h"
#include "tests/support/warningguard.h"

#include <QGraphicsLineItem>
#include <QSet>
#include <QTest>

#include <memory>
#include <vector>

class TestBoardSetup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void newBoardShowsOnlyWallsAndFloor();
    void wellSquaresAreHiddenAndInPlace();
    void timersAreSetUpStopped();
    void boardsStartedTogetherGetTheirOwnGameIds();
    void destroysWithAPieceInTheScene();
};

void TestBoardSetup::newBoardShowsOnlyWallsAndFloor()
{
    GameBoard board;
    // 220 well squares, the hidden row of ten, two walls and the floor.
    QCOMPARE(board.items().size(), 220 + 10 + 3);

    QList<QLineF> lines;
    for (QGraphicsItem *item : board.items()) {
        if (!item->isVisible())
            continue;
        auto *line = qgraphicsitem_cast<QGraphicsLineItem *>(item);
        QVERIFY(line);
        QCOMPARE(line->pen().color(), QColor(71, 71, 71));
        QCOMPARE(line->pen().widthF(), 1.0);
        QCOMPARE(line->pen().style(), Qt::SolidLine);
        QCOMPARE(line->pen().capStyle(), Qt::SquareCap);
        QCOMPARE(line->pen().joinStyle(), Qt::BevelJoin);
        lines << line->line();
    }
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.contains(QLineF(-1, -30, -1, 661)));
    QVERIFY(lines.contains(QLineF(301, -30, 301, 661)));
    QVERIFY(lines.contains(QLineF(-1, 661, 301, 661)));

    // No fixed rectangle: the hidden row widens the scene to the right and above.
    const QRectF rect = board.sceneRect();
    QVERIFY(rect.top() < -30);
    QVERIFY(rect.bottom() > 661);
    QVERIFY(rect.left() < -1);
    QVERIFY(rect.right() >= 309);
    QVERIFY(!board.hasCurrentPiece());
    QCOMPARE(board.getLines(), 0);
}

void TestBoardSetup::wellSquaresAreHiddenAndInPlace()
{
    GameBoard board;
    BoardProbe probe(board);
    for (int c = 0; c < GameBoard::Columns; ++c) {
        for (int r = 0; r < GameBoard::Rows; ++r) {
            Cell &cell = probe.square(c, r);
            QVERIFY(!cell.isVisible());
            QCOMPARE(cell.scene(), &board);
            QCOMPARE(cell.pos(), QPointF(30 * c, 30 * r));
            QCOMPARE(cell.rect(), QRectF(0, 0, 30, 30));
            QCOMPARE(cell.getColor(), QColor(Qt::red));
        }
    }
    QCOMPARE(probe.level(), 1);
    QVERIFY(!probe.gameOver());
    QVERIFY(!probe.landing());
}

void TestBoardSetup::timersAreSetUpStopped()
{
    GameBoard board;
    BoardProbe probe(board);
    QCOMPARE(probe.timeLine()->duration(), 1000);
    QCOMPARE(probe.timeLine()->loopCount(), 0);
    QCOMPARE(probe.timeLine()->state(), QTimeLine::NotRunning);
    QCOMPARE(probe.timeLine()->parent(), nullptr);
    QVERIFY(probe.fixTimer()->isSingleShot());
    QVERIFY(!probe.fixTimer()->isActive());
    QCOMPARE(probe.fixTimer()->parent(), nullptr);

    // With no piece a tick moves nothing and changes nothing.
    probe.tick();
    QVERIFY(!probe.landing());
    QVERIFY(!board.hasCurrentPiece());
}

void TestBoardSetup::boardsStartedTogetherGetTheirOwnGameIds()
{
    // Games that players start in the same second must not merge in the server's records.
    std::vector<std::unique_ptr<GameBoard>> boards;
    QSet<int> ids;
    for (int i = 0; i < 20; ++i) {
        boards.emplace_back(new GameBoard);
        const int id = BoardProbe(*boards.back()).gameId();
        QVERIFY(id >= 0);
        ids.insert(id);
    }
    QCOMPARE(ids.size(), 20);
}

void TestBoardSetup::destroysWithAPieceInTheScene()
{
    // Run under the sanitizer build: the well squares are members and must leave the scene
    // before it deletes its items, and the piece's squares likewise.
    auto *board = new GameBoard;
    board->addPiece(Piece::I);
    BoardProbe(*board).setRows({"ZSITOLJ..#"});
    QCOMPARE(board->items().size(), 220 + 10 + 3 + 4);
    delete board;
}

QTEST_MAIN(TestBoardSetup)
#include "tst_boardsetup.moc"
