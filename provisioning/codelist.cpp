/*
 * Turns an organiser's code list into event codes, or draws a fresh set at random. readCodeList
 * walks the lines once. The first code's layout, with or without a tab and shape, becomes the rule
 * for every later line. It collects every fault instead of stopping at the first, and at the end
 * checks the total and, when each shape was read, the count per shape. `codes` is written only
 * when no fault was found, while `faults` is appended to. drawCodes builds codes from
 * consonant-vowel syllables, redraws repeats and deals the shapes in turn.
 */
#include "provisioning/codelist.h"

#include <QHash>
#include <QSet>

namespace {

// Consonants and vowels that are hard to mistake for one another when read or heard.
const char consonants[] = "bdfgkmnprstvz";
const char vowels[] = "aeiou";
// With 13 consonants and 5 vowels, three syllables give 65 cubed, 274,625 possible codes, far more
// than codeCount, so the redraw loop in drawCodes seldom repeats.
constexpr int syllables = 3;

// The shape of a list entry: a digit 0 to 6 or a shape's letter, spaces around it allowed; -1
// for anything else.
int readShape(const QString &text)
{
    const QString shape = text.trimmed().toUpper();
    if (shape.size() != 1)
        return -1;
    const ushort c = shape.at(0).unicode();
    // Digits are checked first, so "3" gives 3; a letter is looked up in shapeLetters, and because
    // the text was upper-cased, "t" and "T" both match.
    if (c >= '0' && c < '0' + EventFile::shapeCount)
        return c - '0';
    for (int index = 0; index < EventFile::shapeCount; ++index)
        if (c == ushort(EventFile::shapeLetters[index]))
            return index;
    return -1;
}

} // namespace

bool readCodeList(const QByteArray &text, QVector<EventCode> *codes, QStringList *faults)
{
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.first().startsWith("\xef\xbb\xbf"))
        lines.first().remove(0, 3);
    QStringList found;
    QVector<EventCode> read;
    QHash<QString, int> firstLine;
    int withShapes = -1; // the first code's line decides: 1 with shapes, 0 without
    int firstCodeLine = 0;
    bool everyShapeRead = true;
    int unreadable = 0;
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray bytes = lines.at(i);
        if (bytes.endsWith('\r'))
            bytes.chop(1);
        if (bytes.isEmpty())
            continue;
        const int lineNumber = i + 1;
        const QString where = QStringLiteral("line %1").arg(lineNumber);
        QString line = QString::fromUtf8(bytes);
        // A round trip through UTF-8 detects invalid bytes, which fromUtf8 would replace rather
        // than refuse; such a line gives no code but still counts toward the total below.
        if (line.toUtf8() != bytes) {
            found.append(where + QStringLiteral(": not UTF-8 text"));
            ++unreadable;
            continue;
        }
        const int tab = line.indexOf(QLatin1Char('\t'));
        // Only the first readable non-blank line sets the layout; its number is kept to name it in
        // later mismatch messages.
        if (withShapes < 0) {
            withShapes = tab >= 0;
            firstCodeLine = lineNumber;
        }
        EventCode code;
        code.code = tab >= 0 ? line.left(tab) : line;
        if (withShapes) {
            code.shape = tab >= 0 ? readShape(line.mid(tab + 1)) : -1;
            if (tab < 0)
                found.append(QStringLiteral("%1: no tab and shape after the code, which line %2 "
                                            "has")
                                 .arg(nameCode(where, code.code))
                                 .arg(firstCodeLine));
            else if (code.shape < 0)
                found.append(QStringLiteral("%1: the shape must be 0 to 6 or one of the letters "
                                            "Z S I T O L J")
                                 .arg(nameCode(where, code.code)));
            // A missing or bad shape leaves -1 in the entry, so the per-shape count below must be
            // skipped or it would index outside perShape.
            if (code.shape < 0)
                everyShapeRead = false;
        } else {
            // Shapes are dealt by position among the codes read so far: the eighth code, with
            // read.size() 7, gets shape 0.
            code.shape = read.size() % EventFile::shapeCount;
            if (tab >= 0)
                found.append(QStringLiteral("%1: a tab and shape after the code, which line %2 "
                                            "has not")
                                 .arg(nameCode(where, code.code))
                                 .arg(firstCodeLine));
        }
        found += codeFaults(where, code.code);
        if (!code.code.isEmpty() && (code.code.front().isSpace() || code.code.back().isSpace()))
            found.append(QStringLiteral("%1: begins or ends with a space, which nobody sees in "
                                        "a list")
                             .arg(nameCode(where, code.code)));
        // Every later repeat is reported against the first line that held the code, which stays
        // the only entry in firstLine.
        const auto previous = firstLine.constFind(code.code);
        if (previous != firstLine.constEnd())
            found.append(QStringLiteral("%1: repeats line %2")
                             .arg(nameCode(where, code.code))
                             .arg(previous.value()));
        else
            firstLine.insert(code.code, lineNumber);
        read.append(code);
    }
    // Unreadable lines count here so that a list with one bad line gets its own message, not also
    // a wrong total.
    if (read.size() + unreadable != EventFile::codeCount)
        found.append(QStringLiteral("%1 codes are needed, %2 for each shape; the list holds %3")
                         .arg(EventFile::codeCount)
                         .arg(EventFile::codesPerShape)
                         .arg(read.size() + unreadable));
    // Counted only when every line had a readable shape. Without shapes, dealing in turn already
    // spreads a correct total evenly.
    if (withShapes == 1 && everyShapeRead && unreadable == 0) {
        int perShape[EventFile::shapeCount] = {};
        for (const EventCode &code : read)
            ++perShape[code.shape];
        for (int shape = 0; shape < EventFile::shapeCount; ++shape)
            if (perShape[shape] != EventFile::codesPerShape)
                found.append(QStringLiteral("shape %1 (%2) has %3 codes; each shape needs %4")
                                 .arg(shape)
                                 .arg(QLatin1Char(EventFile::shapeLetters[shape]))
                                 .arg(perShape[shape])
                                 .arg(EventFile::codesPerShape));
    }
    // On any fault `codes` is left as it was.
    if (!found.isEmpty()) {
        *faults += found;
        return false;
    }
    *codes = read;
    return true;
}

QVector<EventCode> drawCodes(RandomSource &random)
{
    QVector<EventCode> codes;
    QSet<QString> drawn;
    const int consonantCount = int(sizeof consonants) - 1;
    const int vowelCount = int(sizeof vowels) - 1;
    // Because codeCount is shapeCount times codesPerShape, dealing by codes.size() modulo
    // shapeCount gives each shape exactly codesPerShape codes.
    while (codes.size() < EventFile::codeCount) {
        QString code;
        for (int i = 0; i < syllables; ++i) {
            code += QLatin1Char(consonants[random.below(consonantCount)]);
            code += QLatin1Char(vowels[random.below(vowelCount)]);
        }
        if (drawn.contains(code))
            continue;
        drawn.insert(code);
        codes.append({code, codes.size() % EventFile::shapeCount});
    }
    return codes;
}
