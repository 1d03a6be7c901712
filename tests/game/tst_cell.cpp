/*
 * Checks Cell outside any board: how its constructor and moveToCell place it on the 30-unit grid,
 * that setColor replaces the fill while position and visibility stay, that Qt's name-based casts
 * find both of its bases, and that it is destroyed whole whether deleted as a QObject, as a
 * QGraphicsItem or by its scene.
 */
#include "game/cell.h"
#include "tests/support/warningguard.h"

#include <QGraphicsScene>
#include <QPointer>
#include <QTest>

class TestCell : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void coversItsGridSquare_data();
    void coversItsGridSquare();
    void setColorKeepsOnlyTheLastColour();
    void castsByName();
    void deletesWholeThroughEitherBase();
};

void TestCell::coversItsGridSquare_data()
{
    QTest::addColumn<QPoint>("constructed");
    QTest::addColumn<QPoint>("movedTo");
    QTest::addColumn<QPointF>("position");
    QTest::addColumn<QRectF>("sceneArea");
    QTest::newRow("moved to column 3, row 5")
        << QPoint(0, 0) << QPoint(3, 5) << QPointF(90, 150) << QRectF(90, 150, 30, 30);
    QTest::newRow("moved above the well")
        << QPoint(0, 0) << QPoint(9, -1) << QPointF(270, -30) << QRectF(270, -30, 30, 30);
    // The local rectangle starts at the constructor's values and is never moved.
    QTest::newRow("hidden-row cell")
        << QPoint(4, -1) << QPoint() << QPointF(120, -30) << QRectF(124, -31, 30, 30);
    QTest::newRow("hidden-row cell moved")
        << QPoint(4, -1) << QPoint(1, 2) << QPointF(30, 60) << QRectF(34, 59, 30, 30);
}

void TestCell::coversItsGridSquare()
{
    QFETCH(QPoint, constructed);
    QFETCH(QPoint, movedTo);
    QFETCH(QPointF, position);
    QFETCH(QRectF, sceneArea);

    Cell cell(constructed.x(), constructed.y(), Qt::red);
    // QPoint() is the null point, which equals (0, 0), so no data row can test a move to column 0,
    // row 0.
    if (!movedTo.isNull())
        cell.moveToCell(movedTo.x(), movedTo.y());
    QCOMPARE(cell.pos(), position);
    // The rectangle keeps the constructor's column and row as its corner even after moveToCell.
    QCOMPARE(cell.rect(), QRectF(constructed.x(), constructed.y(), 30, 30));
    QCOMPARE(cell.mapRectToScene(cell.rect()), sceneArea);
    QCOMPARE(cell.parentItem(), nullptr);
    QVERIFY(cell.isVisible());
}

void TestCell::setColorKeepsOnlyTheLastColour()
{
    Cell cell(0, 0, Qt::red);
    QCOMPARE(cell.getColor(), QColor(Qt::red));
    cell.moveToCell(2, 3);
    cell.hide();

    cell.setColor(QColor(0, 229, 242));
    // An alpha of 255 is QColor's default, so this colour compares equal to the three-argument one
    // below.
    cell.setColor(QColor(140, 65, 218, 255));
    QCOMPARE(cell.getColor(), QColor(140, 65, 218));
    // The cell's own brush and pen members hide the item's accessors.
    const QGraphicsRectItem &item = cell;
    QCOMPARE(item.brush().color(), QColor(140, 65, 218));
    QCOMPARE(item.brush().style(), Qt::SolidPattern);
    QVERIFY(item.brush().isOpaque());
    // The outline is the item's default one and stays so.
    QCOMPARE(item.pen(), QPen());
    QCOMPARE(cell.pos(), QPointF(60, 90));
    QVERIFY(!cell.isVisible());
}

void TestCell::castsByName()
{
    Cell cell(0, 0, Qt::red);
    // Each base is reported at its own address within the cell; an unrelated class name gives
    // null.
    QCOMPARE(cell.qt_metacast("Cell"), static_cast<void *>(&cell));
    QCOMPARE(cell.qt_metacast("QGraphicsRectItem"),
             static_cast<void *>(static_cast<QGraphicsRectItem *>(&cell)));
    QCOMPARE(cell.qt_metacast("QObject"), static_cast<void *>(static_cast<QObject *>(&cell)));
    QCOMPARE(cell.qt_metacast("QGraphicsScene"), nullptr);
    QCOMPARE(cell.metaObject()->className(), "Cell");
    QCOMPARE(qobject_cast<Cell *>(static_cast<QObject *>(&cell)), &cell);
}

void TestCell::deletesWholeThroughEitherBase()
{
    QGraphicsScene scene;
    QObject owner;
    auto *viaScene = new Cell(0, 0, Qt::red);
    QPointer<Cell> viaOwner = new Cell(1, 1, Qt::blue, &owner);
    scene.addItem(viaScene);
    scene.addItem(viaOwner);

    // A cell deleted as a QObject leaves the scene by itself.
    delete static_cast<QObject *>(viaOwner.data());
    QCOMPARE(scene.items().size(), 1);
    QCOMPARE(owner.children().size(), 0);

    // Deleted through the item base, the cell also leaves the scene.
    delete static_cast<QGraphicsItem *>(viaScene);
    QVERIFY(scene.items().isEmpty());

    // A cell left in a scene dies with it.
    QPointer<Cell> left = new Cell(2, 2, Qt::green, &owner);
    scene.addItem(left);
    scene.clear();
    QVERIFY(left.isNull());
}

QTEST_MAIN(TestCell)
#include "tst_cell.moc"
