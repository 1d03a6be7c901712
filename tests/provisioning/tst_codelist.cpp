#include "provisioning/codelist.h"
#include "provisioning/eventfile.h"
#include "provisioning/randomsource.h"
#include "tests/support/warningguard.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

// Feeds drawCodes from a seeded QRandomGenerator, so one seed gives one list.
class SeededRandom : public RandomSource
{
public:
    explicit SeededRandom(quint32 seed) : generator(seed) {}
    quint32 word() override { return generator.generate(); }

private:
    QRandomGenerator generator;
};

// 140 plain lines "c0" to "c139"; `replace` swaps some of them (1-based line numbers).
QByteArray plainList(const QMap<int, QByteArray> &replace = {})
{
    QByteArray text;
    for (int line = 1; line <= EventFile::codeCount; ++line)
        text += replace.value(line, "c" + QByteArray::number(line - 1)) + '\n';
    return text;
}

// 140 lines "c0<TAB>0" to "c139<TAB>6", shapes in turn.
QByteArray shapedList(const QMap<int, QByteArray> &replace = {})
{
    // The shape is (line - 1) % 7, which gives each of the seven shapes 20 of the 140 lines.
    QByteArray text;
    for (int line = 1; line <= EventFile::codeCount; ++line)
        text += replace.value(line, "c" + QByteArray::number(line - 1) + '\t' +
                                        QByteArray::number((line - 1) % 7)) +
                '\n';
    return text;
}

} // namespace

class TestCodeList : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void readsBothForms_data();
    void readsBothForms();
    void refusesFaultsNamingTheLine_data();
    void refusesFaultsNamingTheLine();
    void drawsCodesThatAreEasyToType();
};

void TestCodeList::readsBothForms_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("shape");

    // Plain lines take their shape from their position: index 8 gets 8 % 7 = 1, and index 139 gets
    // 6.
    QTest::newRow("plain: shapes in turn") << plainList() << 8 << "c8" << 1;
    QTest::newRow("plain: last line") << plainList() << 139 << "c139" << 6;
    // A byte-order mark, CRLF endings and a leading blank line. The blank line is skipped, so the
    // replaced third line of the list is still index 2, with shape 2.
    QByteArray windows = plainList({{3, "ёлка в лесу"}}).replace("\n", "\r\n");
    windows.prepend("\xef\xbb\xbf\r\n");
    QTest::newRow("plain: BOM, CRLF and a blank line")
        << windows << 2 << QStringLiteral("ёлка в лесу") << 2;
    // Shape letters are read in either case, with surrounding spaces dropped, in the order Z S I T
    // O L J. So "j" is 6 and "z" is 0.
    QTest::newRow("shaped: digit") << shapedList({{12, "Cat\t4"}}) << 11 << "Cat" << 4;
    QTest::newRow("shaped: letter and spaces")
        << shapedList({{7, "cat dog\t j "}}) << 6 << "cat dog" << 6;
    QTest::newRow("shaped: small letter") << shapedList({{1, "x\tz"}}) << 0 << "x" << 0;
}

void TestCodeList::readsBothForms()
{
    QFETCH(QByteArray, text);
    QFETCH(int, index);
    QFETCH(QString, code);
    QFETCH(int, shape);
    QVector<EventCode> codes;
    QStringList faults;
    QVERIFY2(readCodeList(text, &codes, &faults), qPrintable(faults.join('\n')));
    QCOMPARE(codes.size(), EventFile::codeCount);
    QCOMPARE(codes.at(index).code, code);
    QCOMPARE(codes.at(index).shape, shape);
}

