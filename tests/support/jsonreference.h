/*
 * Wraps nlohmann::json in the same result shapes as the server's reader so tests can compare the
 * two. FlatObjectReader is a SAX handler: `sax_parse` calls it event by event, and it stores each
 * scalar under the last key seen. Any handler that returns false stops the parse, and the first
 * refusal's reason is kept. `parseFlatJsonObject` fills its output only when the whole parse
 * succeeds. The array helpers use the DOM parser with exceptions turned off and check the shape by
 * hand.
 */
#ifndef JSONREFERENCE_H
#define JSONREFERENCE_H

#include "gameserver/strictjson.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

// What a well-tried strict JSON parser (nlohmann's) makes of the texts the server reads, to
// check the server's own reader (strictjson.h) against: the same decisions, the same reasons,
// the same values.
namespace jsonreference {

using Json = nlohmann::json;

// Collects the members of the top-level object as they are read and stops at the first thing
// that does not belong in a flat object.
class FlatObjectReader : public nlohmann::json_sax<Json>
{
public:
    explicit FlatObjectReader(FlatJsonObject *out) : out(out) {}

    // Set by the first refusal only; later refusals leave it unchanged.
    QString reason;

    bool null() override { return add(JsonScalar()); }
    bool boolean(bool value) override
    {
        JsonScalar scalar;
        scalar.type = JsonScalar::Type::Bool;
        scalar.boolean = value;
        return add(scalar);
    }
    // Every number is stored as a double, so integers beyond 2^53 lose precision here.
    bool number_integer(number_integer_t value) override
    {
        return addNumber(static_cast<double>(value));
    }
    bool number_unsigned(number_unsigned_t value) override
    {
        return addNumber(static_cast<double>(value));
    }
    bool number_float(number_float_t value, const string_t &) override { return addNumber(value); }
    bool string(string_t &value) override
    {
        JsonScalar scalar;
        scalar.type = JsonScalar::Type::String;
        scalar.text = QByteArray::fromStdString(value);
        return add(scalar);
    }
    bool binary(binary_t &) override { return refuse("binary values are not JSON"); }
    // The first object is the body itself; any later `start_object` can only be a nested member.
    bool start_object(std::size_t) override
    {
        if (opened)
            return refuse("members must not be objects");
        opened = true;
        return true;
    }
    // Checking the stored members finds duplicates because, in a flat object, every key is
    // followed by its scalar before the next key arrives.
    bool key(string_t &name) override
    {
        pendingName = QByteArray::fromStdString(name);
        if (out->contains(pendingName))
            return refuse("a member name occurs twice");
        return true;
    }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override
    {
        // An array before the body's object means the whole body is an array; after it, the array
        // is a member's value.
        return refuse(opened ? "members must not be arrays" : "the body is not a JSON object");
    }
    // Not reached in practice, since `start_array` always refuses first.
    bool end_array() override { return false; }
    // All syntax errors share one reason, and `refuse` keeps any reason set earlier.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        return refuse("the body is not valid JSON");
    }

private:
    bool refuse(const char *why)
    {
        if (reason.isEmpty())
            reason = QString::fromLatin1(why);
        return false;
    }
    bool addNumber(double value)
    {
        // A value that did not fit a finite double is refused instead of stored.
        if (!std::isfinite(value))
            return refuse("a number is out of range");
        JsonScalar scalar;
        scalar.type = JsonScalar::Type::Number;
        scalar.number = value;
        return add(scalar);
    }
    bool add(const JsonScalar &scalar)
    {
        // A scalar before any object means the body is a bare value, such as 5 or "x".
        if (!opened)
            return refuse("the body is not a JSON object");
        out->insert(pendingName, scalar);
        return true;
    }

    FlatJsonObject *out;
    QByteArray pendingName;
    bool opened = false;
};

// Parses into a local map so that `out` is left untouched on failure.
inline bool parseFlatJsonObject(const QByteArray &json, FlatJsonObject *out, QString *reason)
{
    FlatJsonObject members;
    FlatObjectReader reader(&members);
    const char *begin = json.constData();
    if (!Json::sax_parse(begin, begin + json.size(), &reader)) {
        *reason =
            reader.reason.isEmpty() ? QStringLiteral("the body is not valid JSON") : reader.reason;
        return false;
    }
    *out = std::move(members);
    return true;
}

inline Json parse(const QByteArray &text)
{
    // With exceptions off, malformed text gives a discarded value instead of throwing, and that
    // value is neither an array nor anything else, so callers see a shape mismatch.
    return Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
}

// Requires exactly `rows` arrays of exactly `columns` booleans, and writes the counts only on
// success. For example, [[true,false],[true,true]] with rows 2 and columns 2 gives trueCount 3 and
// firstRowTrueCount 1.
inline bool parseBooleanRows(const QByteArray &json, int rows, int columns, int *trueCount,
                             int *firstRowTrueCount)
{
    const Json doc = parse(json);
    if (!doc.is_array() || doc.size() != static_cast<size_t>(rows))
        return false;
    int count = 0;
    int firstRow = 0;
    for (size_t row = 0; row < doc.size(); ++row) {
        const Json &cells = doc[row];
        if (!cells.is_array() || cells.size() != static_cast<size_t>(columns))
            return false;
        for (const Json &cell : cells) {
            if (!cell.is_boolean())
                return false;
            const int square = cell.get<bool>() ? 1 : 0;
            count += square;
            firstRow += row == 0 ? square : 0;
        }
    }
    *trueCount = count;
    *firstRowTrueCount = firstRow;
    return true;
}

// Appends without clearing `strings`, so on a non-string entry it returns false with the earlier
// entries already added.
inline bool parseStringArray(const QByteArray &json, QList<QByteArray> *strings)
{
    const Json doc = parse(json);
    if (!doc.is_array())
        return false;
    for (const Json &entry : doc) {
        if (!entry.is_string())
            return false;
        strings->append(QByteArray::fromStdString(entry.get_ref<const std::string &>()));
    }
    return true;
}

} // namespace jsonreference

#endif
