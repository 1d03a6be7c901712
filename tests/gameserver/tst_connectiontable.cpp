#include "gameserver/frontend/connectiontable.h"
#include "tests/support/warningguard.h"

#include <QTest>

#include <map>
#include <memory>

// Which connection makes room for a new one, told as steps on connections named by their
// address's letter and a number ("a1", "a2" come from one address):
//   +a1      a1 is admitted and closes nothing      +c1>a1   c1 is admitted and closes a1
//   !c1      c1 is refused                          -a1      a1 has ended
//   *a1      a1 is busy with a request              ~a1      a1 waits for its next request
class TestConnectionTable : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }
    void makesRoom_data();
    void makesRoom();
};

void TestConnectionTable::makesRoom_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("perAddress");
    QTest::addColumn<QString>("steps");

    QTest::newRow("under the limits") << 3 << 2 << "+a1 +a2 +b1";
    QTest::newRow("full: the oldest waiting makes room") << 2 << 0 << "+a1 +b1 +c1>a1 +d1>b1";
    QTest::newRow("a busy connection is passed over") << 2 << 0 << "+a1 +b1 *a1 +c1>b1";
    QTest::newRow("all busy: refused") << 2 << 0 << "+a1 +b1 *a1 *b1 !c1";
    QTest::newRow("waiting again: the youngest") << 2 << 0 << "+a1 +b1 *a1 ~a1 +c1>b1";
    QTest::newRow("one address makes room among its own")
        << 10 << 2 << "+a1 +b1 +a2 +a3>a1 +a4>a2 +b2";
    QTest::newRow("one address all busy: refused, others not")
        << 10 << 2 << "+a1 +a2 *a1 *a2 !a3 +b1 -a1 +a3";
    QTest::newRow("an address at its limit makes room in the total too")
        << 3 << 2 << "+a1 +b1 +a2 +a3>a1 +c1>b1";
    QTest::newRow("an ended connection frees its place") << 2 << 1 << "+a1 +b1 -a1 +a2 -b1 +c1";
    QTest::newRow("an evicted connection counts no more, whatever it does")
        << 2 << 0 << "+a1 +b1 +c1>a1 *a1 ~a1 -a1 +d1>b1 +e1>c1";
}

void TestConnectionTable::makesRoom()
{
    QFETCH(int, total);
    QFETCH(int, perAddress);
    QFETCH(QString, steps);

    ConnectionTable table(static_cast<std::size_t>(total), static_cast<std::size_t>(perAddress));
    // Ids are the addresses of these, made as names first appear.
    std::map<QString, std::unique_ptr<char>> ids;
    const auto id = [&ids](const QString &name) {
        std::unique_ptr<char> &slot = ids[name];
        if (!slot)
            slot = std::make_unique<char>();
        return static_cast<ConnectionTable::Id>(slot.get());
    };
    std::vector<ConnectionTable::Id> evicted;
    for (const QString &step : steps.split(QLatin1Char(' '))) {
        const QStringList parts = step.mid(1).split(QLatin1Char('>'));
        const QString name = parts.value(0);
        const ConnectionTable::Id connection = id(name);
        switch (step.at(0).toLatin1()) {
        case '+':
        case '!': {
            const bool admit = step.at(0) == QLatin1Char('+');
            QCOMPARE(table.admit(connection, name.left(1).toStdString(), &evicted), admit);
            std::vector<ConnectionTable::Id> expected;
            if (parts.size() > 1)
                expected.push_back(id(parts.value(1)));
            QVERIFY2(evicted == expected, qPrintable(step));
            break;
        }
        case '-':
            table.remove(connection);
            break;
        case '*':
            table.setWaiting(connection, false);
            break;
        case '~':
            table.setWaiting(connection, true);
            break;
        default:
            QFAIL(qPrintable(step));
        }
        QVERIFY(table.counted() <= static_cast<std::size_t>(total));
    }
}

QTEST_GUILESS_MAIN(TestConnectionTable)
#include "tst_connectiontable.moc"
