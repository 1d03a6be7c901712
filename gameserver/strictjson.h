#ifndef STRICTJSON_H
#define STRICTJSON_H

#include <QByteArray>
#include <QHash>
#include <QString>

// One member of a flat JSON object: a string, a number, a boolean or null.
struct JsonScalar
{
    enum class Type { Null, Bool, Number, String };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    QString text;
};

using FlatJsonObject = QHash<QString, JsonScalar>;

// Reads an untrusted request body that must be one JSON object whose members are all scalars.
// Anything ambiguous is refused before a value is built from it: a repeated name, a nested
// object or array, invalid UTF-8, a lone UTF-16 surrogate in an escape, a number that does not
// fit a double, text after the object. On refusal returns false with a short reason.
bool parseFlatJsonObject(const QByteArray &json, FlatJsonObject *out, QString *reason);

#endif
