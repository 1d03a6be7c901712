#include "tests/support/probes/boardprobe.h"
#include "tests/support/warningguard.h"

#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <climits>

namespace {

const QString empty = QStringLiteral("..........");

QStringList emptyRows(int count)
{
    QStringList rows;
    for (int i = 0; i < count; ++i)
        rows << empty;
    return rows;
}

} // namespace

class TestGameFlow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void addPieceStartsItsFallAtTheLevelSpeed();
    void addPieceIsRefusedWhileAPieceExists();
    void addPieceIgnoresShapesOutsideTheTable_data();
    void addPieceIgnoresShapesOutsideTheTable();
    void restartClearsTheGame_data();
    void restartClearsTheGame();
    void restartDrawsAFreshGameId();
    void gameEndsWhenRowZeroIsOccupied_data();
    void gameEndsWhenRowZeroIsOccupied();
    void scriptedGameEndsInAKnownWell();
};

void TestGameFlow::addPieceStartsItsFallAtTheLevelSpeed()
{
    GameBoard board;
    BoardProbe probe(board);
    QVERIFY(!board.hasCurrentPiece());
    board.addPiece(Piece::T);

    QVERIFY(board.hasCurrentPiece());
    QCOMPARE(probe.piecePositions(), (QList<QPoint>{{120, 0}, {150, 0}, {180, 0}, {150, 30}}));
    for (const Cell &cell : probe.piece()->cells) {
        QCOMPARE(cell.scene(), &board);
        QVERIFY(cell.isVisible());
        QCOMPARE(cell.getColor(), QColor(140, 65, 218));
    }
    QCOMPARE(probe.timeLine()->state(), QTimeLine::Running);
    QCOMPARE(probe.timeLine()->currentTime(), 0);
    QCOMPARE(probe.timeLine()->updateInterval(), 28);
}

void TestGameFlow::addPieceIsRefusedWhileAPieceExists()
{
    GameBoard board;
    BoardProbe probe(board);
    board.addPiece(Piece::S);
    probe.press("LD");
    probe.tick();
    const QList<QPoint> positions = probe.piecePositions();
    const int items = board.items().size();

    board.addPiece(Piece::I);
    QCOMPARE(probe.piece()->type, 1);
    QCOMPARE(probe.piecePositions(), positions);
    QCOMPARE(board.items().size(), items);
    // The fast fall goes on.
    QCOMPARE(probe.timeLine()->updateInterval(), 1);
}

void TestGameFlow::addPieceIgnoresShapesOutsideTheTable_data()
{
    QTest::addColumn<int>("shape");
    QTest::newRow("-1") << -1;
    QTest::newRow("7") << 7;
    QTest::newRow("INT_MIN") << INT_MIN;
    QTest::newRow("INT_MAX") << INT_MAX;
}

void TestGameFlow::addPieceIgnoresShapesOutsideTheTable()
{
    QFETCH(int, shape);
    GameBoard board;
    BoardProbe probe(board);
    const int items = board.items().size();
    board.addPiece(shape);
    QVERIFY(!board.hasCurrentPiece());
    QCOMPARE(board.items().size(), items);
    QCOMPARE(probe.timeLine()->state(), QTimeLine::NotRunning);
}

void TestGameFlow::restartClearsTheGame_data()
{
    QTest::addColumn<QString>("state");
    QTest::newRow("waiting") << "waiting";
    QTest::newRow("falling") << "falling";
    QTest::newRow("landing") << "landing";
    QTest::newRow("over") << "over";
}

void TestGameFlow::restartClearsTheGame()
{
    QFETCH(QString, state);

    GameBoard board;
    BoardProbe probe(board);
    const int items = board.items().size();
    // Five lines at level 2, with leftovers above them.
    probe.setRows({"#########.", "#########.", "#########.", "#########.", "#########."});
    board.addPiece(Piece::I);
    probe.press("RRRR");
    probe.land();
    board.addPiece(Piece::I);
    probe.press("RRRR");
    probe.land();
    QCOMPARE(board.getLines(), 5);
    QCOMPARE(probe.level(), 2);

    board.addPiece(Piece::Z);
    if (state == "waiting")
        probe.land();
    else if (state == "landing")
        probe.tickUntilLanding();
    else if (state == "over") {
        // A column reaching row 2 stops the piece with a square in row 0.
        QStringList column = emptyRows(2);
        for (int r = 2; r < GameBoard::Rows; ++r)
            column << ".....#....";
        probe.setRows(column);
        probe.land();
    }
    QCOMPARE(probe.gameOver(), state == "over");
    QCOMPARE(probe.landing(), state == "landing");

    QSignalSpy lines(&board, &GameBoard::updateLines);
    QSignalSpy levels(&board, &GameBoard::updateLevel);
    QSignalSpy below(&board, &GameBoard::figureBelow);
    board.restartGame();

    QCOMPARE(probe.rows(), emptyRows(GameBoard::Rows));
    QVERIFY(!board.hasCurrentPiece());
    QCOMPARE(board.items().size(), items);
    QCOMPARE(board.getLines(), 0);
    QCOMPARE(probe.level(), 1);
    QVERIFY(!probe.gameOver());
    QVERIFY(!probe.landing());
    QCOMPARE(probe.timeLine()->state(), QTimeLine::NotRunning);
    // A landing delay must not outlive its game and fix the next game's first piece.
    QVERIFY(!probe.fixTimer()->isActive());
    QCOMPARE(lines.size(), 0);
    QCOMPARE(levels.size(), 0);
    QCOMPARE(below.size(), 0);

    // The new game starts at level 1 and its first piece falls.
    board.addPiece(Piece::O);
    QCOMPARE(probe.timeLine()->updateInterval(), 28);
    probe.tick();
    QCOMPARE(probe.piece()->y, 2);
    probe.land();
    QCOMPARE(probe.rows(2), (QStringList{".....OO...", ".....OO..."}));
}

