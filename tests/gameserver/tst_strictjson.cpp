// The server's JSON reader against a well-tried strict parser (tests/support/jsonreference.h):
// on hand-picked edge cases and on many mutations of real bodies and report texts, both must
// take and refuse the same texts, for the same reasons, with the same values.
#include "gameserver/strictjson.h"
#include "tests/support/strictjsoncomparison.h"
#include "tests/support/warningguard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTest>

namespace {

using namespace strictjsoncomparison;

// A few random edits, biased towards the bytes that JSON and UTF-8 give meaning to.
QByteArray mutate(QByteArray text, QRandomGenerator &random)
{
    // JSON syntax characters, digits, the letters of the literals and high bytes; sizeof counts
    // the terminating NUL, so the explicit length drops only that byte and keeps the embedded one.
    static const char bytes[] = "{}[]\",:\\/ \t\r\n\f0123456789-+.eEtrufalsn"
                                "\x00\x1f\x7f\x80\xbf\xc0\xc1\xc2\xdf\xe0\xed\xef\xf0"
                                "\xf4\xf5\xff";
    // The NUL among them counts too.
    static const QByteArray interesting(bytes, sizeof bytes - 1);
    const auto pick = [&] { return interesting[random.bounded(interesting.size())]; };
    // One to three edits, each at a position drawn below the current size, or 0 when the text is
    // empty.
    const int edits = 1 + random.bounded(3);
    for (int edit = 0; edit < edits; ++edit) {
        const int at = text.isEmpty() ? 0 : random.bounded(text.size());
        switch (random.bounded(6)) {
        case 0:
            // Replacing needs an existing byte: on an empty text at is 0, and indexing it would be
            // out of range.
            if (!text.isEmpty())
                text[at] = pick();
            break;
        case 1:
            text.insert(at, pick());
            break;
        case 2:
            // Removes one to four bytes; QByteArray clips a removal that runs past the end.
            text.remove(at, 1 + random.bounded(4));
            break;
        case 3:
            text.truncate(at);
            break;
        case 4:
            // Copies a slice of up to eleven bytes from anywhere in the text and inserts it at at,
            // duplicating existing structure; the slice is empty when its start equals the size.
            text.insert(at, text.mid(random.bounded(text.size() + 1), random.bounded(12)));
            break;
        default: {
            // Fragments that single-byte edits would rarely build, such as 1e999, -0, 01 and 1.
            // from the flat cases, plus escapes and byte sequences, each inserted whole so it
            // stays intact.
            static const char *const pieces[] = {
                "\\u", "\\ud800",      "\\udc00",      "\\u00e9",          "1e999", "-0", "01",
                "1.",  "\xef\xbb\xbf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "null",  "[]", "{}"};
            text.insert(at, pieces[random.bounded(int(sizeof pieces / sizeof pieces[0]))]);
        }
        }
    }
    return text;
}

QByteArray board()
{
    // 22 rows of 10 booleans: rows 0 to 15 are all false, and rows 16 to 21 are true except where
    // (row + column) % 3 is 0, so row 16 starts true, true, false.
    QJsonArray rows;
    for (int row = 0; row < 22; ++row) {
        QJsonArray cells;
        for (int column = 0; column < 10; ++column)
            cells.append(row > 15 && (row + column) % 3 != 0);
        rows.append(cells);
    }
    // Indented output, so the text also has newlines and spaces between values.
    return QJsonDocument(rows).toJson();
}

QByteArray answers()
{
    // Non-ASCII text plus a quote, a backslash and a tab, so the serialized strings need
    // multi-byte UTF-8 and escapes.
    return QJsonDocument(QJsonArray{"cat", "кот", "pear", "a \"quoted\" \\ one", "tab\there"})
        .toJson();
}

} // namespace

class TestStrictJson : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void flatObjectsAsTheReference_data();
    void flatObjectsAsTheReference();
    void mutatedBodiesAsTheReference();
    void longStringsAsTheReference();
    void reportTextsAsTheReference_data();
    void reportTextsAsTheReference();
    void mutatedReportTextsAsTheReference();
};

