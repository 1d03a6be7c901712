/*
 * Writes chosen tables of the records as CSV or JSON to a caller's sink, a chunk at a time. write
 * checks the table names, opens one read snapshot and calls writeTable for each table. writeTable
 * builds a SELECT from a fixed column list and turns each row into a CSV line or a JSON object.
 * Each row goes through Output, a buffer that hands on about 64 KiB at a time. A sink that refuses
 * data stops the export with an error.
 */
#include "gameserver/store/recordexport.h"

#include "gameserver/store/sqlstatement.h"
#include "gameserver/store/storedialect.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <vector>

namespace recordexport {

namespace {

// Big enough to keep the sink's calls few, small enough to keep memory flat.
constexpr int chunkSize = 64 * 1024;

// A column of an export. Texts are the game's own JSON texts (board and answers), written as
// compact JSON and left out on request.
struct Column
{
    // name is the CSV header and the JSON key; expression is the SQL selected for it.
    const char *name;
    const char *expression;
    // True for the game's JSON texts, which options.texts can leave out.
    bool text;
};

struct Table
{
    const char *name;
    std::vector<Column> columns;
    // The rest of the query after the column list, order included.
    const char *from;
};

// The winners' join takes, for each claim, the report with the lowest id carrying that claim; the
// LEFT JOIN keeps a claim with no such report, whose report columns come out null.
const Table tables[] = {
    {"attempts",
     {{"id", "id", false},
      {"received_at", "received_at", false},
      {"code", "code", false},
      {"known", "known", false}},
     "FROM attempts ORDER BY id"},
    {"reports",
     {{"id", "id", false},
      {"received_at", "received_at", false},
      {"game_id", "game_id", false},
      {"key_index", "key_index", false},
      {"signature", "signature", false},
      {"removed_lines", "removed_lines", false},
      {"answer_count", "answer_count", false},
      {"squares", "squares", false},
      {"won", "won", false},
      {"claim", "claim", false},
      {"answers", "answers", true},
      {"board", "board", true}},
     "FROM reports ORDER BY id"},
    {"winners",
     {{"claim", "c.code", false},
      {"game_id", "c.game_id", false},
      {"claimed_at", "c.claimed_at", false},
      {"removed_lines", "r.removed_lines", false},
      {"answer_count", "r.answer_count", false}},
     "FROM claims c LEFT JOIN reports r"
     " ON r.id = (SELECT MIN(id) FROM reports WHERE claim = c.code) ORDER BY c.id"},
    {"refusals",
     {{"id", "id", false},
      {"received_at", "received_at", false},
      {"reason", "reason", false},
      {"game_id", "game_id", false},
      {"key_index", "key_index", false},
      {"signature", "signature", false},
      {"replay_of", "replay_of", false}},
     "FROM refusals ORDER BY id"},
};

// A linear search over the table list; nullptr for an unknown name.
const Table *findTable(const QString &name)
{
    for (const Table &table : tables)
        if (name == QLatin1String(table.name))
            return &table;
    return nullptr;
}

// A spreadsheet takes a cell that begins with one of these as a formula, and players choose
// their answers: such a cell gets a leading apostrophe, which shows it as the text it is.
bool looksLikeFormula(const QByteArray &text)
{
    // "=1+1" becomes "'=1+1"; an empty text stays empty.
    return !text.isEmpty() && QByteArray("=+-@\t\r").contains(text.at(0));
}

QByteArray csvField(const QVariant &value)
{
    // A null cell becomes an empty field, the same as an empty text.
    if (value.isNull())
        return QByteArray();
    QByteArray text = value.toString().toUtf8();
    if (looksLikeFormula(text))
        text.prepend('\'');
    // A field is quoted only when needed, with inner quotes doubled: a,"b" becomes "a,""b""". The
    // apostrophe is added first, so it lands inside the quotes.
    if (text.contains(',') || text.contains('"') || text.contains('\n') || text.contains('\r')) {
        text.replace("\"", "\"\"");
        text = '"' + text + '"';
    }
    return text;
}

// The game's texts are indented JSON; parsed, so that CSV holds them on one line and JSON as
// values. A text that is no JSON stays as it was.
QJsonDocument gameText(const QVariant &value)
{
    // Returns a null document when the text is not JSON, which the callers test.
    return QJsonDocument::fromJson(value.toString().toUtf8());
}

QJsonValue jsonValue(const QVariant &value)
{
    if (value.isNull())
        return QJsonValue(QJsonValue::Null);
    // Integer types become JSON numbers; everything else, times and text included, becomes a
    // string.
    switch (static_cast<QMetaType::Type>(value.type())) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return QJsonValue(value.toLongLong());
    case QMetaType::Double:
        return QJsonValue(value.toDouble());
    default:
        return QJsonValue(value.toString());
    }
}

// Buffers output and hands it on in chunks.
class Output
{
public:
    explicit Output(const Sink &sink) : sink(sink) {}