void TestGameFlow::restartDrawsAFreshGameId()
{
    // Restarts within one second once gave the same id, merging the games in the records.
    GameBoard board;
    QSet<int> ids{BoardProbe(board).gameId()};
    for (int i = 0; i < 20; ++i) {
        board.restartGame();
        const int id = BoardProbe(board).gameId();
        QVERIFY(id >= 0);
        ids.insert(id);
    }
    QCOMPARE(ids.size(), 21);
}

void TestGameFlow::gameEndsWhenRowZeroIsOccupied_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<int>("shape");
    QTest::addColumn<QStringList>("after");
    QStringList column = emptyRows(2);
    for (int r = 2; r < GameBoard::Rows; ++r)
        column << ".....#....";
    // The bar cannot move at all: its square above the well is lost, and so is the one that
    // overlaps a block.
    QStringList stacked = column;
    stacked[0] = ".....I....";
    stacked[1] = ".....I....";
    QTest::newRow("stuck at the start") << column << 2 << stacked;

    // A full row 0 is never removed.
    QStringList top = emptyRows(GameBoard::Rows);
    top[0] = "##########";
    QStringList topAfter = top;
    topAfter[1] = ".....T....";
    QTest::newRow("full top row") << top << 3 << topAfter;
}

void TestGameFlow::gameEndsWhenRowZeroIsOccupied()
{
    QFETCH(QStringList, before);
    QFETCH(int, shape);
    QFETCH(QStringList, after);

    GameBoard board;
    BoardProbe probe(board);
    QSignalSpy below(&board, &GameBoard::figureBelow);
    QSignalSpy lines(&board, &GameBoard::updateLines);
    QSignalSpy ended(&board, &GameBoard::gameEnded);
    probe.setRows(before);
    board.addPiece(shape);
    QCOMPARE(probe.tickUntilLanding(), 1);
    probe.fixPiece();

    QVERIFY(probe.gameOver());
    QVERIFY(board.isGameOver());
    QCOMPARE(ended.size(), 1);
    QCOMPARE(probe.rows(), after);
    QCOMPARE(below.size(), 1);
    QCOMPARE(lines.size(), 0);

    // Keys and ticks are ignored; a new piece still appears and stays where it starts.
    board.addPiece(Piece::O);
    QVERIFY(board.hasCurrentPiece());
    const QList<QPoint> start = probe.piecePositions();
    QCOMPARE(start, (QList<QPoint>{{150, 0}, {180, 0}, {150, 30}, {180, 30}}));
    probe.press("LRUD");
    for (int i = 0; i < 20; ++i)
        probe.tick();
    QCOMPARE(probe.piecePositions(), start);
    QVERIFY(!probe.landing());
    QCOMPARE(probe.timeLine()->updateInterval(), 28);
    board.addPiece(Piece::Z);
    QCOMPARE(probe.piece()->type, 4);

    board.restartGame();
    QVERIFY(!board.hasCurrentPiece());
    QCOMPARE(probe.rows(), emptyRows(GameBoard::Rows));
}

void TestGameFlow::scriptedGameEndsInAKnownWell()
{
    struct Move
    {
        int shape;
        const char *keys;
    };
    // Shapes: 2 bar, 3 T, 4 square, 6 J. Each piece falls to rest and is fixed.
    const Move script[] = {
        {4, "LLLLL"}, // columns 0 and 1; the fifth press is refused
        {4, "LLL"},   // columns 2 and 3
        {4, "L"},     // columns 4 and 5
        {4, "R"},     // columns 6 and 7
        {2, "RRRR"},  // bar in column 9
        {2, "RRR"},   // bar in column 8 completes the two bottom rows
        {3, "ULLLL"}, // T turned to point left, against the wall
        {6, "ULL"},   // J turned, hooking down into row 21
        {4, ""},      // square straight down
        {2, "RRD"},   // bar dropped fast into column 7 completes row 20
    };

    GameBoard board;
    BoardProbe probe(board);
    QSignalSpy below(&board, &GameBoard::figureBelow);
    QSignalSpy lines(&board, &GameBoard::updateLines);
    QSignalSpy levels(&board, &GameBoard::updateLevel);
    QSignalSpy ended(&board, &GameBoard::gameEnded);
    for (const Move &move : script) {
        QVERIFY(!board.hasCurrentPiece());
        board.addPiece(move.shape);
        probe.press(QString::fromLatin1(move.keys));
        probe.land();
    }

    QStringList expected = emptyRows(19);
    expected << ".......I.."
             << ".T.....I.."
             << ".T..JOOIII";
    QCOMPARE(probe.rows(), expected);
    QCOMPARE(below.size(), 10);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.last().at(0).toInt(), 3);
    QCOMPARE(board.getLines(), 3);
    QCOMPARE(levels.size(), 1);
    QCOMPARE(probe.level(), 2);
    QVERIFY(!probe.gameOver());
    QCOMPARE(ended.size(), 0);
}

QTEST_MAIN(TestGameFlow)
#include "tst_gameflow.moc"