void TestStrictJson::flatObjectsAsTheReference_data()
{
    QTest::addColumn<QByteArray>("body");
    // Each name becomes the row tag, and each body is compared exactly as written, including
    // embedded NULs where the length is given.
    const struct
    {
        const char *name;
        QByteArray body;
    } cases[] = {
        {"report", R"({"answers":"AAAA","board":"QUJD","game_id":17,"removed_lines":"AA"})"},
        {"answer", R"({"answer":"cat"})"},
        {"empty object", "{}"},
        {"space everywhere", " \t\r\n{ \"a\" : 1 , \"b\" :\"x\" } \n"},
        {"form feed is no space", "{\f}"},
        {"byte order mark", "\xef\xbb\xbf{\"a\":1}"},
        {"byte order mark after space", " \xef\xbb\xbf{}"},
        {"half a byte order mark", "\xef\xbb{}"},
        {"empty body", ""},
        {"space alone", "  "},
        {"array", R"(["x"])"},
        {"broken array", "[1,"},
        {"string alone", R"("x")"},
        {"broken string alone", "\"\\x\""},
        {"number alone", "5"},
        {"number with a tail", "01"},
        {"huge number alone", "1e999"},
        {"literal alone", "true"},
        {"misspelt literal", "tru"},
        {"literal with a tail", R"({"a":truex})"},
        {"all scalar types", R"({"s":"x","n":-1.5e3,"t":true,"f":false,"z":null})"},
        {"member named twice", R"({"a":1,"a":2})"},
        {"name twice, once escaped", R"({"a":1,"\u0061":2})"},
        {"name twice before a fault", R"({"a":1,"a")"},
        {"nested object", R"({"a":{"b":1}})"},
        {"nested array", R"({"a":[1]})"},
        {"repeated name holding an array", R"({"x":[0,0],"x":1})"},
        {"trailing comma", R"({"a":1,})"},
        {"leading comma", "{,}"},
        {"missing colon", R"({"a" 1})"},
        {"missing value", R"({"a":})"},
        {"number as name", R"({1:2})"},
        {"text after the object", R"({"a":1} {})"},
        {"space after the object", "{\"a\":1}\r\n\t "},
        {"NUL after the object", QByteArray("{}\0", 3)},
        {"escapes", R"({"a":"\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00\u0000"})"},
        {"unknown escape", R"({"a":"\x"})"},
        {"short unicode escape", R"({"a":"\u12"})"},
        {"lone high surrogate", R"({"a":"\ud800x"})"},
        {"high surrogate at the end", R"({"a":"\ud800"})"},
        {"lone low surrogate", R"({"a":"\udc00"})"},
        {"reversed surrogate pair", R"({"a":"\udc00\ud800"})"},
        {"high surrogate then a plain escape", R"({"a":"\ud800\n"})"},
        {"control character", "{\"a\":\"\x01\"}"},
        {"raw tab in a string", "{\"a\":\"\t\"}"},
        {"DEL in a string", "{\"a\":\"\x7f\"}"},
        {"two-byte UTF-8", "{\"a\":\"\xc3\xa9\"}"},
        {"overlong two-byte", "{\"a\":\"\xc0\x80\"}"},
        {"overlong C1", "{\"a\":\"\xc1\xbf\"}"},
        {"three-byte UTF-8", "{\"a\":\"\xe2\x82\xac\"}"},
        {"overlong three-byte", "{\"a\":\"\xe0\x80\xaf\"}"},
        {"encoded surrogate", "{\"a\":\"\xed\xa0\x80\"}"},
        {"last before surrogates", "{\"a\":\"\xed\x9f\xbf\"}"},
        {"four-byte UTF-8", "{\"a\":\"\xf0\x9f\x98\x80\"}"},
        {"overlong four-byte", "{\"a\":\"\xf0\x8f\xbf\xbf\"}"},
        {"highest code point", "{\"a\":\"\xf4\x8f\xbf\xbf\"}"},
        {"beyond the highest", "{\"a\":\"\xf4\x90\x80\x80\"}"},
        {"F5 lead", "{\"a\":\"\xf5\x80\x80\x80\"}"},
        {"lone continuation", "{\"a\":\"\x80\"}"},
        {"truncated sequence", "{\"a\":\"\xe2\x82\"}"},
        {"sequence at the end", "{\"a\":\"\xe2"},
        {"invalid UTF-8 in a name", "{\"\xff\":1}"},
        {"minus zero", R"({"n":-0})"},
        {"minus zero float", R"({"n":-0.0})"},
        {"leading zero", R"({"n":01})"},
        {"plus sign", R"({"n":+1})"},
        {"bare minus", R"({"n":-})"},
        {"dot without digits", R"({"n":1.})"},
        {"leading dot", R"({"n":.5})"},
        {"exponent without digits", R"({"n":1e})"},
        {"exponent sign without digits", R"({"n":1e+})"},
        {"upper-case exponent", R"({"n":2E-3})"},
        {"largest int64", R"({"n":9223372036854775807})"},
        {"below int64", R"({"n":-9223372036854775809})"},
        {"largest uint64", R"({"n":18446744073709551615})"},
        {"above uint64", R"({"n":18446744073709551616})"},
        {"long integer", QByteArray("{\"n\":") + QByteArray(400, '9') + "}"},
        {"overflowing exponent", R"({"n":1e999})"},
        {"underflowing exponent", R"({"n":1e-999})"},
        {"subnormal", R"({"n":4.9e-324})"},
        {"many digits", R"({"n":0.1000000000000000055511151231257827021181583404541015625})"},
    };
    for (const auto &entry : cases)
        QTest::newRow(entry.name) << entry.body;
}

