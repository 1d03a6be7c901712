/*
 * Tests a token bucket kept per address. Each Throttle is built from a refill rate in tokens a
 * second and a burst size. take spends a token for an address at a moment the caller gives, and
 * peek gives the same decision without spending anything. Every test counts its moments from a
 * zero clock value, so results do not depend on when the test runs. A refusal carries a
 * Retry-After in whole seconds, and once the table grows past Throttle::sweepAbove, full buckets
 * are swept from it.
 */
#include "gameserver/common/throttle.h"
#include "tests/support/warningguard.h"

#include <QTest>

using namespace std::chrono_literals;

class TestThrottle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }
    void bucketRefillsAtItsRate_data();
    void bucketRefillsAtItsRate();
    void addressesHaveBucketsOfTheirOwn();
    void peekTakesNothing();
    void manyAddressesKeepTheTableBounded();
};

void TestThrottle::bucketRefillsAtItsRate_data()
{
    // Requests at the given offsets from the start, and what each gets: 0 allowed, otherwise
    // the Retry-After seconds.
    QTest::addColumn<QList<int>>("millisecondsAt");
    QTest::addColumn<QList<int>>("expected");

    // 2 tokens a second, a burst of 3.
    QTest::newRow("burst, then over") << QList<int>{0, 0, 0, 0} << QList<int>{0, 0, 0, 1};
    // Three requests at 0 empty the bucket. By 500 ms, two tokens a second have put one back, so
    // the fourth request passes and the fifth waits 1 s.
    QTest::newRow("half a second brings one back")
        << QList<int>{0, 0, 0, 500, 500} << QList<int>{0, 0, 0, 0, 1};
    QTest::newRow("steady at the rate")
        << QList<int>{0, 500, 1000, 1500, 2000, 2500} << QList<int>{0, 0, 0, 0, 0, 0};
    // The first request leaves 2 tokens. Sixty seconds at two a second would add 120, but the
    // refill is capped at the burst of 3, so three requests pass and the fourth is refused.
    QTest::newRow("a pause refills no more than the burst")
        << QList<int>{0, 60000, 60000, 60000, 60000} << QList<int>{0, 0, 0, 0, 1};
    // If refused requests spent tokens or pushed the count below zero, the one token refilled by
    // 500 ms would not cover the last request.
    QTest::newRow("refused requests take nothing")
        << QList<int>{0, 0, 0, 0, 0, 0, 500} << QList<int>{0, 0, 0, 1, 1, 1, 0};
}

void TestThrottle::bucketRefillsAtItsRate()
{
    QFETCH(QList<int>, millisecondsAt);
    QFETCH(QList<int>, expected);
    Throttle throttle(2, 3);
    // A value-initialised time point is the clock's zero, and every offset in the rows is counted
    // from it.
    const Throttle::Clock::time_point start{};
    for (int i = 0; i < millisecondsAt.size(); ++i) {
        const Throttle::Decision decision =
            throttle.take("a", start + std::chrono::milliseconds(millisecondsAt[i]));
        // Folds each decision into one number per row. The next check stops a refusal that carries
        // a zero Retry-After from matching an allowed row.
        QCOMPARE(decision.allowed ? 0 : decision.retryAfter, expected[i]);
        QCOMPARE(decision.allowed, expected[i] == 0);
    }
}

void TestThrottle::addressesHaveBucketsOfTheirOwn()
{
    // Half a token a second with a burst of one: after one take, the next token is 1 / 0.5 = 2
    // seconds away.
    Throttle throttle(0.5, 1);
    const Throttle::Clock::time_point start{};
    QVERIFY(throttle.take("a", start).allowed);
    const Throttle::Decision over = throttle.take("a", start);
    QVERIFY(!over.allowed);
    QCOMPARE(over.retryAfter, 2);
    // Address "b" has its own full bucket, and in those 2 s "a" refills exactly one token.
    QVERIFY(throttle.take("b", start).allowed);
    QVERIFY(throttle.take("a", start + 2s).allowed);
}

void TestThrottle::peekTakesNothing()
{
    Throttle throttle(0.5, 1);
    const Throttle::Clock::time_point start{};
    // A peek leaves the single token in place, so the take after two peeks still succeeds.
    QVERIFY(throttle.peek("a", start).allowed);
    QVERIFY(throttle.peek("a", start).allowed);
    QVERIFY(throttle.take("a", start).allowed);
    const Throttle::Decision over = throttle.peek("a", start);
    QVERIFY(!over.allowed);
    QCOMPARE(over.retryAfter, 2);
    // One second refills only half a token.
    QVERIFY(!throttle.take("a", start + 1s).allowed);
    QVERIFY(throttle.peek("a", start + 2s).allowed);
    QVERIFY(throttle.take("a", start + 2s).allowed);
}

// A flood from many addresses: full buckets are forgotten, and one that is still draining
// keeps its state, so forgetting lets nobody through early.
void TestThrottle::manyAddressesKeepTheTableBounded()
{
    Throttle throttle(1, 2);
    const Throttle::Clock::time_point start{};
    // Drains "busy" to zero. The flood below spends one token from each new address, so no bucket
    // is full until time passes.
    QVERIFY(throttle.take("busy", start).allowed);
    QVERIFY(throttle.take("busy", start).allowed);
    for (int i = 0; i < Throttle::sweepAbove + 10; ++i)
        throttle.take(QByteArray::number(i), start);
    // A second and a half on, every other bucket is full again and the next new address sweeps
    // them.
    QCOMPARE(throttle.tracked(), Throttle::sweepAbove + 11);
    // At 1.5 s each flood bucket holds 1 + 1.5, capped at 2, so it is full and dropped. "busy"
    // holds only 1.5 and is kept, which leaves it and the newcomer.
    QVERIFY(throttle.take("newcomer", start + 1500ms).allowed);
    QCOMPARE(throttle.tracked(), 2);
    // If "busy" had been forgotten, it would start again with 2 tokens and both takes would pass.
    // Because it was kept, its 1.5 tokens allow only one.
    QVERIFY(throttle.take("busy", start + 1500ms).allowed);
    QVERIFY(!throttle.take("busy", start + 1500ms).allowed);
}

QTEST_GUILESS_MAIN(TestThrottle)
#include "tst_throttle.moc"
