// The records' and the log's time, made without QDateTime, must read as QDateTime writes it.
#include "gameserver/common/timestamp.h"
#include "tests/support/warningguard.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QTest>

class TestTimestamp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void writesAsQDateTime_data();
    void writesAsQDateTime();
    void writesAnyMomentAsQDateTime();
    void nowIsNow();
};

void TestTimestamp::writesAsQDateTime_data()
{
    // Each row is a moment in milliseconds since the epoch, checked against the UTC text that
    // QDateTime itself writes.
    QTest::addColumn<qint64>("milliseconds");
    // The rows around a whole second test the zero padding of the millisecond part and the carry
    // into seconds.
    QTest::newRow("epoch") << qint64(0);
    QTest::newRow("a millisecond") << qint64(1);
    QTest::newRow("last millisecond of a second") << qint64(999);
    QTest::newRow("a second") << qint64(1000);
    // Builds the expected moments with QDateTime's parser, so no row rests on a millisecond count
    // worked out by hand.
    const auto at = [](const char *text) {
        return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs)
            .toMSecsSinceEpoch();
    };
    QTest::newRow("end of a leap day") << at("2024-02-29T23:59:59.999Z");
    QTest::newRow("end of a year") << at("2026-12-31T23:59:59.999Z");
    QTest::newRow("start of a year") << at("2027-01-01T00:00:00.000Z");
    // A century year not divisible by 400 has no leap day, so this row checks the calendar just
    // after such a February.
    QTest::newRow("no leap day in 2100") << at("2100-03-01T12:00:00.500Z");
}

void TestTimestamp::writesAsQDateTime()
{
    QFETCH(qint64, milliseconds);
    QCOMPARE(isoTimeUtc(milliseconds), QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC)
                                           .toString(Qt::ISODateWithMs)
                                           .toLatin1());
}

void TestTimestamp::writesAnyMomentAsQDateTime()
{
    // A fixed seed gives the same 2000 moments on every run, so a failure can be repeated.
    QRandomGenerator random(20261213);
    // 1970 to 2200.
    const quint64 last = Q_UINT64_C(7258118400000);
    for (int i = 0; i < 2000; ++i) {
        // The remainder is below last, which fits in qint64, so the cast cannot give a negative
        // moment.
        const qint64 milliseconds = static_cast<qint64>(random.generate64() % last);
        QCOMPARE(isoTimeUtc(milliseconds), QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC)
                                               .toString(Qt::ISODateWithMs)
                                               .toLatin1());
    }
}

void TestTimestamp::nowIsNow()
{
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const QDateTime now =
        QDateTime::fromString(QString::fromLatin1(isoTimeUtcNow()), Qt::ISODateWithMs);
    const QDateTime after = QDateTime::currentDateTimeUtc();
    QVERIFY(now.isValid());
    // When both differences are non-negative, the parsed value lies between the two readings.
    // Millisecond precision allows all three to be equal.
    QVERIFY(before.msecsTo(now) >= 0 && now.msecsTo(after) >= 0);
}

QTEST_GUILESS_MAIN(TestTimestamp)
#include "tst_timestamp.moc"
