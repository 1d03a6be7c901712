/*
 * Tests reading and writing the event file. It is a JSON object holding hex key tables, a hex
 * inner secret, a line goal, a win text, an optional server host and 140 shaped codes.
 * parseEventFile reports every fault it finds, one per line of the error, each led by the path of
 * its field, and a failed parse leaves the output's line goal as it was. eventFileJson writes text
 * that parseEventFile reads back to the same values, and loadEventFile puts the file path in front
 * of any error. Keys repeated within one object at any depth are refused, and text that is not
 * JSON gets a "not JSON: " error.
 */
#include "provisioning/eventfile.h"
#include "tests/support/warningguard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A balanced list: code0 to code139, with shape i % 7, so each of the seven shapes has 20 codes.
QJsonArray validCodes()
{
    QJsonArray codes;
    for (int i = 0; i < EventFile::codeCount; ++i)
        codes.append(QJsonObject{{"code", QStringLiteral("code%1").arg(i)},
                                 {"shape", i % EventFile::shapeCount}});
    return codes;
}

// The hex fields decode to 257, 257 and 120 bytes. server_host is left out so the tests can check
// its default.
QJsonObject validEvent()
{
    return QJsonObject{{"key_table", QString(514, QLatin1Char('a'))},
                       {"key_seed_table", QString("0F").repeated(257)},
                       {"inner_secret", QString("01").repeated(120)},
                       {"line_goal", 5},
                       {"win_text", QStringLiteral("Победа!")},
                       {"codes", validCodes()}};
}

// Returns the valid list with one entry swapped, so a row carries a single fault.
QJsonArray codesWith(int index, const QJsonValue &entry)
{
    QJsonArray codes = validCodes();
    codes[index] = entry;
    return codes;
}

QJsonObject entry(const QString &code, int shape)
{
    return QJsonObject{{"code", code}, {"shape", shape}};
}

} // namespace

class TestEventFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void readsEveryField();
    void refusesFaultsNamingTheEntry_data();
    void refusesFaultsNamingTheEntry();
    void namesEveryFault();
    void writesWhatItReads();
    void refusesRepeatedKeys_data();
    void refusesRepeatedKeys();
    void refusesMalformedText_data();
    void refusesMalformedText();
    void namesTheFileOnFailure();
};

void TestEventFile::readsEveryField()
{
    QJsonObject json = validEvent();
    QJsonArray codes = validCodes();
    // Fifteen characters of Cyrillic are fifteen, not thirty: the field counts characters.
    codes[3] = entry(QStringLiteral("пятнадцатьбукв!"), 3);
    // Codes are exact texts: a change of case is another code.
    codes[20] = entry(QStringLiteral("CODE6"), 6);
    json["codes"] = codes;
    EventFile event;
    QString error;
    QVERIFY2(parseEventFile(QJsonDocument(json).toJson(), &event, &error), qPrintable(error));
    // A file without server_host gets localhost.
    QCOMPARE(event.serverHost, QStringLiteral("localhost"));
    // 514 hex digits 'a' decode to 257 bytes of 0xaa. The seed table shows that uppercase digits
    // are read too.
    QCOMPARE(event.keyTable, QByteArray(257, '\xaa'));
    QCOMPARE(event.keySeedTable, QByteArray(257, '\x0f'));
    QCOMPARE(event.innerSecret, QByteArray(120, '\x01'));
    QCOMPARE(event.lineGoal, 5);
    QCOMPARE(event.winText, QStringLiteral("Победа!"));
    QCOMPARE(event.codes.size(), 140);
    QCOMPARE(event.codes.at(3).code, QStringLiteral("пятнадцатьбукв!"));
    QCOMPARE(event.codes.at(3).shape, 3);
    QCOMPARE(event.codes.at(139).code, QStringLiteral("code139"));
    QCOMPARE(event.codes.at(139).shape, 139 % 7);

    // The longest win text the game shows whole with a claim after it.
    const QString longest = QString("x\n").repeated(19) + QString(491 - 38, QChar(0x416));
    // An explicit host replaces the localhost default.
    json["server_host"] = "games.example.org";
    json["win_text"] = longest;
    QVERIFY(parseEventFile(QJsonDocument(json).toJson(), &event, &error));
    QCOMPARE(event.serverHost, QStringLiteral("games.example.org"));
    QCOMPARE(event.winText, longest);
}