void TestCodeList::refusesFaultsNamingTheLine_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("faults");

    const QString count = "140 codes are needed, 20 for each shape; the list holds %1";
    QTest::newRow("repeated code")
        << plainList({{9, "c2"}}) << QStringList{"line 9 (\"c2\"): repeats line 3"};
    QTest::newRow("spaces around")
        << plainList({{4, " c3"}, {5, "c4 "}})
        << QStringList{"line 4 (\" c3\"): begins or ends with a space, which nobody sees in a list",
                       "line 5 (\"c4 \"): begins or ends with a space, which nobody sees in a "
                       "list"};
    // Length is counted in characters against a field of 15.
    QTest::newRow("too long") << plainList({{7, "abcdefghijklmnop"}})
                              << QStringList{"line 7 (\"abcdefghijklmnop\"): 16 characters; the "
                                             "entry field takes 15"};
    // The literal is split so the hex escape ends after 01 and "b" stays its own character. This
    // message leaves out the code text.
    QTest::newRow("control character")
        << plainList({{7, "a\x01"
                          "b"}})
        << QStringList{"line 7: holds a control character, which nobody can type"};
    // A byte that does not form UTF-8. The text is not quoted back in the message.
    QTest::newRow("not UTF-8") << plainList({{2, "caf\xe9"}})
                               << QStringList{"line 2: not UTF-8 text"};
    // Cutting at the last "c139" drops the final line, which leaves 139.
    QTest::newRow("139 plain lines")
        << plainList().left(plainList().lastIndexOf("c139")) << QStringList{count.arg(139)};
    // Blank lines alone count as no codes.
    QTest::newRow("empty") << QByteArray("\n\n") << QStringList{count.arg(0)};
    QTest::newRow("a shape in a plain list")
        << plainList({{30, "c29\t3"}})
        << QStringList{"line 30 (\"c29\"): a tab and shape after the code, which line 1 has not"};
    QTest::newRow("no shape in a shaped list")
        << shapedList({{30, "c29"}})
        << QStringList{"line 30 (\"c29\"): no tab and shape after the code, which line 1 has"};
    // A shape out of range, a letter not in the list, and an extra tab all get the same fault.
    QTest::newRow("bad shapes") << shapedList({{5, "c4\t7"}, {6, "c5\tX"}, {7, "c6\t1\t2"}})
                                << QStringList{"line 5 (\"c4\"): the shape must be 0 to 6 or one "
                                               "of the letters Z S I T O L J",
                                               "line 6 (\"c5\"): the shape must be 0 to 6 or one "
                                               "of the letters Z S I T O L J",
                                               "line 7 (\"c6\"): the shape must be 0 to 6 or one "
                                               "of the letters Z S I T O L J"};
    QTest::newRow("empty code") << shapedList({{8, "\t0"}}) << QStringList{"line 8: empty code"};
    QTest::newRow("unbalanced shapes")
        << shapedList({{1, "c0\t1"}})
        << QStringList{"shape 0 (Z) has 19 codes; each shape needs 20",
                       "shape 1 (S) has 21 codes; each shape needs 20"};
    // Faults come in line order and one line can get more than one, with length before spaces. A
    // bad byte on the last line does not stop the earlier faults from being reported.
    QTest::newRow("every fault at once")
        << plainList({{2, "c0"}, {3, "abcdefghijklmnopq "}, {140, "caf\xe9"}})
        << QStringList{"line 2 (\"c0\"): repeats line 1",
                       "line 3 (\"abcdefghijklmnopq \"): 18 characters; the entry field takes 15",
                       "line 3 (\"abcdefghijklmnopq \"): begins or ends with a space, which nobody "
                       "sees in a list",
                       "line 140: not UTF-8 text"};
}

void TestCodeList::refusesFaultsNamingTheLine()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, faults);
    // Filled in advance with one entry, to show that a refused list leaves the output unchanged.
    QVector<EventCode> codes{{"kept", 3}};
    QStringList found;
    QVERIFY(!readCodeList(text, &codes, &found));
    QCOMPARE(found, faults);
    QCOMPARE(codes.size(), 1);
}

void TestCodeList::drawsCodesThatAreEasyToType()
{
    SeededRandom random(7);
    const QVector<EventCode> codes = drawCodes(random);
    QCOMPARE(codes.size(), EventFile::codeCount);
    QSet<QString> distinct;
    int perShape[EventFile::shapeCount] = {};
    // Six letters: three pairs of a consonant then a vowel, drawn from a reduced set of letters.
    const QRegularExpression typable(QStringLiteral("^([bdfgkmnprstvz][aeiou]){3}$"));
    for (const EventCode &code : codes) {
        QVERIFY2(typable.match(code.code).hasMatch(), qPrintable(code.code));
        distinct.insert(code.code);
        ++perShape[code.shape];
    }
    QCOMPARE(distinct.size(), EventFile::codeCount);
    for (const int count : perShape)
        QCOMPARE(count, EventFile::codesPerShape);
    // A different seed gives a different first code, so the draw follows the random source.
    SeededRandom other(8);
    QVERIFY(drawCodes(other).first().code != codes.first().code);
}

QTEST_GUILESS_MAIN(TestCodeList)
#include "tst_codelist.moc"
