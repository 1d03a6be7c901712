/*
 * Drives GameBoard through BoardProbe to check the fall cycle. Each tick moves the piece two
 * units. A touch-down stops the time line and starts a 500 ms single-shot landing timer. Fixing
 * turns the piece's cells into shown well squares, removes full rows and reports lines and level.
 * rows() and setRows() read and write the bottom rows of the well as strings, one character per
 * column, with '.' for empty. Most tests call tick(), land() and fixPiece() directly rather than
 * waiting on timers.
 */
#include "tests/support/probes/boardprobe.h"
#include "tests/support/warningguard.h"

#include <QSignalSpy>
#include <QTest>

namespace {

const QString empty = QStringLiteral("..........");

// Records the board's signals in the order they arrive.
QStringList *recordSignals(GameBoard &board, QStringList *log)
{
    // The board is the context object, so each connection ends with the board; the log must
    // outlive it. The below entry reads hasCurrentPiece when figureBelow fires, so it shows
    // whether the piece had already been cleared by then.
    QObject::connect(
        &board, &GameBoard::figureBelow, &board,
        [&board, log] { *log << (board.hasCurrentPiece() ? "below with piece" : "below"); });
    QObject::connect(
        &board, &GameBoard::updateLevel, &board,
        [log](int level) { *log << QStringLiteral("level %1").arg(level); });
    QObject::connect(&board, &GameBoard::updateLines, &board,
                     [log](int lines) { *log << QStringLiteral("lines %1").arg(lines); });
    return log;
}

} // namespace

class TestFalling : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void fallsTwoUnitsPerTickAndLands();
    void realTimersDropAndFixAPiece();
    void fixingCopiesThePieceIntoTheWell();
    void removesFullRows_data();
    void removesFullRows();
    void levelRisesWithTheFirstAndEveryFifthLine_data();
    void levelRisesWithTheFirstAndEveryFifthLine();
    void pieceSlidOffItsSupportFallsAgain_data();
    void pieceSlidOffItsSupportFallsAgain();
};

void TestFalling::fallsTwoUnitsPerTickAndLands()
{
    GameBoard board;
    BoardProbe probe(board);
    board.addPiece(Piece::T);
    // At level 1 the time line steps every 28 ms; each level above 1 takes 2 ms off, as the level
    // test shows.
    QCOMPARE(probe.timeLine()->updateInterval(), 28);
    QCOMPARE(probe.timeLine()->state(), QTimeLine::Running);

    const QList<QPoint> start = probe.piecePositions();
    probe.tick();
    QCOMPARE(probe.piece()->y, 2);
    for (int i = 1; i < 15; ++i)
        probe.tick();
    QCOMPARE(probe.piece()->y, 30);
    for (int k = 0; k < Piece::CellCount; ++k)
        QCOMPARE(probe.piecePositions().at(k), start.at(k) + QPoint(0, 30));

    // The lowest square goes from row 2 to row 21: 19 rows of 15 ticks, then the touch-down.
    QCOMPARE(probe.tickUntilLanding(), 19 * 15 + 1);
    QCOMPARE(probe.piece()->y, 600);
    QVERIFY(probe.landing());
    QCOMPARE(probe.timeLine()->state(), QTimeLine::NotRunning);
    // While landing, the time line is stopped and the single-shot timer holds the piece for 500 ms
    // before it is fixed.
    QVERIFY(probe.fixTimer()->isActive());
    QVERIFY(probe.fixTimer()->isSingleShot());
    QCOMPARE(probe.fixTimer()->interval(), 500);

    // Nothing moves it while it waits.
    probe.tick();
    QCOMPARE(probe.piece()->y, 600);
}