void TestStrictJson::flatObjectsAsTheReference()
{
    QFETCH(QByteArray, body);
    // flatDifference is empty when the server's reader and the reference agree; otherwise its text
    // becomes the failure message.
    const QByteArray difference = flatDifference(body);
    QVERIFY2(difference.isEmpty(), difference.constData());
}

void TestStrictJson::mutatedBodiesAsTheReference()
{
    // The last number in the third seed lies above the largest int64 and below the largest uint64.
    const QByteArray seeds[] = {
        R"({"answers":"QUJDRA","board":"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo","game_id":17,"removed_lines":"AA"})",
        R"({"answer":"\u043a\u043e\u0442 \ud83d\ude00"})",
        R"({"s":"x","n":-1.5e3,"t":true,"f":false,"z":null,"i":12345678901234567890})",
    };
    // A fixed seed makes every run try the same mutations, so a failure repeats; the generator
    // carries on from seed to seed instead of restarting.
    QRandomGenerator random(20261213);
    for (const QByteArray &seed : seeds) {
        // 5000 mutations per seed, 15000 bodies in all.
        for (int round = 0; round < 5000; ++round) {
            const QByteArray difference = flatDifference(mutate(seed, random));
            QVERIFY2(difference.isEmpty(), difference.constData());
        }
    }
}

// Long strings are read several bytes at a time: every kind of byte that ends such a run, at
// every place in it.
void TestStrictJson::longStringsAsTheReference()
{
    // 40 plain bytes; with at running from 0 to 40, each break goes before every byte and after
    // the last, so 41 places for each of the 13 breaks make 533 bodies.
    const QByteArray plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef-_~ 0123";
    const QByteArray breaks[] = {
        "\"",   "\\n",  "\\u00e9",          "\\",           "\x01",
        "\x1f", "\x7f", "\xc3\xa9",         "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "\xff", "\x80", QByteArray("\0", 1)};
    for (const QByteArray &brk : breaks) {
        for (int at = 0; at <= plain.size(); ++at) {
            QByteArray text = plain;
            // A break may end the string early, as the quote does, or leave a lone backslash that
            // escapes the next byte, which is the closing quote when it comes last.
            text.insert(at, brk);
            const QByteArray difference = flatDifference("{\"a\":\"" + text + "\"}");
            QVERIFY2(difference.isEmpty(), difference.constData());
        }
    }
}

void TestStrictJson::reportTextsAsTheReference_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("board") << board();
    QTest::newRow("compact board")
        << QJsonDocument::fromJson(board()).toJson(QJsonDocument::Compact);
    QTest::newRow("answers") << answers();
    QTest::newRow("no answers") << QByteArray("[]");
    QTest::newRow("space in an empty array") << QByteArray(" [ \n ] ");
    QTest::newRow("byte order mark") << "\xef\xbb\xbf" + answers();
    // Twenty copies of [true], then one more, give 21 one-cell rows.
    QTest::newRow("21 rows") << QByteArray("[" + QByteArray("[true],").repeated(20) + "[true]]");
    // Every true becomes 1, keeping the board's shape with numbers in place of booleans.
    QTest::newRow("numbers for booleans")
        << QJsonDocument::fromJson(board()).toJson().replace("true", "1");
    QTest::newRow("object in the answers") << QByteArray(R"(["a",{"b":1,"b":2}])");
    QTest::newRow("text after the array") << answers() + "x";
    QTest::newRow("two arrays") << QByteArray("[][]");
    QTest::newRow("NUL after the array") << answers() + QByteArray("\0[]", 3);
}

void TestStrictJson::reportTextsAsTheReference()
{
    QFETCH(QByteArray, text);
    // Each text goes through both comparisons, so board texts are also read as strings and answer
    // texts as rows.
    QByteArray difference = rowsDifference(text);
    QVERIFY2(difference.isEmpty(), difference.constData());
    difference = stringsDifference(text);
    QVERIFY2(difference.isEmpty(), difference.constData());
}

void TestStrictJson::mutatedReportTextsAsTheReference()
{
    // A fixed seed of its own, so these mutations also repeat on every run.
    QRandomGenerator random(20261214);
    const QByteArray texts[] = {board(), answers()};
    for (const QByteArray &text : texts) {
        // 3000 mutations of each text, 6000 in all, each checked by both comparisons.
        for (int round = 0; round < 3000; ++round) {
            const QByteArray mutated = mutate(text, random);
            QByteArray difference = rowsDifference(mutated);
            QVERIFY2(difference.isEmpty(), difference.constData());
            difference = stringsDifference(mutated);
            QVERIFY2(difference.isEmpty(), difference.constData());
        }
    }
}

QTEST_GUILESS_MAIN(TestStrictJson)
#include "tst_strictjson.moc"
