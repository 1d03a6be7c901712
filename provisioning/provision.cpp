// velmora-provision: makes an event file, checks one, and turns one into the source that the
// game compiles in (the key tables, the server's host, the sealed secret and the code book). The
// build runs `generate`; a faulty event file stops it with a message for every fault.

#include "crypto/encoding.h"
#include "crypto/tablecipher.h"
#include "exchange/compiledevent.h"
#include "protocol/lookupchain.h"
#include "protocol/protocol.h"
#include "provisioning/codelist.h"
#include "provisioning/eventfile.h"
#include "provisioning/keytables.h"
#include "provisioning/randomsource.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QVector>

#include <algorithm>
#include <cstdio>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#endif

static_assert(codeBookSize == EventFile::codeCount, "the book holds every code of an event");

namespace {

const char usage[] =
    "usage: velmora-provision new -o EVENT_FILE [--codes FILE] [--goal LINES] [--host HOST]\n"
    "                             [--win-text TEXT]\n"
    "       velmora-provision check EVENT_FILE\n"
    "       velmora-provision generate EVENT_FILE OUTPUT_SOURCE\n";

const char help[] =
    "new       makes a private event: key tables and inner secret from the system's secure\n"
    "          random generator, the codes of --codes FILE (one a line: a code, a tab and its\n"
    "          shape 0-6 or Z S I T O L J; or plain codes, which take the shapes in turn) or\n"
    "          140 drawn ones, line goal 40, host localhost and a plain win text unless given.\n"
    "          The file is made readable by its owner alone; an existing file is never\n"
    "          replaced.\n"
    "check     names every fault of an event file, or sums it up.\n"
    "generate  writes the game's compiled-in event; the build runs it.\n";

constexpr int defaultLineGoal = 40;

// Prints each line of `message` as a line of its own, `about` before it.
int failWith(const QString &message, const QString &about = QString())
{
    for (const QString &line : message.split(QLatin1Char('\n')))
        std::fprintf(stderr, "velmora-provision: %s\n", (about + line).toLocal8Bit().constData());
    return 1;
}

int usageError(const QString &message)
{
    std::fprintf(stderr, "velmora-provision: %s\n%s", message.toLocal8Bit().constData(), usage);
    return 2;
}

void printSummary(const EventFile &event)
{
    int perShape[EventFile::shapeCount] = {};
    for (const EventCode &code : event.codes)
        ++perShape[code.shape];
    QStringList shapes;
    for (int shape = 0; shape < EventFile::shapeCount; ++shape)
        shapes << QStringLiteral("%1 %2")
                      .arg(QLatin1Char(EventFile::shapeLetters[shape]))
                      .arg(perShape[shape]);
    const QString summary = QStringLiteral("host: %1\n"
                                           "line goal: %2\n"
                                           "codes per shape: %3\n"
                                           "distinct report keys: %4 of %5 key indices "
                                           "(tables can give at most %6)\n")
                                .arg(event.serverHost)
                                .arg(event.lineGoal)
                                .arg(shapes.join(QStringLiteral(", ")))
                                .arg(distinctReportKeys(event.tableKeys()))
                                .arg(tableKeyCount)
                                .arg(mostDistinctReportKeys());
    std::fputs(summary.toLocal8Bit().constData(), stdout);
}

// Writes a new file that only its owner can read; an existing one is left alone.
bool writeNewPrivateFile(const QString &path, const QByteArray &content, QString *error)
{
#if defined(Q_OS_UNIX)
    // Created without access for others from the start: a chmod after creation would leave a
    // moment in which another user could open the file and keep reading it.
    const mode_t previousMask = umask(077);
#endif
    QFile file(path);
    const bool created = file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
#if defined(Q_OS_UNIX)
    umask(previousMask);
#endif
    if (!created) {
        *error = file.exists() ? QStringLiteral("%1: already exists; velmora-provision never "
                                                "replaces an event file")
                                     .arg(path)
                               : QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    if (file.write(content) != content.size() || !file.flush()) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        file.remove();
        return false;
    }
    return true;
}

int makeEvent(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption output({QStringLiteral("o"), QStringLiteral("output")}, QString(),
                                    QStringLiteral("file"));
    const QCommandLineOption codes(QStringLiteral("codes"), QString(), QStringLiteral("file"));
    const QCommandLineOption goal(QStringLiteral("goal"), QString(), QStringLiteral("lines"));
    const QCommandLineOption host(QStringLiteral("host"), QString(), QStringLiteral("host"));
    const QCommandLineOption winText(QStringLiteral("win-text"), QString(), QStringLiteral("text"));
    parser.addOptions({output, codes, goal, host, winText});
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected \"%1\": new writes the file named by -o")
                              .arg(parser.positionalArguments().first()));
    const QString path = parser.value(output);
    if (path.isEmpty())
        return usageError(QStringLiteral("new needs -o EVENT_FILE"));

    EventFile event;
    event.serverHost = parser.isSet(host) ? parser.value(host) : QStringLiteral("localhost");
    event.lineGoal = defaultLineGoal;
    if (parser.isSet(goal)) {
        bool number = false;
        event.lineGoal = parser.value(goal).toInt(&number);
        if (!number || event.lineGoal <= 0)
            return failWith(QStringLiteral("--goal: must be a positive whole number of lines, "
                                           "not \"%1\"")
                                .arg(parser.value(goal)));
    }
    event.winText =
        parser.isSet(winText) ? parser.value(winText) : QStringLiteral("Поздравляем! Вы победили.");

    SystemRandom random;
    if (parser.isSet(codes)) {
        const QString codesPath = parser.value(codes);
        QFile file(codesPath);
        if (!file.open(QIODevice::ReadOnly))
            return failWith(QStringLiteral("%1: %2").arg(codesPath, file.errorString()));
        QStringList faults;
        if (!readCodeList(file.readAll(), &event.codes, &faults))
            return failWith(faults.join(QLatin1Char('\n')), codesPath + QStringLiteral(": "));
    } else {
        event.codes = drawCodes(random);
    }
    drawKeyTables(random, &event.keyTable, &event.keySeedTable);
    event.innerSecret.resize(EventFile::maxSecretSize);
    for (char &byte : event.innerSecret)
        byte = char(random.below(256));
    if (random.failed())
        return failWith(QStringLiteral("the system's random generator cannot be read"));

    // What is written is what the build and the server will read.
    const QByteArray json = eventFileJson(event);
    EventFile readBack;
    QString error;
    if (!parseEventFile(json, &readBack, &error))
        return failWith(error, QStringLiteral("the event would be refused: "));
    if (!writeNewPrivateFile(path, json, &error))
        return failWith(error);
    std::printf("wrote %s, readable by its owner alone\n", path.toLocal8Bit().constData());
    printSummary(readBack);
    return 0;
}

