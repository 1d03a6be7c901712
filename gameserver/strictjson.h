#ifndef STRICTJSON_H
#define STRICTJSON_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// One member of a flat JSON object: a string, a number, a boolean or null.
struct JsonScalar
{
    enum class Type { Null, Bool, Number, String };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    // A string's value in UTF-8, escapes resolved.
    QByteArray text;
};

// Members by name (UTF-8, escapes resolved).
using FlatJsonObject = QHash<QByteArray, JsonScalar>;

// Reads an untrusted request body that must be one JSON object whose members are all scalars.
// Anything ambiguous is refused before a value is built from it: a repeated name, a nested
// object or array, invalid UTF-8, a lone UTF-16 surrogate in an escape, a number that does not
// fit a double, text after the object. On refusal returns false with a short reason.
bool parseFlatJsonObject(const QByteArray &json, FlatJsonObject *out, QString *reason);

// Reads JSON text (RFC 8259, UTF-8) that must be an array of `rows` arrays of `columns`
// booleans; counts the true ones, and those of the first row apart. False for anything else.
bool parseBooleanRows(const QByteArray &json, int rows, int columns, int *trueCount,
                      int *firstRowTrueCount);
// Reads JSON text that must be an array of strings, each appended in UTF-8; false for anything
// else.
bool parseStringArray(const QByteArray &json, QList<QByteArray> *strings);

#endif
