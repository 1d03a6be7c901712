/*
 * Reads, checks and writes an event file, a JSON object. readEvent first refuses repeated keys,
 * then parses and runs one reader per field. Each reader appends to a shared fault list rather
 * than stopping, so one run names every fault, and the EventFile is copied out only when that list
 * stays empty. parseEventFile and loadEventFile wrap readEvent for bytes and for a path; the
 * second prefixes each fault with the path. eventFileJson writes the fields back in a fixed
 * layout, and nameCode and codeFaults are shared with the code-list reader.
 */
#include "provisioning/eventfile.h"

#include "protocol/protocol.h"
#include "protocol/repeatedkeys.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QVector>

namespace {

// Accepts only ASCII hex digits of either case; an empty string passes here and is left to the
// byte count in readHex.
bool isHex(const QString &text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

// Reads a hex field of `minBytes` to `maxBytes` bytes; QByteArray::fromHex alone would skip
// stray characters instead of refusing them.
void readHex(const QJsonObject &root, const char *field, int minBytes, int maxBytes,
             QByteArray *out, QStringList *faults)
{
    const QJsonValue value = root.value(QLatin1String(field));
    if (!value.isString()) {
        faults->append(QStringLiteral("%1: missing or not a string").arg(QLatin1String(field)));
        return;
    }
    const QString text = value.toString();
    // Odd length is refused before the byte count, so "abc" fails here rather than being read as
    // one byte.
    if (!isHex(text) || text.size() % 2 != 0) {
        faults->append(
            QStringLiteral("%1: not an even number of hex digits").arg(QLatin1String(field)));
        return;
    }
    const int bytes = text.size() / 2;
    if (bytes < minBytes || bytes > maxBytes) {
        // With unequal bounds the message gives a range, for example a 100-byte secret gives
        // "holds 100 bytes; 112 to 127 are needed".
        const QString wanted = minBytes == maxBytes
                                   ? QString::number(minBytes)
                                   : QStringLiteral("%1 to %2").arg(minBytes).arg(maxBytes);
        faults->append(QStringLiteral("%1: holds %2 bytes; %3 are needed")
                           .arg(QLatin1String(field))
                           .arg(bytes)
                           .arg(wanted));
        return;
    }
    *out = QByteArray::fromHex(text.toLatin1());
}

bool hasControlCharacter(const QString &text)
{
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control)
            return true;
    return false;
}

void readHost(const QJsonObject &root, QString *out, QStringList *faults)
{
    const QJsonValue value = root.value(QLatin1String("server_host"));
    // An absent host defaults to localhost, but a present host of the wrong type is a fault, not a
    // default.
    if (value.isUndefined()) {
        *out = QStringLiteral("localhost");
        return;
    }
    if (!value.isString()) {
        faults->append(QStringLiteral("server_host: not a string"));
        return;
    }
    const QString host = value.toString();
    // The host is pasted into the client's base URL: a plain DNS name or IPv4 address only.
    static const QRegularExpression name(
        QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$"));
    // The pattern refuses a leading or trailing dot or hyphen and an empty host; a one-character
    // name matches through the first class alone.
    if (!name.match(host).hasMatch()) {
        faults->append(QStringLiteral("server_host: must be a host name of letters, digits, "
                                      "dots and hyphens, not \"%1\"")
                           .arg(host));
        return;
    }
    *out = host;
}

void readCodes(const QJsonObject &root, QVector<EventCode> *out, QStringList *faults)
{
    const QJsonValue value = root.value(QLatin1String("codes"));
    if (!value.isArray()) {
        faults->append(QStringLiteral("codes: missing or not an array"));
        return;
    }
    const QJsonArray array = value.toArray();
    // Only faults added after this point decide whether the codes are stored, since earlier
    // readers share the same list.
    const int faultsBefore = faults->size();
    // Shapes can be counted only when every entry names one.
    bool everyShapeRead = true;
    QVector<EventCode> codes;
    QHash<QString, int> firstIndex;
    for (int i = 0; i < array.size(); ++i) {
        const QString where = QStringLiteral("codes[%1]").arg(i);
        if (!array.at(i).isObject()) {
            faults->append(where + QStringLiteral(": not an object"));
            everyShapeRead = false;
            continue;
        }
        const QJsonObject entry = array.at(i).toObject();
        const QJsonValue codeValue = entry.value(QLatin1String("code"));
        EventCode code;
        // A missing code still lets the shape be checked, so one entry can give both messages, and
        // the entry is appended either way.
        if (codeValue.isString()) {
            code.code = codeValue.toString();
            *faults += codeFaults(where, code.code);
            const auto previous = firstIndex.constFind(code.code);
            if (previous != firstIndex.constEnd())
                faults->append(QStringLiteral("%1: repeats codes[%2]")
                                   .arg(nameCode(where, code.code))
                                   .arg(previous.value()));
            else
                firstIndex.insert(code.code, i);
        } else {
            faults->append(where + QStringLiteral(": code missing or not a string"));
        }
        // A non-whole value and an out-of-range one share one message; clearing everyShapeRead
        // keeps the count below from indexing outside perShape.
        if (!protocol::readWholeNumber(entry.value(QLatin1String("shape")), &code.shape) ||
            code.shape < 0 || code.shape >= EventFile::shapeCount) {
            faults->append(QStringLiteral("%1: shape must be a whole number from 0 to %2")
                               .arg(nameCode(where, code.code))
                               .arg(EventFile::shapeCount - 1));
            everyShapeRead = false;
        }
        codes.append(code);
    }
    // The total counts every array element, including non-objects, so a wrong length is reported
    // alongside the per-entry faults.
    if (array.size() != EventFile::codeCount)
        faults->append(QStringLiteral("codes: holds %1 entries; %2 are needed")
                           .arg(array.size())
                           .arg(EventFile::codeCount));
    // With every shape read, a wrong total also shows per shape: 139 good entries leave one shape
    // at 19.
    if (everyShapeRead) {
        int perShape[EventFile::shapeCount] = {};
        for (const EventCode &code : codes)
            ++perShape[code.shape];
        for (int shape = 0; shape < EventFile::shapeCount; ++shape)
            if (perShape[shape] != EventFile::codesPerShape)
                faults->append(QStringLiteral("codes: shape %1 has %2 codes; each shape needs %3")
                                   .arg(shape)
                                   .arg(perShape[shape])
                                   .arg(EventFile::codesPerShape));
    }
    if (faults->size() == faultsBefore)
        *out = codes;
}

QStringList readEvent(const QByteArray &json, EventFile *out)
{
    QStringList faults;
    // Repeated keys are checked on the raw bytes before parsing, because the parsed object keeps
    // one value per key and would hide the repeat; if any are found, nothing else is reported.
    for (const QString &path : protocol::repeatedKeys(json))
        faults.append(path + QStringLiteral(": the key appears twice"));
    if (!faults.isEmpty())
        return faults;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return {QStringLiteral("not JSON: %1 at offset %2")
                    .arg(parseError.errorString())
                    .arg(parseError.offset)};
    if (!document.isObject())
        return {QStringLiteral("the top level is not an object")};
    const QJsonObject root = document.object();

    EventFile event;
    readHost(root, &event.serverHost, &faults);
    readHex(root, "key_table", EventFile::tableSize, EventFile::tableSize, &event.keyTable,
            &faults);
    readHex(root, "key_seed_table", EventFile::tableSize, EventFile::tableSize, &event.keySeedTable,
            &faults);
    readHex(root, "inner_secret", EventFile::minSecretSize, EventFile::maxSecretSize,
            &event.innerSecret, &faults);
    // A missing, non-whole, zero or negative line_goal all give the same message.
    if (!protocol::readWholeNumber(root.value(QLatin1String("line_goal")), &event.lineGoal) ||
        event.lineGoal <= 0)
        faults.append(QStringLiteral("line_goal: missing or not a positive whole number"));
    const QJsonValue winText = root.value(QLatin1String("win_text"));
    // The text is taken before the type check; a non-string gives an empty string here, and the
    // fault below is raised either way.
    event.winText = winText.toString();
    if (!winText.isString() || event.winText.isEmpty())
        faults.append(QStringLiteral("win_text: missing, not a string or empty"));
    else if (event.winText.size() > EventFile::maxWinTextLength ||
             event.winText.count(QLatin1Char('\n')) >= EventFile::maxWinTextLines)
        faults.append(QStringLiteral("win_text: longer than %1 characters or %2 lines, which "
                                     "would hide the winner's claim")
                          .arg(EventFile::maxWinTextLength)
                          .arg(EventFile::maxWinTextLines));
    readCodes(root, &event.codes, &faults);
    // `out` is assigned as a whole only when every reader passed, so it stays unchanged on
    // failure.
    if (faults.isEmpty())
        *out = event;
    return faults;
}

} // namespace

QString nameCode(const QString &where, const QString &code)
{
    // An empty code, or one holding a control character such as a newline, is named by position
    // only, so the code cannot split or garble the one-line message.
    if (code.isEmpty() || hasControlCharacter(code))
        return where;
    return QStringLiteral("%1 (\"%2\")").arg(where, code);
}

QStringList codeFaults(const QString &where, const QString &code)
{
    if (code.isEmpty())
        return {where + QStringLiteral(": empty code")};
    QStringList faults;
    // Length is counted in QString units, so a character outside the Basic Multilingual Plane
    // counts as two.
    if (code.size() > EventFile::maxCodeLength)
        faults.append(QStringLiteral("%1: %2 characters; the entry field takes %3")
                          .arg(nameCode(where, code))
                          .arg(code.size())
                          .arg(EventFile::maxCodeLength));
    if (hasControlCharacter(code))
        faults.append(where + QStringLiteral(": holds a control character, which nobody can type"));
    return faults;
}

bool parseEventFile(const QByteArray &json, EventFile *out, QString *error)
{
    const QStringList faults = readEvent(json, out);
    // `error` may be null; then only the message is lost, and the result still tells success.
    if (!faults.isEmpty() && error)
        *error = faults.join(QLatin1Char('\n'));
    return faults.isEmpty();
}

bool loadEventFile(const QString &path, EventFile *out, QString *error)
{
    QFile file(path);
    QStringList faults;
    // A file that cannot be opened gives one fault, which receives the same path prefix as parse
    // faults.
    if (!file.open(QIODevice::ReadOnly))
        faults.append(file.errorString());
    else
        faults = readEvent(file.readAll(), out);
    if (faults.isEmpty())
        return true;
    for (QString &fault : faults)
        fault.prepend(path + QStringLiteral(": "));
    if (error)
        *error = faults.join(QLatin1Char('\n'));
    return false;
}

namespace {

QByteArray quoted(const QString &text)
{
    // Wrapping the text in a one-element array lets QJsonDocument escape it; dropping the first
    // and last bytes, the brackets, leaves the quoted JSON string.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

QByteArray eventFileJson(const EventFile &event)
{
    // toHex writes lowercase digits of even length, which readHex accepts; the host and texts go
    // through quoted so that quotes and control characters are escaped.
    QByteArray json = "{\n  \"server_host\": " + quoted(event.serverHost) +
                      ",\n  \"key_table\": \"" + event.keyTable.toHex() +
                      "\",\n  \"key_seed_table\": \"" + event.keySeedTable.toHex() +
                      "\",\n  \"inner_secret\": \"" + event.innerSecret.toHex() +
                      "\",\n  \"line_goal\": " + QByteArray::number(event.lineGoal) +
                      ",\n  \"win_text\": " + quoted(event.winText) + ",\n  \"codes\": [";
    for (int i = 0; i < event.codes.size(); ++i) {
        // The separator goes before each entry after the first, so the last entry has no trailing
        // comma, which JSON would refuse.
        json += i == 0 ? "\n" : ",\n";
        json += "    {\"code\": " + quoted(event.codes.at(i).code) +
                ", \"shape\": " + QByteArray::number(event.codes.at(i).shape) + '}';
    }
    return json + "\n  ]\n}\n";
}