void TestEventFile::refusesFaultsNamingTheEntry_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QJsonValue>("value"); // undefined removes the field
    QTest::addColumn<QString>("message");

    const QJsonValue none(QJsonValue::Undefined);
    // Dropping code139 leaves shape 6 with 19, so the count fault brings a shape fault with it.
    // The extra entry in the long list lands in shape 0.
    QJsonArray shortList = validCodes();
    shortList.removeLast();
    QJsonArray longList = validCodes();
    longList.append(entry("extra", 0));
    QJsonArray unbalanced = validCodes();
    // Still 140 entries, but one moves from shape 0 to shape 1, so only the shape counts fail.
    unbalanced[0] = entry("code0", 1);

    QTest::newRow("139 codes") << "codes" << QJsonValue(shortList)
                               << "codes: holds 139 entries; 140 are needed\n"
                                  "codes: shape 6 has 19 codes; each shape needs 20";
    QTest::newRow("141 codes") << "codes" << QJsonValue(longList)
                               << "codes: holds 141 entries; 140 are needed\n"
                                  "codes: shape 0 has 21 codes; each shape needs 20";
    QTest::newRow("shape with 19") << "codes" << QJsonValue(unbalanced)
                                   << "codes: shape 0 has 19 codes; each shape needs 20\n"
                                      "codes: shape 1 has 21 codes; each shape needs 20";
    // code6 already sits at index 6. readsEveryField shows that "CODE6" in the same place passes,
    // because codes are compared with case.
    QTest::newRow("repeated code") << "codes" << QJsonValue(codesWith(20, entry("code6", 6)))
                                   << "codes[20] (\"code6\"): repeats codes[6]";
    QTest::newRow("empty code") << "codes" << QJsonValue(codesWith(5, entry("", 5)))
                                << "codes[5]: empty code";
    QTest::newRow("16 characters")
        << "codes" << QJsonValue(codesWith(9, entry("abcdefghijklmnop", 2)))
        << "codes[9] (\"abcdefghijklmnop\"): 16 characters; the entry field takes 15";
    QTest::newRow("control character")
        << "codes" << QJsonValue(codesWith(9, entry("tab\there", 2)))
        << "codes[9]: holds a control character, which nobody can type";
    // Negative, fractional and missing shapes all get the same message.
    QTest::newRow("negative shape") << "codes" << QJsonValue(codesWith(1, entry("x", -1)))
                                    << "codes[1] (\"x\"): shape must be a whole number from 0 to 6";
    QTest::newRow("fractional shape")
        << "codes" << QJsonValue(codesWith(1, QJsonObject{{"code", "x"}, {"shape", 1.5}}))
        << "codes[1] (\"x\"): shape must be a whole number from 0 to 6";
    QTest::newRow("shape missing")
        << "codes" << QJsonValue(codesWith(1, QJsonObject{{"code", "x"}}))
        << "codes[1] (\"x\"): shape must be a whole number from 0 to 6";
    // When the code is not text, the message cannot quote it.
    QTest::newRow("code not text")
        << "codes" << QJsonValue(codesWith(2, QJsonObject{{"code", 7}, {"shape", 2}}))
        << "codes[2]: code missing or not a string";
    QTest::newRow("entry not object")
        << "codes" << QJsonValue(codesWith(4, QJsonValue("code4"))) << "codes[4]: not an object";
    QTest::newRow("codes missing") << "codes" << none << "codes: missing or not an array";
    // The secret must hold 112 to 127 bytes, and 111 and 128 fall on either side of that range.
    QTest::newRow("secret 111 bytes") << "inner_secret" << QJsonValue(QString("ab").repeated(111))
                                      << "inner_secret: holds 111 bytes; 112 to 127 are needed";
    QTest::newRow("secret 128 bytes") << "inner_secret" << QJsonValue(QString("ab").repeated(128))
                                      << "inner_secret: holds 128 bytes; 112 to 127 are needed";
    // 241 hex digits cannot form whole bytes.
    QTest::newRow("secret odd digits")
        << "inner_secret" << QJsonValue(QString("ab").repeated(120) + "a")
        << "inner_secret: not an even number of hex digits";
    QTest::newRow("secret missing")
        << "inner_secret" << none << "inner_secret: missing or not a string";
    QTest::newRow("table too short") << "key_table" << QJsonValue(QString("ab").repeated(256))
                                     << "key_table: holds 256 bytes; 257 are needed";
    // An even count that includes non-hex digits gets the same message as an odd count.
    QTest::newRow("table not hex")
        << "key_seed_table" << QJsonValue(QString("ab").repeated(256) + "zz")
        << "key_seed_table: not an even number of hex digits";
    QTest::newRow("table as number")
        << "key_table" << QJsonValue(5) << "key_table: missing or not a string";
    QTest::newRow("line goal zero")
        << "line_goal" << QJsonValue(0) << "line_goal: missing or not a positive whole number";
    // The line goal must be a JSON number, so the text "5" is refused.
    QTest::newRow("line goal as text")
        << "line_goal" << QJsonValue("5") << "line_goal: missing or not a positive whole number";
    QTest::newRow("win text empty")
        << "win_text" << QJsonValue("") << "win_text: missing, not a string or empty";
    const QString tooLong = "win_text: longer than 491 characters or 20 lines, which would hide "
                            "the winner's claim";
    // One character past the 491 limit, all on a single line.
    QTest::newRow("win text 492 characters")
        << "win_text" << QJsonValue(QString(492, QChar(0x416))) << tooLong;
    // Twenty lines ending in a newline plus "last" make 21 lines, far under 491 characters.
    QTest::newRow("win text 21 lines")
        << "win_text" << QJsonValue(QString("line\n").repeated(20) + "last") << tooLong;
    // Empty text fails the host check, and so does a slash or a question mark. The value is quoted
    // in the message.
    QTest::newRow("host empty")
        << "server_host" << QJsonValue("")
        << "server_host: must be a host name of letters, digits, dots and hyphens, not \"\"";
    QTest::newRow("host with path")
        << "server_host" << QJsonValue("evil.org/x?")
        << "server_host: must be a host name of letters, digits, dots and hyphens, not "
           "\"evil.org/x?\"";
}

