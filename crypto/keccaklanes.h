#ifndef KECCAKLANES_H
#define KECCAKLANES_H

#include <cstdint>

// Lane helpers shared by the two Keccak permutations. Lanes are little-endian in the byte view
// of the state whatever the host's byte order.
namespace keccaklanes {

inline uint64_t rotl(uint64_t v, int n)
{
    return (v << n) | (v >> ((64 - n) & 63));
}

inline uint64_t loadLane(const uint8_t *p)
{
    return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24 |
           uint64_t(p[4]) << 32 | uint64_t(p[5]) << 40 | uint64_t(p[6]) << 48 |
           uint64_t(p[7]) << 56;
}

inline void storeLane(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

} // namespace keccaklanes

#endif
