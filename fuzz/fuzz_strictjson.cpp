// The server's JSON reader against the reference parser on any text: request bodies as flat
// objects, and the reports' decrypted texts as rows of booleans and arrays of strings. Both must
// decide alike, for the same reason and with the same values; the one difference is that the
// reference ends the text at a NUL byte outside a string, where the server refuses the text.
#include "gameserver/strictjson.h"
#include "tests/support/jsonreference.h"

#include <cmath>
#include <cstdlib>

namespace {

void expect(bool condition)
{
    if (!condition)
        std::abort();
}

bool sameScalar(const JsonScalar &a, const JsonScalar &b)
{
    return a.type == b.type && a.boolean == b.boolean && a.text == b.text && a.number == b.number &&
           std::signbit(a.number) == std::signbit(b.number);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const bool endsAtNul = text.contains('\0');

    FlatJsonObject ours;
    FlatJsonObject theirs;
    QString ourReason;
    QString theirReason;
    const bool ourVerdict = parseFlatJsonObject(text, &ours, &ourReason);
    const bool theirVerdict = jsonreference::parseFlatJsonObject(text, &theirs, &theirReason);
    if (theirVerdict && endsAtNul) {
        expect(!ourVerdict && ourReason == QLatin1String("the body is not valid JSON"));
    } else {
        expect(ourVerdict == theirVerdict && ourReason == theirReason);
        expect(ours.size() == theirs.size());
        for (auto it = theirs.cbegin(); it != theirs.cend(); ++it)
            expect(ours.contains(it.key()) && sameScalar(ours.value(it.key()), it.value()));
    }

    int ourCounts[2] = {0, 0};
    int theirCounts[2] = {0, 0};
    const bool ourRows = parseBooleanRows(text, 22, 10, &ourCounts[0], &ourCounts[1]);
    const bool theirRows =
        jsonreference::parseBooleanRows(text, 22, 10, &theirCounts[0], &theirCounts[1]);
    expect(ourRows == (theirRows && !endsAtNul));
    expect(!ourRows || (ourCounts[0] == theirCounts[0] && ourCounts[1] == theirCounts[1]));

    QList<QByteArray> ourStrings;
    QList<QByteArray> theirStrings;
    const bool ourArray = parseStringArray(text, &ourStrings);
    const bool theirArray = jsonreference::parseStringArray(text, &theirStrings);
    expect(ourArray == (theirArray && !endsAtNul));
    expect(!ourArray || ourStrings == theirStrings);
    return 0;
}