void TestEventFile::refusesFaultsNamingTheEntry()
{
    QFETCH(QString, field);
    QFETCH(QJsonValue, value);
    QFETCH(QString, message);
    QJsonObject json = validEvent();
    // Undefined values delete the field; any other value overwrites it in an otherwise valid
    // event.
    if (value.isUndefined())
        json.remove(field);
    else
        json[field] = value;
    EventFile event;
    // A marker value that a refused file must leave untouched.
    event.lineGoal = -7;
    QString error;
    QVERIFY(!parseEventFile(QJsonDocument(json).toJson(), &event, &error));
    // The whole error, with faults joined by newlines, must match exactly.
    QCOMPARE(error, message);
    QCOMPARE(event.lineGoal, -7);
}

void TestEventFile::namesEveryFault()
{
    QJsonObject json = validEvent();
    // Four fields broken at once. The faults come back in a fixed order of fields, then codes
    // entries by index.
    json["server_host"] = "bad host";
    json["key_table"] = QString("ab").repeated(256);
    json["line_goal"] = 0;
    QJsonArray codes = codesWith(20, entry("code6", 6));
    // Entry 3 is both too long and has shape 9, so it gives two faults.
    codes[3] = entry("abcdefghijklmnop", 9);
    json["codes"] = codes;
    EventFile event;
    QString error;
    QVERIFY(!parseEventFile(QJsonDocument(json).toJson(), &event, &error));
    // An entry without a shape leaves the shapes uncounted rather than blamed.
    QCOMPARE(
        error.split('\n'),
        QStringList({"server_host: must be a host name of letters, digits, dots and hyphens, "
                     "not \"bad host\"",
                     "key_table: holds 256 bytes; 257 are needed",
                     "line_goal: missing or not a positive whole number",
                     "codes[3] (\"abcdefghijklmnop\"): 16 characters; the entry field takes 15",
                     "codes[3] (\"abcdefghijklmnop\"): shape must be a whole number from 0 to 6",
                     "codes[20] (\"code6\"): repeats codes[6]"}));
}

void TestEventFile::writesWhatItReads()
{
    EventFile written;
    QString error;
    QVERIFY(parseEventFile(QJsonDocument(validEvent()).toJson(), &written, &error));
    // Quotes, backslashes, a newline and non-ASCII letters must survive the writer's escaping.
    written.serverHost = "games.example.org";
    written.winText = QStringLiteral("Приз \"у стойки\"\nномер 4 \\ 5");
    written.codes[0].code = QStringLiteral("ёлка в лесу");
    written.codes[1].code = QStringLiteral("a\"b\\c");
    EventFile read;
    // Reads back what eventFileJson wrote, so the writer and the reader must agree on every field.
    QVERIFY2(parseEventFile(eventFileJson(written), &read, &error), qPrintable(error));
    QCOMPARE(read.serverHost, written.serverHost);
    QCOMPARE(read.keyTable, written.keyTable);
    QCOMPARE(read.keySeedTable, written.keySeedTable);
    QCOMPARE(read.innerSecret, written.innerSecret);
    QCOMPARE(read.lineGoal, written.lineGoal);
    QCOMPARE(read.winText, written.winText);
    QCOMPARE(read.codes.size(), written.codes.size());
    for (int i = 0; i < read.codes.size(); ++i) {
        QCOMPARE(read.codes.at(i).code, written.codes.at(i).code);
        QCOMPARE(read.codes.at(i).shape, written.codes.at(i).shape);
    }
}

