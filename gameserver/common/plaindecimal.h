#ifndef PLAINDECIMAL_H
#define PLAINDECIMAL_H

#include <cstddef>

// A count as a program writes one: 1 to maxDigits (at most 9) decimal digits, no sign, no
// leading zero, no space; false for anything else.
inline bool parsePlainDecimal(const char *text, std::size_t size, int maxDigits, int *value)
{
    if (size == 0 || size > static_cast<std::size_t>(maxDigits) || (text[0] == '0' && size > 1))
        return false;
    int result = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        result = result * 10 + (text[i] - '0');
    }
    *value = result;
    return true;
}

#endif
