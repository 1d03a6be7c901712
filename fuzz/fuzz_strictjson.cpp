// The server's JSON reader against the reference parser on any text: request bodies as flat
// objects, and the reports' decrypted texts as rows of booleans and arrays of strings. Both must
// decide alike, for the same reason and with the same values; the one difference is that the
// reference ends the text at a NUL byte outside a string, where the server refuses the text.
#include "tests/support/strictjsoncomparison.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), static_cast<int>(size));
    if (!strictjsoncomparison::flatDifference(text).isEmpty() ||
        !strictjsoncomparison::rowsDifference(text).isEmpty() ||
        !strictjsoncomparison::stringsDifference(text).isEmpty())
        std::abort();
    return 0;
}
