#include "gameserver/strictjson.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

namespace {

using Json = nlohmann::json;

// Collects the members of the top-level object as they are read and stops at the first thing
// that does not belong in a flat object, so that nothing nested is ever built.
class FlatObjectReader : public nlohmann::json_sax<Json>
{
public:
    explicit FlatObjectReader(FlatJsonObject *out) : out(out) {}

    QString reason;

    bool null() override { return add(JsonScalar()); }
    bool boolean(bool value) override
    {
        JsonScalar scalar;
        scalar.type = JsonScalar::Type::Bool;
        scalar.boolean = value;
        return add(scalar);
    }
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
        scalar.text = QString::fromStdString(value);
        return add(scalar);
    }
    bool binary(binary_t &) override { return refuse("binary values are not JSON"); }
    bool start_object(std::size_t) override
    {
        if (opened)
            return refuse("members must not be objects");
        opened = true;
        return true;
    }
    bool key(string_t &name) override
    {
        pendingName = QString::fromStdString(name);
        if (out->contains(pendingName))
            return refuse("a member name occurs twice");
        return true;
    }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override
    {
        return refuse(opened ? "members must not be arrays" : "the body is not a JSON object");
    }
    bool end_array() override { return false; }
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
        if (!std::isfinite(value))
            return refuse("a number is out of range");
        JsonScalar scalar;
        scalar.type = JsonScalar::Type::Number;
        scalar.number = value;
        return add(scalar);
    }
    bool add(const JsonScalar &scalar)
    {
        if (!opened)
            return refuse("the body is not a JSON object");
        out->insert(pendingName, scalar);
        return true;
    }

    FlatJsonObject *out;
    QString pendingName;
    bool opened = false;
};

} // namespace

bool parseFlatJsonObject(const QByteArray &json, FlatJsonObject *out, QString *reason)
{
    FlatJsonObject members;
    FlatObjectReader reader(&members);
    const char *begin = json.constData();
    const bool parsed = Json::sax_parse(begin, begin + json.size(), &reader);
    if (!parsed) {
        if (reason) {
            *reason = reader.reason.isEmpty() ? QStringLiteral("the body is not valid JSON")
                                              : reader.reason;
        }
        return false;
    }
    *out = std::move(members);
    return true;
}
