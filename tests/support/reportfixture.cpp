/*
 * Builds a fixed event and board reports in the formats the game uses. eventJson lists every code
 * per shape beside byte tables computed from formulas. event runs that text through parseEventFile
 * and stops the run if it is refused. plainReport draws a well as JSON rows of booleans, and seal,
 * reportPath and reportBody turn a report into the path and compact body a request carries.
 */
#include "tests/support/reportfixture.h"

#include "protocol/protocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace reportfixture {

namespace {

QByteArray table(int multiplier, int offset)
{
    QByteArray bytes(EventFile::tableSize, 0);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * multiplier + offset) & 0xff);
    return bytes;
}

} // namespace

QString code(int shape, int n)
{
    // One code outside ASCII, so that the UTF-8 path is exercised too.
    if (shape == 0 && n == 0)
        return QStringLiteral("ёлка");
    return QStringLiteral("s%1-code-%2").arg(shape).arg(n);
}

QString winText()
{
    return QStringLiteral("Приз у стойки 4");
}

QByteArray eventJson(int lineGoal)
{
    QJsonArray codes;
    for (int shape = 0; shape < EventFile::shapeCount; ++shape)
        for (int n = 0; n < EventFile::codesPerShape; ++n)
            codes.append(QJsonObject{{"code", code(shape, n)}, {"shape", shape}});
    const QJsonObject root{
        {"key_table", QString::fromLatin1(table(37, 11).toHex())},
        {"key_seed_table", QString::fromLatin1(table(73, 5).toHex())},
        {"inner_secret", QString::fromLatin1(table(3, 1).left(120).toHex())},
        {"line_goal", lineGoal},
        {"win_text", winText()},
        {"codes", codes},
    };
    return QJsonDocument(root).toJson();
}

EventFile event(int lineGoal)
{
    EventFile out;
    QString error;
    if (!parseEventFile(eventJson(lineGoal), &out, &error))
        qFatal("the test event is invalid: %s", qUtf8Printable(error));
    return out;
}

PlainReport plainReport(const QStringList &answers, int filled, int lines, int topRow)
{
    QJsonArray rows;
    // Example, if a row holds 10 cells: filled 13 and topRow 2 leave 11 for the lower rows, so the
    // bottom row gets 10, the row above it 1, and the top row its two leftmost cells.
    int left = filled - topRow;
    QList<QJsonArray> fromBottom;
    for (int row = 0; row < protocol::wellRows; ++row) {
        const bool top = row == protocol::wellRows - 1;
        QJsonArray cells;
        for (int column = 0; column < protocol::wellColumns; ++column) {
            cells.append(top ? column < topRow : left > 0);
            left = top ? left : qMax(0, left - 1);
        }
        // Rows are built from row 0 upward, and prepending makes the JSON list them top first and
        // bottom last.
        fromBottom.prepend(cells);
    }
    for (const QJsonArray &row : qAsConst(fromBottom))
        rows.append(row);
    PlainReport plain;
    plain.board = QJsonDocument(rows).toJson();
    plain.answers = QJsonDocument(QJsonArray::fromStringList(answers)).toJson();
    plain.lines = QByteArray::number(lines);
    return plain;
}

SealedReport seal(const EventFile &event, const PlainReport &plain, int keyIndex, qint64 gameId)
{
    return protocol::sealReport(event.tableKeys(), event.innerSecret, plain, keyIndex, gameId);
}

QByteArray reportPath(const SealedReport &report)
{
    return QByteArray(protocol::basePath) + report.path().toLatin1();
}

QByteArray reportBody(const SealedReport &report)
{
    return QJsonDocument(report.body()).toJson(QJsonDocument::Compact);
}

} // namespace reportfixture
