#include "provisioning/eventfile.h"

#include "protocol/protocol.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>
#include <QVector>

namespace {

bool fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}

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
bool readHex(const QJsonObject &root, const char *field, int minBytes, int maxBytes,
             QByteArray *out, QString *error)
{
    const QJsonValue value = root.value(QLatin1String(field));
    if (!value.isString())
        return fail(error, QStringLiteral("%1: missing or not a string").arg(QLatin1String(field)));
    const QString text = value.toString();
    if (!isHex(text) || text.size() % 2 != 0)
        return fail(
            error,
            QStringLiteral("%1: not an even number of hex digits").arg(QLatin1String(field)));
    const int bytes = text.size() / 2;
    if (bytes < minBytes || bytes > maxBytes) {
        const QString wanted = minBytes == maxBytes
                                   ? QString::number(minBytes)
                                   : QStringLiteral("%1 to %2").arg(minBytes).arg(maxBytes);
        return fail(error, QStringLiteral("%1: holds %2 bytes; %3 are needed")
                               .arg(QLatin1String(field))
                               .arg(bytes)
                               .arg(wanted));
    }
    *out = QByteArray::fromHex(text.toLatin1());
    return true;
}

bool hasControlCharacter(const QString &text)
{
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control)
            return true;
    return false;
}

bool readHost(const QJsonObject &root, QString *out, QString *error)
{
    const QJsonValue value = root.value(QLatin1String("server_host"));
    if (value.isUndefined()) {
        *out = QStringLiteral("localhost");
        return true;
    }
    if (!value.isString())
        return fail(error, QStringLiteral("server_host: not a string"));
    const QString host = value.toString();
    // The host is pasted into the client's base URL: a plain DNS name or IPv4 address only.
    static const QRegularExpression name(
        QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$"));
    if (!name.match(host).hasMatch())
        return fail(error, QStringLiteral("server_host: must be a host name of letters, digits, "
                                          "dots and hyphens, not \"%1\"")
                               .arg(host));
    *out = host;
    return true;
}

QString describe(int index, const QString &code)
{
    return QStringLiteral("codes[%1] (\"%2\")").arg(index).arg(code);
}

bool readCodes(const QJsonObject &root, QVector<EventCode> *out, QString *error)
{
    const QJsonValue value = root.value(QLatin1String("codes"));
    if (!value.isArray())
        return fail(error, QStringLiteral("codes: missing or not an array"));
    const QJsonArray array = value.toArray();
    QVector<EventCode> codes;
    QHash<QString, int> firstIndex;
    for (int i = 0; i < array.size(); ++i) {
        if (!array.at(i).isObject())
            return fail(error, QStringLiteral("codes[%1]: not an object").arg(i));
        const QJsonObject entry = array.at(i).toObject();
        const QJsonValue codeValue = entry.value(QLatin1String("code"));
        if (!codeValue.isString())
            return fail(error, QStringLiteral("codes[%1]: code missing or not a string").arg(i));
        EventCode code;
        code.code = codeValue.toString();
        if (code.code.isEmpty())
            return fail(error, QStringLiteral("codes[%1]: empty code").arg(i));
        if (code.code.size() > EventFile::maxCodeLength)
            return fail(error, QStringLiteral("%1: %2 characters; the entry field takes %3")
                                   .arg(describe(i, code.code))
                                   .arg(code.code.size())
                                   .arg(EventFile::maxCodeLength));
        if (hasControlCharacter(code.code))
            return fail(error, QStringLiteral("codes[%1]: holds a control character, which "
                                              "nobody can type")
                                   .arg(i));
        if (!protocol::readWholeNumber(entry.value(QLatin1String("shape")), &code.shape) ||
            code.shape < 0 || code.shape >= EventFile::shapeCount)
            return fail(error, QStringLiteral("%1: shape must be a whole number from 0 to %2")
                                   .arg(describe(i, code.code))
                                   .arg(EventFile::shapeCount - 1));
        const auto previous = firstIndex.constFind(code.code);
        if (previous != firstIndex.constEnd())
            return fail(error, QStringLiteral("%1: repeats codes[%2]")
                                   .arg(describe(i, code.code))
                                   .arg(previous.value()));
        firstIndex.insert(code.code, i);
        codes.append(code);
    }
    if (codes.size() != EventFile::codeCount)
        return fail(error, QStringLiteral("codes: holds %1 entries; %2 are needed")
                               .arg(codes.size())
                               .arg(EventFile::codeCount));
    int perShape[EventFile::shapeCount] = {};
    for (const EventCode &code : codes)
        ++perShape[code.shape];
    for (int shape = 0; shape < EventFile::shapeCount; ++shape) {
        if (perShape[shape] != EventFile::codesPerShape)
            return fail(error, QStringLiteral("codes: shape %1 has %2 codes; each shape needs %3")
                                   .arg(shape)
                                   .arg(perShape[shape])
                                   .arg(EventFile::codesPerShape));
    }
    *out = codes;
    return true;
}

// One open object or array while scanning the text for repeated keys.
struct Container
{
    bool isObject;
    // How the enclosing container names this one (".key" or "[n]"); empty at the top.
    QString step;
    QSet<QString> keys;
    QString lastKey;
    int index = 0;
    bool expectKey = true;
};

// How a container names its current member: ".key" in an object, "[n]" in an array.
QString currentStep(const Container &container)
{
    return container.isObject ? '.' + container.lastKey
                              : QStringLiteral("[%1]").arg(container.index);
}

// The path of the innermost open container's current member, as error messages name it.
QString memberPath(const QVector<Container> &open)
{
    QString path;
    for (const Container &container : open)
        path += container.step;
    path += currentStep(open.last());
    return path.startsWith('.') ? path.mid(1) : path;
}

// Qt keeps the last of repeated keys without a word, while another reader may take the first;
// the file is refused instead. This runs before Qt's parser, which leaks the value a repeated
// key replaces, so it takes any bytes and leaves malformed text for the parser to name.
bool findRepeatedKey(const QByteArray &json, QString *where)
{
    QVector<Container> open;
    for (int i = 0; i < json.size(); ++i) {
        const char c = json.at(i);
        if (c == '{' || c == '[') {
            open.append({c == '{', open.isEmpty() ? QString() : currentStep(open.last()), {}, {}});
        } else if ((c == '}' || c == ']') && !open.isEmpty()) {
            open.removeLast();
        } else if (c == ',' && !open.isEmpty()) {
            Container &top = open.last();
            top.expectKey = top.isObject;
            ++top.index;
        } else if (c == '"') {
            int end = i + 1;
            while (end < json.size() && json.at(end) != '"')
                end += json.at(end) == '\\' ? 2 : 1;
            if (end >= json.size())
                return false;
            if (!open.isEmpty() && open.last().isObject && open.last().expectKey) {
                Container &top = open.last();
                top.expectKey = false;
                // Decoded, so that an escaped spelling of a key is the same key.
                const QJsonArray key =
                    QJsonDocument::fromJson('[' + json.mid(i, end - i + 1) + ']').array();
                if (key.size() == 1 && key.at(0).isString()) {
                    top.lastKey = key.at(0).toString();
                    if (top.keys.contains(top.lastKey)) {
                        *where = memberPath(open);
                        return true;
                    }
                    top.keys.insert(top.lastKey);
                }
            }
            i = end;
        }
    }
    return false;
}

} // namespace