// The other tests drive the slots themselves; here the time line and the landing timer do, so
// a tick or a landing wired to the wrong signal shows. A row to fall keeps it under a second.
void TestFalling::realTimersDropAndFixAPiece()
{
    GameBoard board;
    BoardProbe probe(board);
    QStringList rows;
    // Rows 3 to 21 are full except column 9, so the T, which starts in rows 0 and 1, falls one row
    // onto row 3 and completes nothing: 15 ticks of 28 ms plus the 500 ms delay, well inside the
    // 5000 ms wait.
    for (int r = 3; r < GameBoard::Rows; ++r)
        rows << QStringLiteral("#########.");
    probe.setRows(rows);
    QSignalSpy below(&board, &GameBoard::figureBelow);

    board.addPiece(Piece::T);
    QVERIFY(below.wait(5000));
    QVERIFY(!board.hasCurrentPiece());
    QCOMPARE(probe.rows(GameBoard::Rows).mid(0, 4),
             (QStringList{empty, "....TTT...", ".....T....", "#########."}));
    QVERIFY(!probe.gameOver());
}

void TestFalling::fixingCopiesThePieceIntoTheWell()
{
    GameBoard board;
    BoardProbe probe(board);
    QSignalSpy below(&board, &GameBoard::figureBelow);
    QSignalSpy lines(&board, &GameBoard::updateLines);
    board.addPiece(Piece::L);
    const int items = board.items().size();
    probe.press("LLLL");
    probe.tickUntilLanding();
    probe.fixPiece();

    QCOMPARE(probe.rows(3), (QStringList{"LL........", ".L........", ".L........"}));
    // The piece's four cells leave the scene; the well squares that now show the L were already
    // items.
    QCOMPARE(board.items().size(), items - 4);
    QVERIFY(!board.hasCurrentPiece());
    QVERIFY(!probe.landing());
    QVERIFY(!probe.gameOver());
    QCOMPARE(probe.timeLine()->state(), QTimeLine::NotRunning);
    QCOMPARE(below.size(), 1);
    QCOMPARE(lines.size(), 0);

    // The timer firing again without a piece changes nothing.
    probe.fixPiece();
    QCOMPARE(below.size(), 1);
    QCOMPARE(probe.rows(3), (QStringList{"LL........", ".L........", ".L........"}));
}

void TestFalling::removesFullRows_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QStringList>("events");
    // A standing bar dropped into column 9 each time.
    QTest::newRow("one row") << QStringList{empty, empty, "Z.....TT..", "#########."} << "RRRR"
                             << QStringList{empty, ".........I", ".........I", "Z.....TT.I"}
                             << QStringList{"below", "level 2", "lines 1"};
    // Rows 18 and 20 fill and are removed one after the other, so updateLines carries the running
    // total, 1 and then 2; updateLevel goes out once, before the first of them.
    QTest::newRow("two rows apart")
        << QStringList{"#########.", "Z.........", "#########.", "O........."} << "RRRR"
        << QStringList{empty, empty, "Z........I", "O........I"}
        << QStringList{"below", "level 2", "lines 1", "lines 2"};
    QTest::newRow("four rows at once")
        << QStringList{"T.S.......", "#########.", "#########.", "#########.", "#########."}
        << "RRRR" << QStringList{empty, empty, empty, empty, "T.S......."}
        << QStringList{"below", "level 2", "lines 1", "lines 2", "lines 3", "lines 4"};
    // The bar lands beside the two gaps, so no row is full and only figureBelow is emitted.
    QTest::newRow("no full row") << QStringList{empty, empty, empty, "########.."} << "RRRR"
                                 << QStringList{".........I", ".........I", ".........I",
                                                "########.I"}
                                 << QStringList{"below"};
}

void TestFalling::removesFullRows()
{
    QFETCH(QStringList, before);
    QFETCH(QString, keys);
    QFETCH(QStringList, after);
    QFETCH(QStringList, events);

    GameBoard board;
    BoardProbe probe(board);
    QStringList log;
    recordSignals(board, &log);
    probe.setRows(before);
    board.addPiece(Piece::I);
    probe.press(keys);
    probe.land();

    QCOMPARE(probe.rows(after.size()), after);
    QCOMPARE(log, events);
    // Each removed row sends one updateLines, so the running total equals the number of those
    // entries.
    QCOMPARE(board.getLines(), events.filter("lines").size());
}

