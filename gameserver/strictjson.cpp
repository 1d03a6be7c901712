#include "gameserver/strictjson.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <stdlib.h>
#include <string>

namespace {

// A cursor over JSON text (RFC 8259) that reads one token at a time and refuses anything the
// grammar does not allow, with no tree built: request bodies and the reports' decrypted texts
// come from strangers and are read on every request.
class Lexer
{
public:
    explicit Lexer(const QByteArray &text)
        : at(reinterpret_cast<const unsigned char *>(text.constData())), end(at + text.size())
    {
        // A UTF-8 byte order mark may open the text, and nothing else starting with its byte.
        if (end - at >= 3 && at[0] == 0xef && at[1] == 0xbb && at[2] == 0xbf)
            at += 3;
    }

    void skipSpace()
    {
        while (at < end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r'))
            ++at;
    }
    // The next byte, 0 at the end (a NUL byte is never valid where it is asked for).
    unsigned char peek() const { return at < end ? *at : 0; }
    bool atEnd() const { return at == end; }
    void skip() { ++at; }
    // Skips `c` and the space after it; false when the next byte is not `c`.
    bool take(unsigned char c)
    {
        if (peek() != c)
            return false;
        ++at;
        skipSpace();
        return true;
    }

    // At a quotation mark: the string's value in UTF-8.
    bool string(QByteArray *out)
    {
        ++at;
        const unsigned char *run = at;
        out->clear();
        for (;;) {
            skipPlainBytes();
            if (at == end)
                return false;
            const unsigned char c = *at;
            if (c == '"') {
                out->append(reinterpret_cast<const char *>(run), static_cast<int>(at - run));
                ++at;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                out->append(reinterpret_cast<const char *>(run), static_cast<int>(at - run));
                ++at;
                if (!escape(out))
                    return false;
                run = at;
                continue;
            }
            if (c < 0x80) {
                ++at;
                continue;
            }
            if (!utf8Sequence())
                return false;
        }
    }

    // At a minus sign or digit: the number, as a double. Integers are read as integers first,
    // so that -0 is 0 and a large one rounds once; false for a number that is malformed or
    // does not fit a double.
    bool number(double *out)
    {
        const unsigned char *start = at;
        if (peek() == '-')
            ++at;
        if (peek() == '0')
            ++at;
        else if (isDigit(peek()))
            while (isDigit(peek()))
                ++at;
        else
            return false;
        bool whole = true;
        if (peek() == '.') {
            whole = false;
            ++at;
            if (!isDigit(peek()))
                return false;
            while (isDigit(peek()))
                ++at;
        }
        if (peek() == 'e' || peek() == 'E') {
            whole = false;
            ++at;
            if (peek() == '+' || peek() == '-')
                ++at;
            if (!isDigit(peek()))
                return false;
            while (isDigit(peek()))
                ++at;
        }
        const std::string text(reinterpret_cast<const char *>(start),
                               static_cast<size_t>(at - start));
        if (whole) {
            errno = 0;
            char *stop = nullptr;
            if (text[0] == '-') {
                const long long value = std::strtoll(text.c_str(), &stop, 10);
                if (errno == 0 && *stop == '\0') {
                    *out = static_cast<double>(value);
                    return true;
                }
            } else {
                const unsigned long long value = std::strtoull(text.c_str(), &stop, 10);
                if (errno == 0 && *stop == '\0') {
                    *out = static_cast<double>(value);
                    return true;
                }
            }
        }
        // Qt sets the process's locale from the environment, whose decimal point may not be '.'.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        *out = strtod_l(text.c_str(), nullptr, cLocale);
        return std::isfinite(*out);
    }

    // At the first letter of a literal: which one it is, exactly spelt.
    enum class Literal { None, True, False, Null };
    Literal literal()
    {
        static const struct
        {
            const char *word;
            Literal literal;
        } words[] = {{"true", Literal::True}, {"false", Literal::False}, {"null", Literal::Null}};
        for (const auto &entry : words) {
            const size_t length = std::char_traits<char>::length(entry.word);
            if (static_cast<size_t>(end - at) >= length &&
                std::char_traits<char>::compare(reinterpret_cast<const char *>(at), entry.word,
                                                length) == 0) {
                at += length;
                return entry.literal;
            }
        }
        return Literal::None;
    }

    static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
    static bool startsNumber(unsigned char c) { return c == '-' || isDigit(c); }

private:
    // Skips the bytes of a string that stand for themselves, printable ASCII other than the
    // quotation mark and the backslash, eight at a time: the ciphertexts are long runs of them.
    void skipPlainBytes()
    {
        constexpr uint64_t ones = 0x0101010101010101u;
        constexpr uint64_t highs = 0x8080808080808080u;
        while (end - at >= 8) {
            uint64_t word = 0;
            std::memcpy(&word, at, sizeof word);
            const uint64_t quote = word ^ (ones * '"');
            const uint64_t backslash = word ^ (ones * '\\');
            // A high bit for any byte that is zero (after the XOR), below 0x20, or not ASCII.
            const uint64_t special = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                     ((word - ones * 0x20) & ~word) | word;
            if (special & highs)
                return;
            at += 8;
        }
    }

    // After a backslash.
    bool escape(QByteArray *out)
    {
        if (at == end)
            return false;
        const unsigned char c = *at++;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out->append(static_cast<char>(c));
            return true;
        case 'b':
            out->append('\b');
            return true;
        case 'f':
            out->append('\f');
            return true;
        case 'n':
            out->append('\n');
            return true;
        case 'r':
            out->append('\r');
            return true;
        case 't':
            out->append('\t');
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        unsigned code = 0;
        if (!hex4(&code))
            return false;
        if (code >= 0xdc00 && code <= 0xdfff)
            return false;
        if (code >= 0xd800 && code <= 0xdbff) {
            // A high surrogate counts only with the low one right after it.
            unsigned low = 0;
            if (end - at < 2 || at[0] != '\\' || at[1] != 'u')
                return false;
            at += 2;
            if (!hex4(&low) || low < 0xdc00 || low > 0xdfff)
                return false;
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        appendUtf8(code, out);
        return true;
    }

    bool hex4(unsigned *code)
    {
        if (end - at < 4)
            return false;
        for (int i = 0; i < 4; ++i) {
            const unsigned char c = *at++;
            unsigned digit = 0;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return false;
            *code = *code * 16 + digit;
        }
        return true;
    }

    static void appendUtf8(unsigned code, QByteArray *out)
    {
        if (code < 0x80) {
            out->append(static_cast<char>(code));
        } else if (code < 0x800) {
            out->append(static_cast<char>(0xc0 | (code >> 6)));
            out->append(static_cast<char>(0x80 | (code & 0x3f)));
        } else if (code < 0x10000) {
            out->append(static_cast<char>(0xe0 | (code >> 12)));
            out->append(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out->append(static_cast<char>(0x80 | (code & 0x3f)));
        } else {
            out->append(static_cast<char>(0xf0 | (code >> 18)));
            out->append(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
            out->append(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out->append(static_cast<char>(0x80 | (code & 0x3f)));
        }
    }

    // One multi-byte UTF-8 sequence (RFC 3629): no overlong form, no surrogate, nothing past
    // U+10FFFF.
    bool utf8Sequence()
    {
        const unsigned char lead = *at;
        int length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            if (lead == 0xe0)
                low = 0xa0;
            else if (lead == 0xed)
                high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            if (lead == 0xf0)
                low = 0x90;
            else if (lead == 0xf4)
                high = 0x8f;
        } else {
            return false;
        }
        if (end - at < length)
            return false;
        if (at[1] < low || at[1] > high)
            return false;
        for (int i = 2; i < length; ++i)
            if (at[i] < 0x80 || at[i] > 0xbf)
                return false;
        at += length;
        return true;
    }

    const unsigned char *at;
    const unsigned char *end;
};

const char *const notJson = "the body is not valid JSON";
const char *const notObject = "the body is not a JSON object";

// One scalar value where the lexer stands; false, with the reason, when there is none.
bool readScalar(Lexer &lexer, JsonScalar *out, const char **reason)
{
    const unsigned char c = lexer.peek();
    if (c == '"') {
        out->type = JsonScalar::Type::String;
        if (lexer.string(&out->text))
            return true;
    } else if (Lexer::startsNumber(c)) {
        out->type = JsonScalar::Type::Number;
        if (lexer.number(&out->number))
            return true;
    } else {
        switch (lexer.literal()) {
        case Lexer::Literal::True:
        case Lexer::Literal::False:
            out->type = JsonScalar::Type::Bool;
            out->boolean = c == 't';
            return true;
        case Lexer::Literal::Null:
            out->type = JsonScalar::Type::Null;
            return true;
        case Lexer::Literal::None:
            break;
        }
    }
    *reason = notJson;
    return false;
}

// Refusals are decided in the order the text is read, so that a body with two faults always
// gets the reason of the first.
bool readFlatObject(Lexer &lexer, FlatJsonObject *members, const char **reason)
{
    lexer.skipSpace();
    const unsigned char first = lexer.peek();
    if (first == '[') {
        *reason = notObject;
        return false;
    }
    if (first != '{') {
        // A scalar alone is refused for what it is only once it has been read whole.
        JsonScalar ignored;
        if (readScalar(lexer, &ignored, reason))
            *reason = notObject;
        return false;
    }
    lexer.skip();
    lexer.skipSpace();
    if (!lexer.take('}')) {
        for (;;) {
            QByteArray name;
            if (lexer.peek() != '"' || !lexer.string(&name)) {
                *reason = notJson;
                return false;
            }
            if (members->contains(name)) {
                *reason = "a member name occurs twice";
                return false;
            }
            lexer.skipSpace();
            if (!lexer.take(':')) {
                *reason = notJson;
                return false;
            }
            if (lexer.peek() == '{') {
                *reason = "members must not be objects";
                return false;
            }
            if (lexer.peek() == '[') {
                *reason = "members must not be arrays";
                return false;
            }
            JsonScalar value;
            if (!readScalar(lexer, &value, reason))
                return false;
            members->insert(name, value);
            lexer.skipSpace();
            if (lexer.take('}'))
                break;
            if (!lexer.take(',')) {
                *reason = notJson;
                return false;
            }
        }
    }
    if (!lexer.atEnd()) {
        *reason = notJson;
        return false;
    }
    return true;
}

} // namespace

bool parseFlatJsonObject(const QByteArray &json, FlatJsonObject *out, QString *reason)
{
    FlatJsonObject members;
    Lexer lexer(json);
    const char *why = notJson;
    if (!readFlatObject(lexer, &members, &why)) {
        if (reason)
            *reason = QString::fromLatin1(why);
        return false;
    }
    *out = std::move(members);
    return true;
}

bool parseBooleanRows(const QByteArray &json, int rows, int columns, int *trueCount,
                      int *firstRowTrueCount)
{
    Lexer lexer(json);
    lexer.skipSpace();
    if (!lexer.take('['))
        return false;
    int count = 0;
    int firstRow = 0;
    for (int row = 0; row < rows; ++row) {
        if (row > 0 && !lexer.take(','))
            return false;
        if (!lexer.take('['))
            return false;
        for (int column = 0; column < columns; ++column) {
            if (column > 0 && !lexer.take(','))
                return false;
            const Lexer::Literal value = lexer.literal();
            if (value != Lexer::Literal::True && value != Lexer::Literal::False)
                return false;
            const int square = value == Lexer::Literal::True ? 1 : 0;
            count += square;
            firstRow += row == 0 ? square : 0;
            lexer.skipSpace();
        }
        if (!lexer.take(']'))
            return false;
    }
    if (!lexer.take(']') || !lexer.atEnd())
        return false;
    *trueCount = count;
    *firstRowTrueCount = firstRow;
    return true;
}

bool parseStringArray(const QByteArray &json, QList<QByteArray> *strings)
{
    Lexer lexer(json);
    lexer.skipSpace();
    if (!lexer.take('['))
        return false;
    if (!lexer.take(']')) {
        for (;;) {
            QByteArray text;
            if (lexer.peek() != '"' || !lexer.string(&text))
                return false;
            strings->append(text);
            lexer.skipSpace();
            if (lexer.take(']'))
                break;
            if (!lexer.take(','))
                return false;
        }
    }
    return lexer.atEnd();
}