    bool append(const QByteArray &text)
    {
        buffer += text;
        // Once the buffer reaches chunkSize it is flushed; false means the sink refused the data.
        return buffer.size() < chunkSize || flush();
    }
    bool flush()
    {
        // An empty buffer never reaches the sink; the buffer is cleared even when the sink refuses
        // it.
        const bool taken = buffer.isEmpty() || sink(buffer);
        buffer.clear();
        return taken;
    }

private:
    // Held by reference, so the sink must outlive the Output, as it does in write.
    const Sink &sink;
    QByteArray buffer;
};

bool writeTable(QSqlDatabase &db, const Table &table, Format format, const Options &options,
                Output &out, QString *error)
{
    // columns and expressions stay parallel, so query.value(i) belongs to columns[i] even after
    // text columns are skipped.
    QList<Column> columns;
    QStringList expressions;
    for (const Column &column : table.columns) {
        if (column.text && !options.texts)
            continue;
        columns << column;
        expressions << QLatin1String(column.expression);
    }
    QSqlQuery query(db);
    // The statement is built only from the fixed table list, never from caller text.
    const QString failure = runStatement(
        query, QStringLiteral("SELECT %1 %2")
                   .arg(expressions.join(QLatin1String(", ")), QLatin1String(table.from)));
    if (!failure.isEmpty()) {
        *error = QStringLiteral("cannot read %1: %2").arg(QLatin1String(table.name), failure);
        return false;
    }
    if (format == Format::Csv) {
        QByteArray header;
        for (int i = 0; i < columns.size(); ++i)
            header += (i ? "," : "") + QByteArray(columns[i].name);
        if (!out.append(header + "\r\n")) {
            *error = QStringLiteral("the output was closed");
            return false;
        }
    }
    bool first = true;
    while (query.next()) {
        QByteArray line;
        if (format == Format::Csv) {
            for (int i = 0; i < columns.size(); ++i) {
                QVariant value = query.value(i);
                // A text that parses is written on one line; one that does not goes out as stored.
                if (columns[i].text) {
                    const QJsonDocument parsed = gameText(value);
                    if (!parsed.isNull())
                        value = QString::fromUtf8(parsed.toJson(QJsonDocument::Compact));
                }
                line += (i ? "," : "") + csvField(value);
            }
            line += "\r\n";
        } else {
            QJsonObject row;
            for (int i = 0; i < columns.size(); ++i) {
                const QVariant value = query.value(i);
                // Only a text that parses as a JSON array becomes a value; any other text, an
                // object included, is written as a string.
                const QJsonDocument parsed = columns[i].text ? gameText(value) : QJsonDocument();
                row.insert(QLatin1String(columns[i].name),
                           parsed.isArray() ? QJsonValue(parsed.array()) : jsonValue(value));
            }
            // The first row follows the opening bracket on a new line; each later row is preceded
            // by a comma.
            line = (first ? "\n" : ",\n") + QJsonDocument(row).toJson(QJsonDocument::Compact);
        }
        first = false;
        if (!out.append(line)) {
            *error = QStringLiteral("the output was closed");
            return false;
        }
    }
    // A read that fails partway ends next() and is reported here, rather than passing as a short
    // table.
    if (query.lastError().isValid()) {
        *error = QStringLiteral("cannot read %1: %2")
                     .arg(QLatin1String(table.name), query.lastError().text());
        return false;
    }
    return true;
}

} // namespace

QStringList tableNames()
{
    QStringList names;
    for (const Table &table : tables)
        names << QLatin1String(table.name);
    return names;
}

bool write(QSqlDatabase &db, Format format, const QStringList &names, const Options &options,
           const Sink &sink, QString *error)
{
    // CSV takes exactly one table; JSON takes one or more.
    if (names.isEmpty() || (format == Format::Csv && names.size() != 1)) {
        *error = QStringLiteral("CSV holds exactly one table: %1")
                     .arg(tableNames().join(QStringLiteral(", ")));
        return false;
    }
    for (const QString &name : names) {
        if (!findTable(name)) {
            *error = QStringLiteral("no table %1; there are %2")
                         .arg(name, tableNames().join(QStringLiteral(", ")));
            return false;
        }
    }
    // One read transaction, so that the tables agree with each other.
    if (!StoreDialect::of(db).beginSnapshot(db)) {
        *error = db.lastError().text();
        return false;
    }
    Output out(sink);
    // Spreadsheets take a file without it for their own legacy encoding.
    bool ok = format != Format::Csv || !options.byteOrderMark || out.append("\xEF\xBB\xBF");
    for (int i = 0; ok && i < names.size(); ++i) {
        if (format == Format::Json) {
            // The names are checked against the table list above, so need no escaping.
            ok = out.append((i ? "],\n\"" : "{\"") + names[i].toLatin1() + "\":[");
        }
        ok = ok && writeTable(db, *findTable(names[i]), format, options, out, error);
    }
    if (ok && format == Format::Json)
        ok = out.append("]}\n");
    // Ends the read transaction on every path after it began, before the final flush.
    db.rollback();
    if (ok && !out.flush()) {
        *error = QStringLiteral("the output was closed");
        ok = false;
    }
    // A refusal seen only by append leaves error empty, so it is reported as a closed output.
    if (!ok && error->isEmpty())
        *error = QStringLiteral("the output was closed");
    return ok;
}

} // namespace recordexport