bool parseEventFile(const QByteArray &json, EventFile *out, QString *error)
{
    QString repeated;
    if (findRepeatedKey(json, &repeated))
        return fail(error, QStringLiteral("%1: the key appears twice").arg(repeated));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(error, QStringLiteral("not JSON: %1 at offset %2")
                               .arg(parseError.errorString())
                               .arg(parseError.offset));
    if (!document.isObject())
        return fail(error, QStringLiteral("the top level is not an object"));
    const QJsonObject root = document.object();

    EventFile event;
    if (!readHost(root, &event.serverHost, error))
        return false;
    if (!readHex(root, "key_table", EventFile::tableSize, EventFile::tableSize, &event.keyTable,
                 error) ||
        !readHex(root, "key_seed_table", EventFile::tableSize, EventFile::tableSize,
                 &event.keySeedTable, error) ||
        !readHex(root, "inner_secret", EventFile::minSecretSize, EventFile::maxSecretSize,
                 &event.innerSecret, error))
        return false;
    if (!protocol::readWholeNumber(root.value(QLatin1String("line_goal")), &event.lineGoal) ||
        event.lineGoal <= 0)
        return fail(error, QStringLiteral("line_goal: missing or not a positive whole number"));
    const QJsonValue winText = root.value(QLatin1String("win_text"));
    if (!winText.isString() || winText.toString().isEmpty())
        return fail(error, QStringLiteral("win_text: missing, not a string or empty"));
    event.winText = winText.toString();
    if (event.winText.size() > EventFile::maxWinTextLength ||
        event.winText.count(QLatin1Char('\n')) >= EventFile::maxWinTextLines)
        return fail(error, QStringLiteral("win_text: longer than %1 characters or %2 lines, which "
                                          "would hide the winner's claim")
                               .arg(EventFile::maxWinTextLength)
                               .arg(EventFile::maxWinTextLines));
    if (!readCodes(root, &event.codes, error))
        return false;
    *out = event;
    return true;
}

bool loadEventFile(const QString &path, EventFile *out, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("%1: %2").arg(path, file.errorString()));
    QString message;
    if (parseEventFile(file.readAll(), out, &message))
        return true;
    return fail(error, QStringLiteral("%1: %2").arg(path, message));
}