void TestFalling::levelRisesWithTheFirstAndEveryFifthLine_data()
{
    QTest::addColumn<QList<int>>("rowsPerPiece");
    QTest::addColumn<int>("level");
    QTest::addColumn<QList<int>>("levelSignals");
    QTest::addColumn<int>("interval");
    // Level is 2 + (lines - 1) / 5 in integer division once a line is made: 11 lines give 2 + 2 =
    // 4. The interval is 28 less 2 per level above 1, so level 4 gives 22.
    QTest::newRow("1 line") << QList<int>{1} << 2 << QList<int>{2} << 26;
    QTest::newRow("5 lines") << QList<int>{4, 1} << 2 << QList<int>{2} << 26;
    QTest::newRow("6 lines") << QList<int>{4, 2} << 3 << QList<int>{2, 3} << 24;
    QTest::newRow("11 lines") << QList<int>{4, 4, 3} << 4 << QList<int>{2, 3, 4} << 22;
}

void TestFalling::levelRisesWithTheFirstAndEveryFifthLine()
{
    QFETCH(QList<int>, rowsPerPiece);
    QFETCH(int, level);
    QFETCH(QList<int>, levelSignals);
    QFETCH(int, interval);

    GameBoard board;
    BoardProbe probe(board);
    QSignalSpy levels(&board, &GameBoard::updateLevel);
    QSignalSpy lines(&board, &GameBoard::updateLines);
    int total = 0;
    for (int rows : rowsPerPiece) {
        QStringList well;
        for (int r = 0; r < GameBoard::Rows; ++r)
            well << (r < GameBoard::Rows - rows ? empty : QStringLiteral("#########."));
        probe.setRows(well);
        board.addPiece(Piece::I);
        // The new level only takes effect with the next piece.
        const int pieceInterval = probe.timeLine()->updateInterval();
        probe.press("RRRR");
        probe.land();
        total += rows;
        QCOMPARE(probe.timeLine()->updateInterval(), pieceInterval);
    }

    QCOMPARE(board.getLines(), total);
    QCOMPARE(probe.level(), level);
    QCOMPARE(lines.size(), total);
    for (int i = 0; i < total; ++i)
        QCOMPARE(lines.at(i).at(0).toInt(), i + 1);
    QCOMPARE(levels.size(), levelSignals.size());
    for (int i = 0; i < levels.size(); ++i)
        QCOMPARE(levels.at(i).at(0).toInt(), levelSignals.at(i));

    board.addPiece(Piece::Z);
    QCOMPARE(probe.timeLine()->updateInterval(), interval);
}

void TestFalling::pieceSlidOffItsSupportFallsAgain_data()
{
    QTest::addColumn<bool>("fast");
    QTest::addColumn<int>("interval");
    QTest::newRow("normal fall") << false << 28;
    QTest::newRow("fast fall") << true << 1;
}

void TestFalling::pieceSlidOffItsSupportFallsAgain()
{
    QFETCH(bool, fast);
    QFETCH(int, interval);

    GameBoard board;
    BoardProbe probe(board);
    // One block in column 5 of the bottom row; the O, starting over columns 5 and 6, stops on it
    // with its lower squares in row 20, so y is 19 * 30 = 570.
    probe.setRows({"Z....#...."});
    board.addPiece(Piece::O);
    if (fast)
        probe.press("D");
    probe.tickUntilLanding();
    QCOMPARE(probe.piece()->y, 570);

    // Moving right puts the O over columns 6 and 7 with nothing under it, so the landing is
    // cancelled and the fall resumes at the interval it had, fast fall included.
    probe.press("R");
    QVERIFY(!probe.landing());
    QVERIFY(!probe.fixTimer()->isActive());
    QCOMPARE(probe.timeLine()->state(), QTimeLine::Running);
    QCOMPARE(probe.timeLine()->updateInterval(), interval);

    // One more row to the floor: 15 ticks, then the tick that detects the touch-down.
    QCOMPARE(probe.tickUntilLanding(), 15 + 1);
    probe.fixPiece();
    QCOMPARE(probe.rows(2), (QStringList{"......OO..", "Z....#OO.."}));
}

QTEST_MAIN(TestFalling)
#include "tst_falling.moc"