int checkEvent(const QString &path)
{
    EventFile event;
    QString error;
    if (!loadEventFile(path, &event, &error))
        return failWith(error);
    std::printf("%s: no faults\n", path.toLocal8Bit().constData());
    printSummary(event);
    return 0;
}

struct Row
{
    QString key;
    int shape;
};

QByteArray initializer(const QByteArray &bytes)
{
    QByteArray text;
    for (int i = 0; i < bytes.size(); ++i) {
        text += i % 12 == 0 ? "\n    " : " ";
        text += "0x" + QByteArray::number(uchar(bytes.at(i)), 16).rightJustified(2, '0') + ',';
    }
    return text;
}

int generateSource(const QString &eventPath, const QString &outputPath)
{
    EventFile event;
    QString error;
    if (!loadEventFile(eventPath, &event, &error))
        return failWith(error);

    const TableKeys keys = event.tableKeys();
    const QString sealed =
        toBase64Url(encryptData(keys, event.innerSecret, protocol::sealedSecretKeyIndex));
    // The client can only unseal what its own tables open; check before writing.
    if (sealed.size() != sealedSecretLength ||
        decryptData(keys, fromBase64Url(sealed), protocol::sealedSecretKeyIndex) !=
            event.innerSecret)
        return failWith(QStringLiteral("%1: the sealed secret does not unseal").arg(eventPath));

    const QString salt = lookupSalt(event.innerSecret);
    QVector<Row> rows;
    rows.reserve(event.codes.size());
    for (const EventCode &code : event.codes)
        rows.append({lookupKey(code.code, salt), code.shape});
    // Sorted by key, the table keeps nothing of the file's order.
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.key < b.key; });

    // The host has passed the event reader's check: letters, digits, dots and hyphens only.
    QByteArray source = "// Generated by velmora-provision from the event file; do not edit.\n"
                        "#include \"exchange/compiledevent.h\"\n\n"
                        "const unsigned char compiledKeyTable[keyTableSize] = {";
    source += initializer(event.keyTable);
    source += "\n};\n\nconst unsigned char compiledKeySeedTable[keyTableSize] = {";
    source += initializer(event.keySeedTable);
    source +=
        "\n};\n\nconst char compiledServerHost[] = \"" + event.serverHost.toLatin1() + "\";\n";
    source += "\nconst char sealedSecret[sealedSecretLength + 1] =\n    \"";
    source += sealed.toLatin1();
    source += "\";\n\nconst CodeBookEntry codeBookTable[codeBookSize] = {\n";
    for (const Row &row : rows)
        source += "    {\"" + row.key.toLatin1() + "\", " + QByteArray::number(row.shape) + "},\n";
    source += "};\n";

    QSaveFile output(outputPath);
    if (!output.open(QIODevice::WriteOnly) || output.write(source) != source.size() ||
        !output.commit())
        return failWith(QStringLiteral("%1: %2").arg(outputPath, output.errorString()));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const QString command = arguments.value(1);
    if (command == QLatin1String("new"))
        return makeEvent(arguments.mid(1));
    if (command == QLatin1String("check")) {
        if (arguments.size() != 3)
            return usageError(QStringLiteral("check takes one EVENT_FILE"));
        return checkEvent(arguments.at(2));
    }
    if (command == QLatin1String("generate")) {
        if (arguments.size() != 4)
            return usageError(QStringLiteral("generate takes EVENT_FILE and OUTPUT_SOURCE"));
        return generateSource(arguments.at(2), arguments.at(3));
    }
    if (command == QLatin1String("--help") || command == QLatin1String("-h")) {
        std::printf("%s\n%s", usage, help);
        return 0;
    }
    return usageError(command.isEmpty() ? QStringLiteral("no command")
                                        : QStringLiteral("no command \"%1\"").arg(command));
}
