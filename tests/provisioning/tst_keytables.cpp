/*
 * Tests the key-table helpers: how many distinct report keys the demo event's tables give, whether
 * freshly drawn tables reach the ceiling, whether the bounded draw `below` rejects biased words,
 * and whether the system generator yields varied words. `drawKeyTables` and `below` are fed by two
 * sources. SeededRandom repeats a QRandomGenerator sequence from a seed, so drawn tables can be
 * reproduced. ScriptedRandom returns listed words in turn and counts how many were taken, which
 * shows how many words a bound rejected.
 */
#include "provisioning/eventfile.h"
#include "provisioning/keytables.h"
#include "provisioning/randomsource.h"
#include "tests/support/warningguard.h"

#include <QRandomGenerator>
#include <QSet>
#include <QTest>

namespace {

// The same seed always gives the same words, so a seed that fails can be run again and give the
// same tables.
class SeededRandom : public RandomSource
{
public:
    explicit SeededRandom(quint32 seed) : generator(seed) {}
    quint32 word() override { return generator.generate(); }

private:
    QRandomGenerator generator;
};

// Hands out the given words in order.
class ScriptedRandom : public RandomSource
{
public:
    explicit ScriptedRandom(const QVector<quint32> &words) : words(words) {}
    // Each data row must list at least as many words as `below` takes; `used` then equals the
    // number it consumed.
    quint32 word() override { return words.at(used++); }
    int used = 0;

private:
    QVector<quint32> words;
};

} // namespace

class TestKeyTables : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void countsTheDemoEventsKeys();
    void drawnTablesGiveTheMostKeys_data();
    void drawnTablesGiveTheMostKeys();
    void drawsEveryNumberAlike_data();
    void drawsEveryNumberAlike();
    void readsTheSystemGenerator();
};

// VELMORA_SOURCE_DIR is pasted into the literal at compile time, so the demo file is read from the
// source tree wherever the test binary runs.
void TestKeyTables::countsTheDemoEventsKeys()
{
    EventFile demo;
    QString error;
    QVERIFY2(loadEventFile(QStringLiteral(VELMORA_SOURCE_DIR "/provisioning/demo-event.json"),
                           &demo, &error),
             qPrintable(error));
    // Tables of random bytes: the chain falls into a few cycles and most indices share a key.
    QCOMPARE(distinctReportKeys(demo.tableKeys()), 23);
    // 159 of the 256 mixed bytes' digests begin with distinct bytes (SHA3-256 of the byte and
    // 255 bytes 0xFF).
    QCOMPARE(mostDistinctReportKeys(), 159);
}

// 0xfffffffe is the largest seed whose seed + 1, used below for the second draw, does not wrap
// around to 0.
void TestKeyTables::drawnTablesGiveTheMostKeys_data()
{
    QTest::addColumn<quint32>("seed");
    for (const quint32 seed : {1u, 2u, 0xfffffffeu})
        QTest::addRow("seed %u", seed) << seed;
}

void TestKeyTables::drawnTablesGiveTheMostKeys()
{
    QFETCH(quint32, seed);
    SeededRandom random(seed);
    QByteArray keyTable;
    QByteArray keySeedTable;
    drawKeyTables(random, &keyTable, &keySeedTable);
    QCOMPARE(keyTable.size(), keyTableSize);
    QCOMPARE(keySeedTable.size(), keyTableSize);
    const TableKeys tables{reinterpret_cast<const unsigned char *>(keyTable.constData()),
                           reinterpret_cast<const unsigned char *>(keySeedTable.constData())};
    // Drawn tables must reach the ceiling, unlike the demo's tables of random bytes, which reach
    // only 23.
    QCOMPARE(distinctReportKeys(tables), mostDistinctReportKeys());

    // A neighbouring seed must give other tables, so the output depends on the source and is not
    // fixed.
    SeededRandom other(seed + 1);
    QByteArray otherKeyTable;
    QByteArray otherSeedTable;
    drawKeyTables(other, &otherKeyTable, &otherSeedTable);
    QVERIFY(keyTable != otherKeyTable);
    QVERIFY(keySeedTable != otherSeedTable);
}

// These rows imply that `below` draws again on any word at or above 0xffffffff minus (0xffffffff
// mod bound) and otherwise returns word mod bound. For example, with bound 13, 0xffffffff mod 13
// is 8, so 0xfffffff7 and 0xfffffffe are drawn again, and 25 gives 25 mod 13 = 12 after three
// words.
void TestKeyTables::drawsEveryNumberAlike_data()
{
    QTest::addColumn<int>("bound");
    QTest::addColumn<QVector<quint32>>("words");
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("used");
    // Words from the last whole multiple of the bound on would favour the low numbers.
    QTest::newRow("256: top word drawn again")
        << 256 << QVector<quint32>{0xffffff00u, 0xfffffeffu} << 255 << 2;
    QTest::newRow("3: top word drawn again") << 3 << QVector<quint32>{0xffffffffu, 7u} << 1 << 2;
    QTest::newRow("13: last word below the limit")
        << 13 << QVector<quint32>{0xfffffff6u} << 12 << 1;
    QTest::newRow("13: from the limit on")
        << 13 << QVector<quint32>{0xfffffff7u, 0xfffffffeu, 25u} << 12 << 3;
    QTest::newRow("1") << 1 << QVector<quint32>{0xfffffffeu} << 0 << 1;
}

void TestKeyTables::drawsEveryNumberAlike()
{
    QFETCH(int, bound);
    QFETCH(QVector<quint32>, words);
    QFETCH(int, number);
    QFETCH(int, used);
    ScriptedRandom random(words);
    QCOMPARE(random.below(bound), number);
    // Checks that rejected words were consumed and that no extra word was read.
    QCOMPARE(random.used, used);
}

// 64 words from a working generator almost never collide, so requiring more than 60 distinct
// values allows a few chance repeats yet catches a source stuck on one value.
void TestKeyTables::readsTheSystemGenerator()
{
    SystemRandom random;
    QSet<quint32> words;
    for (int i = 0; i < 64; ++i)
        words.insert(random.word());
    QVERIFY(!random.failed());
    QVERIFY(words.size() > 60);
}

QTEST_GUILESS_MAIN(TestKeyTables)
#include "tst_keytables.moc"
