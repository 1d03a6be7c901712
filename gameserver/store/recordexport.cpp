#include "gameserver/store/recordexport.h"

#include "gameserver/store/sqlstatement.h"
#include "gameserver/store/storedialect.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

namespace recordexport {

namespace {

// Big enough to keep the sink's calls few, small enough to keep memory flat.
constexpr int chunkSize = 64 * 1024;

struct Table
{
    const char *name;
    const char *query;
};

const Table tables[] = {
    {"attempts", "SELECT id, received_at, code, known FROM attempts ORDER BY id"},
    {"reports",
     "SELECT id, received_at, game_id, key_index, signature, removed_lines, answer_count,"
     " squares, won, claim, answers, board FROM reports ORDER BY id"},
    {"winners", "SELECT c.code AS claim, c.game_id, c.claimed_at, r.removed_lines, r.answer_count"
                " FROM claims c LEFT JOIN reports r"
                " ON r.id = (SELECT MIN(id) FROM reports WHERE claim = c.code) ORDER BY c.id"},
    {"refusals",
     "SELECT id, received_at, reason, game_id, key_index, signature FROM refusals ORDER BY id"},
};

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
    return !text.isEmpty() && QByteArray("=+-@\t\r").contains(text.at(0));
}

QByteArray csvField(const QVariant &value)
{
    if (value.isNull())
        return QByteArray();
    QByteArray text = value.toString().toUtf8();
    if (looksLikeFormula(text))
        text.prepend('\'');
    if (text.contains(',') || text.contains('"') || text.contains('\n') || text.contains('\r')) {
        text.replace("\"", "\"\"");
        text = '"' + text + '"';
    }
    return text;
}

QJsonValue jsonValue(const QVariant &value)
{
    if (value.isNull())
        return QJsonValue(QJsonValue::Null);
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
        return buffer.size() < chunkSize || flush();
    }
    bool flush()
    {
        const bool taken = buffer.isEmpty() || sink(buffer);
        buffer.clear();
        return taken;
    }

private:
    const Sink &sink;
    QByteArray buffer;
};

bool writeTable(QSqlDatabase &db, const Table &table, Format format, Output &out, QString *error)
{
    QSqlQuery query(db);
    const QString failure = runStatement(query, QString::fromLatin1(table.query));
    if (!failure.isEmpty()) {
        *error = QStringLiteral("cannot read %1: %2").arg(QLatin1String(table.name), failure);
        return false;
    }
    const QSqlRecord columns = query.record();
    if (format == Format::Csv) {
        QByteArray header;
        for (int i = 0; i < columns.count(); ++i)
            header += (i ? "," : "") + columns.fieldName(i).toUtf8();
        if (!out.append(header + "\r\n")) {
            *error = QStringLiteral("the output was closed");
            return false;
        }
    }
    bool first = true;
    while (query.next()) {
        QByteArray line;
        if (format == Format::Csv) {
            for (int i = 0; i < columns.count(); ++i)
                line += (i ? "," : "") + csvField(query.value(i));
            line += "\r\n";
        } else {
            QJsonObject row;
            for (int i = 0; i < columns.count(); ++i)
                row.insert(columns.fieldName(i), jsonValue(query.value(i)));
            line = (first ? "\n" : ",\n") + QJsonDocument(row).toJson(QJsonDocument::Compact);
        }
        first = false;
        if (!out.append(line)) {
            *error = QStringLiteral("the output was closed");
            return false;
        }
    }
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

bool write(QSqlDatabase &db, Format format, const QStringList &names, const Sink &sink,
           QString *error)
{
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
    bool ok = true;
    for (int i = 0; ok && i < names.size(); ++i) {
        if (format == Format::Json) {
            // The names are checked against the table list above, so need no escaping.
            ok = out.append((i ? "],\n\"" : "{\"") + names[i].toLatin1() + "\":[");
        }
        ok = ok && writeTable(db, *findTable(names[i]), format, out, error);
    }
    if (ok && format == Format::Json)
        ok = out.append("]}\n");
    db.rollback();
    if (ok && !out.flush()) {
        *error = QStringLiteral("the output was closed");
        ok = false;
    }
    if (!ok && error->isEmpty())
        *error = QStringLiteral("the output was closed");
    return ok;
}

} // namespace recordexport