void TestEventFile::refusesRepeatedKeys_data()
{
    // A piece of the compact text and what replaces it; an empty message means the file passes.
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<QString>("message");
    // QJsonObject keeps its keys sorted, so the compact text starts with {"codes": and a key can
    // be slipped in ahead of it.
    QTest::newRow("top level") << QByteArray("{\"codes\":")
                               << QByteArray("{\"line_goal\":9,\"codes\":")
                               << "line_goal: the key appears twice";
    QTest::newRow("two keys") << QByteArray("{\"codes\":")
                              << QByteArray("{\"line_goal\":9,\"win_text\":\"x\",\"codes\":")
                              << "line_goal: the key appears twice\n"
                                 "win_text: the key appears twice";
    // The first "shape":3} in the sorted text closes codes[3], the first entry with shape 3. The
    // path names both the index and the key.
    QTest::newRow("in a code") << QByteArray("\"shape\":3}")
                               << QByteArray("\"shape\":3,\"shape\":4}")
                               << "codes[3].shape: the key appears twice";
    QTest::newRow("escaped spelling") << QByteArray("{\"code\":\"code10\",")
                                      << QByteArray("{\"code\":\"code10\",\"\\u0063ode\":\"x\",")
                                      << "codes[10].code: the key appears twice";
    // Fields the reader does not use are still checked, and the path runs through both objects and
    // arrays.
    QTest::newRow("deep in an unread field")
        << QByteArray("{\"codes\":")
        << QByteArray("{\"notes\":{\"a\":[1,{\"b\":1,\"b\":[]}]},\"codes\":")
        << "notes.a[1].b: the key appears twice";
    // Qt's parser leaks a replaced container, which the sanitizer builds catch.
    QTest::newRow("a list replaced")
        << QByteArray("{\"codes\":") << QByteArray("{\"notes\":[1],\"notes\":{},\"codes\":")
        << "notes: the key appears twice";
    // The same key in two separate objects is not a repeat.
    QTest::newRow("same key in two objects")
        << QByteArray("{\"codes\":")
        << QByteArray("{\"notes\":[{\"code\":1},{\"code\":2}],\"codes\":") << QString();
    // Key-like text inside a string value is not a key.
    QTest::newRow("keys inside a text")
        << QByteArray("{\"codes\":")
        << QByteArray("{\"notes\":\"{\\\"codes\\\":1,\\\"codes\\\":2}\",\"codes\":") << QString();
}

void TestEventFile::refusesRepeatedKeys()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(QString, message);
    // Compact output has no spaces, so each from piece matches the text byte for byte.
    QByteArray text = QJsonDocument(validEvent()).toJson(QJsonDocument::Compact);
    QVERIFY(text.contains(from));
    // Only the first match is replaced.
    text.replace(text.indexOf(from), from.size(), to);
    EventFile event;
    QString error;
    // The file passes exactly when no message is expected.
    QCOMPARE(parseEventFile(text, &event, &error), message.isEmpty());
    QCOMPARE(error, message);
}

void TestEventFile::refusesMalformedText_data()
{
    QTest::addColumn<QByteArray>("text");
    // Each text is broken JSON and must be reported as such, not as a repeated key or a field
    // fault.
    QTest::newRow("text left open") << QByteArray("{\"codes\":[{\"code");
    QTest::newRow("escape at the end") << QByteArray("{\"code\\");
    QTest::newRow("closed before opened") << QByteArray("]}{\"a\":1,\"b\":2}");
    QTest::newRow("a bad key twice") << QByteArray("{\"\\u00\":1,\"\\u00\":2}");
    // 100000 levels of nesting must end in a JSON error.
    QTest::newRow("nested too deep") << QByteArray(100000, '[') + QByteArray(100000, ']');
}

void TestEventFile::refusesMalformedText()
{
    QFETCH(QByteArray, text);
    EventFile event;
    QString error;
    QVERIFY(!parseEventFile(text, &event, &error));
    QVERIFY2(error.startsWith("not JSON: "), qPrintable(error));
}

void TestEventFile::namesTheFileOnFailure()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("event.json");
    EventFile event;
    QString error;
    // The file does not exist yet, and the error still leads with its path.
    QVERIFY(!loadEventFile(path, &event, &error));
    QVERIFY2(error.startsWith(path + ": "), qPrintable(error));

    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // An unfinished array gives the path followed by the JSON error.
    file.write("{\"codes\": [");
    file.close();
    QVERIFY(!loadEventFile(path, &event, &error));
    QVERIFY2(error.startsWith(path + ": not JSON: "), qPrintable(error));

    // Truncate drops the broken text before the valid event is written.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(validEvent()).toJson());
    file.close();
    QVERIFY2(loadEventFile(path, &event, &error), qPrintable(error));
    QCOMPARE(event.codes.size(), 140);
}

QTEST_GUILESS_MAIN(TestEventFile)
#include "tst_eventfile.moc"
