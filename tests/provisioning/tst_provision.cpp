/*
 * Runs the velmora-provision tool as a separate process and checks its commands. `new` writes a
 * fresh event file, drawn at random or built from a code list. `check` reports faults or a
 * summary, and `generate` turns an event file into game source. Each test goes through
 * `provision()`, which captures the exit code, stdout and stderr; these are compared exactly, so
 * the wording of every message is part of what is tested. All files go into one QTemporaryDir that
 * the tests share, and event files are read back through `loadEventFile`.
 */
#include "provisioning/eventfile.h"
#include "tests/support/warningguard.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#endif

class TestProvision : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void writesTheGameSource();
    void refusesABadEventNamingEveryFault();
    void makesAnEventTheBuildTakes();
    void neverReplacesAFile();
    void makesAnEventFromACodeList_data();
    void makesAnEventFromACodeList();
    void refusesABadCodeListNamingTheLines();

private:
    // Lives as long as the test object, so each test must use file names that no other test uses.
    QTemporaryDir dir;
};

namespace {

struct Run
{
    // -1 when the tool did not exit normally, so a crash fails every exit-code comparison.
    int exitCode;
    QString output;
    QString errors;
};

Run provision(const QStringList &arguments)
{
#if defined(Q_OS_UNIX)
    // The tool must not rely on the caller's umask to keep an event file private.
    const mode_t previousMask = umask(0);
#endif
    QProcess process;
    process.start(QStringLiteral(VELMORA_PROVISION), arguments);
#if defined(Q_OS_UNIX)
    // The child takes its umask at start, so the test process gets its own mask back straight
    // away.
    umask(previousMask);
#endif
    // After 60 s, qFatal aborts the whole run instead of comparing output from a tool that is
    // still running.
    if (!process.waitForFinished(60000))
        qFatal("velmora-provision did not finish");
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

// An unreadable or missing file gives an empty array, which differs from any non-empty expected
// content.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The summary line that ends the tool's output when the tables reach the most keys; 159 matches
// `mostDistinctReportKeys` in the key-table test.
const QString mostKeys =
    QStringLiteral("distinct report keys: 159 of 257 key indices (tables can give at most 159)\n");

} // namespace

void TestProvision::writesTheGameSource()
{
    const QString output = dir.filePath("compiledeventdata.cpp");
    const Run run = provision({"generate", QStringLiteral(VELMORA_EVENT_PATH), output});
    QCOMPARE(run.errors, QString());
    QCOMPARE(run.exitCode, 0);

    const QString source = QString::fromUtf8(readAll(output));
    // The source must hold one string literal of 171 base64url characters followed by ';'.
    QVERIFY(QRegularExpression(QStringLiteral("\"[A-Za-z0-9_-]{171}\";")).match(source).hasMatch());
    QStringList keys;
    // Each table row pairs a 43-character base64url string with a shape from 0 to 6. There must be
    // one row per code, 140 in all, already in ascending order.
    auto rows = QRegularExpression(QStringLiteral("\\{\"([A-Za-z0-9_-]{43})\", ([0-6])\\},"))
                    .globalMatch(source);
    while (rows.hasNext())
        keys << rows.next().captured(1);
    QCOMPARE(keys.size(), 140);
    QStringList sorted = keys;
    sorted.sort();
    QCOMPARE(keys, sorted);

    // No code of the event appears in the source in plain text.
    const QJsonArray codes =
        QJsonDocument::fromJson(readAll(QStringLiteral(VELMORA_EVENT_PATH)))["codes"].toArray();
    QCOMPARE(codes.size(), 140);
    for (const QJsonValue &code : codes) {
        // Matching with the quotes looks for the code as a whole string literal, so a short code
        // that happens to occur inside an encoded string does not trip the check.
        const QString quoted = QLatin1Char('"') + code["code"].toString() + QLatin1Char('"');
        QVERIFY2(!source.contains(quoted), qPrintable(quoted));
    }
}

// Two faults are planted at once, a zero `line_goal` and `codes[7]` copying `codes[3]`. The test
// expects both to be reported, `line_goal` first, rather than the tool stopping at the first
// fault.
void TestProvision::refusesABadEventNamingEveryFault()
{
    QJsonObject json =
        QJsonDocument::fromJson(readAll(QStringLiteral(VELMORA_EVENT_PATH))).object();
    QJsonArray codes = json["codes"].toArray();
    const QString repeated = codes.at(3).toObject().value("code").toString();
    QJsonObject entry = codes.at(7).toObject();
    entry["code"] = repeated;
    codes[7] = entry;
    json["codes"] = codes;
    json["line_goal"] = 0;
    const QString event = dir.filePath("bad-event.json");
    QVERIFY(writeFile(event, QJsonDocument(json).toJson()));

    const QString faults =
        QStringLiteral("velmora-provision: %1: line_goal: missing or not a positive whole number\n"
                       "velmora-provision: %1: codes[7] (\"%2\"): repeats codes[3]\n")
            .arg(event, repeated);
    const QString output = dir.filePath("refused.cpp");
    Run run = provision({"generate", event, output});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.errors, faults);
    // A refused `generate` must leave no output file behind, not even a partial one.
    QVERIFY(!QFile::exists(output));

    // `check` must give the same messages and exit code as `generate` and print nothing on stdout.
    run = provision({"check", event});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.errors, faults);
    QCOMPARE(run.output, QString());
}

void TestProvision::makesAnEventTheBuildTakes()
{
    const QString path = dir.filePath("spring.json");
    // Non-ASCII text checks that the win text survives the command line and the JSON file
    // unchanged.
    const QString winText = QStringLiteral("Приз у стойки 4");
    Run run = provision(
        {"new", "-o", path, "--goal", "7", "--host", "games.example.org", "--win-text", winText});
    QCOMPARE(run.errors, QString());
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.output.endsWith(mostKeys), qPrintable(run.output));
#if defined(Q_OS_UNIX)
    struct stat status;
    QCOMPARE(stat(QFile::encodeName(path).constData(), &status), 0);
    // This runs with umask 0, so mode 0600 can only come from the tool setting the permissions
    // itself.
    QCOMPARE(status.st_mode & 0777, mode_t(0600));
#endif

    EventFile event;
    QString error;
    QVERIFY2(loadEventFile(path, &event, &error), qPrintable(error));
    QCOMPARE(event.serverHost, QStringLiteral("games.example.org"));
    QCOMPARE(event.lineGoal, 7);
    QCOMPARE(event.winText, winText);
    QCOMPARE(event.innerSecret.size(), EventFile::maxSecretSize);
    // Codes drawn by `new` must be exactly six lowercase ASCII letters.
    for (const EventCode &code : qAsConst(event.codes))
        QVERIFY2(QRegularExpression("^[a-z]{6}$").match(code.code).hasMatch(),
                 qPrintable(code.code));

    run = provision({"check", path});
    QCOMPARE(run.errors, QString());
    QCOMPARE(run.exitCode, 0);
    // 140 codes split as 20 for each of the seven shapes, listed in the order Z S I T O L J.
    QCOMPARE(run.output, path +
                             ": no faults\n"
                             "host: games.example.org\n"
                             "line goal: 7\n"
                             "codes per shape: Z 20, S 20, I 20, T 20, O 20, L 20, J 20\n" +
                             mostKeys);

    // What the build runs on the file.
    run = provision({"generate", path, dir.filePath("spring.cpp")});
    QCOMPARE(run.errors, QString());
    QCOMPARE(run.exitCode, 0);

    // Nothing drawn repeats from one event to the next.
    const QString second = dir.filePath("autumn.json");
    // Without `--host`, the host defaults to localhost.
    QCOMPARE(provision({"new", "-o", second}).exitCode, 0);
    EventFile other;
    QVERIFY2(loadEventFile(second, &other, &error), qPrintable(error));
    QCOMPARE(other.serverHost, QStringLiteral("localhost"));
    QVERIFY(other.keyTable != event.keyTable);
    QVERIFY(other.keySeedTable != event.keySeedTable);
    QVERIFY(other.innerSecret != event.innerSecret);
    // Tables, secret and first code must all differ, so nothing is reused between two `new` runs.
    QVERIFY(other.codes.first().code != event.codes.first().code);
}

void TestProvision::neverReplacesAFile()
{
    const QString path = dir.filePath("precious.json");
    QVERIFY(writeFile(path, "kept"));
    const Run run = provision({"new", "-o", path});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.errors,
             QStringLiteral("velmora-provision: %1: already exists; velmora-provision never "
                            "replaces an event file\n")
                 .arg(path));
    // The bytes are checked afterwards, so even a truncation before the refusal would fail the
    // test.
    QCOMPARE(readAll(path), QByteArray("kept"));
}

// For code 9, the plain list expects shape 2, which equals 9 mod 7. The shaped list writes 6 - 9
// mod 7 = 4 after the tab, so the expected 4 shows that a written shape is used in place of the
// positional one.
void TestProvision::makesAnEventFromACodeList_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<int>("shapeOfCode9");
    QByteArray plain;
    QByteArray shaped;
    for (int i = 0; i < 140; ++i) {
        // Codes carry an inner space and non-ASCII letters, which the list must accept; only
        // spaces at the start or end are refused.
        plain += "код " + QByteArray::number(i) + '\n';
        shaped += "код " + QByteArray::number(i) + '\t' + QByteArray::number(6 - i % 7) + '\n';
    }
    QTest::newRow("plain lines") << plain << 2;
    QTest::newRow("with shapes") << shaped << 4;
}

void TestProvision::makesAnEventFromACodeList()
{
    QFETCH(QByteArray, list);
    QFETCH(int, shapeOfCode9);
    const QString codes = dir.filePath(QTest::currentDataTag() + QStringLiteral(".txt"));
    const QString path = dir.filePath(QTest::currentDataTag() + QStringLiteral(".json"));
    QVERIFY(writeFile(codes, list));
    const Run run = provision({"new", "-o", path, "--codes", codes});
    QCOMPARE(run.errors, QString());
    QCOMPARE(run.exitCode, 0);
    EventFile event;
    QString error;
    QVERIFY2(loadEventFile(path, &event, &error), qPrintable(error));
    QCOMPARE(event.codes.at(9).code, QStringLiteral("код 9"));
    QCOMPARE(event.codes.at(9).shape, shapeOfCode9);
}

void TestProvision::refusesABadCodeListNamingTheLines()
{
    QByteArray list;
    for (int i = 0; i < 140; ++i)
        list += "c" + QByteArray::number(i == 8 ? 2 : i) + (i == 30 ? " \n" : "\n");
    const QString codes = dir.filePath("bad-codes.txt");
    QVERIFY(writeFile(codes, list));
    const QString path = dir.filePath("unmade.json");
    const Run run = provision({"new", "-o", path, "--codes", codes});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.errors,
             QStringLiteral("velmora-provision: %1: line 9 (\"c2\"): repeats line 3\n"
                            "velmora-provision: %1: line 31 (\"c30 \"): begins or ends with a "
                            "space, which nobody sees in a list\n")
                 .arg(codes));
    // A refused list must not produce an event file.
    QVERIFY(!QFile::exists(path));
}

QTEST_GUILESS_MAIN(TestProvision)
#include "tst_provision.moc"
