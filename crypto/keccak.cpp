#include "crypto/keccak.h"

#include "crypto/keccaklanes.h"

#include <cstring>

namespace {

using keccaklanes::loadLane;
using keccaklanes::rotl;
using keccaklanes::roundConstants;
using keccaklanes::storeLane;

constexpr uint32_t noLimit = UINT32_MAX;

// Keccak-f[1600], each round written out over the 25 lanes; lane x + 5y is a[x + 5y]. Pi moves
// lane (x, y) to (y, 2x + 3y), so output row y gathers, for x = 0..4, the lanes
// ((x + 3y) mod 5, x), each XORed with its column's theta term and rotated by its rho offset.
//
// Lanes 0, 4, 8, 9, 13, 14, 18 and 20 stay complemented from the start of the permutation to its
// end (the lane-complementing transform). Chi then needs a NOT in only six of its 25 lanes; the
// AND or OR that each lane takes follows from which of its inputs arrive complemented.
inline void keccakRound(const uint64_t *a, uint64_t *e, uint64_t rc)
{
    const uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    const uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    const uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    const uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    const uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    const uint64_t d0 = c4 ^ rotl(c1, 1);
    const uint64_t d1 = c0 ^ rotl(c2, 1);
    const uint64_t d2 = c1 ^ rotl(c3, 1);
    const uint64_t d3 = c2 ^ rotl(c4, 1);
    const uint64_t d4 = c3 ^ rotl(c0, 1);
    uint64_t b0, b1, b2, b3, b4;
    b0 = a[0] ^ d0;
    b1 = rotl(a[6] ^ d1, 44);
    b2 = rotl(a[12] ^ d2, 43);
    b3 = rotl(a[18] ^ d3, 21);
    b4 = rotl(a[24] ^ d4, 14);
    e[0] = b0 ^ (b1 | b2) ^ rc;
    e[1] = b1 ^ (b2 & b3);
    e[2] = b2 ^ (b3 | b4);
    e[3] = b3 ^ (b4 & b0);
    e[4] = b4 ^ (~b0 & b1);
    b0 = rotl(a[3] ^ d3, 28);
    b1 = rotl(a[9] ^ d4, 20);
    b2 = rotl(a[10] ^ d0, 3);
    b3 = rotl(a[16] ^ d1, 45);
    b4 = rotl(a[22] ^ d2, 61);
    e[5] = b0 ^ (b1 | b2);
    e[6] = b1 ^ (b2 & b3);
    e[7] = b2 ^ (b3 | b4);
    e[8] = b3 ^ (~b4 | b0);
    e[9] = b4 ^ (b0 & b1);
    b0 = rotl(a[1] ^ d1, 1);
    b1 = rotl(a[7] ^ d2, 6);
    b2 = rotl(a[13] ^ d3, 25);
    b3 = rotl(a[19] ^ d4, 8);
    b4 = rotl(a[20] ^ d0, 18);
    e[10] = b0 ^ (b1 & b2);
    e[11] = b1 ^ (b2 | b3);
    e[12] = b2 ^ (b3 & b4);
    e[13] = b3 ^ (~b4 & b0);
    e[14] = b4 ^ (b0 | b1);
    b0 = rotl(a[4] ^ d4, 27);
    b1 = rotl(a[5] ^ d0, 36);
    b2 = rotl(a[11] ^ d1, 10);
    b3 = rotl(a[17] ^ d2, 15);
    b4 = rotl(a[23] ^ d3, 56);
    e[15] = b0 ^ (b1 & b2);
    e[16] = b1 ^ (b2 | b3);
    e[17] = b2 ^ (b3 & ~b4);
    e[18] = b3 ^ (b4 & b0);
    e[19] = b4 ^ (b0 | b1);
    b0 = rotl(a[2] ^ d2, 62);
    b1 = rotl(a[8] ^ d3, 55);
    b2 = rotl(a[14] ^ d4, 39);
    b3 = rotl(a[15] ^ d0, 41);
    b4 = rotl(a[21] ^ d1, 2);
    e[20] = b0 ^ (~b1 & b2);
    e[21] = ~(b1 ^ (b2 | b3));
    e[22] = b2 ^ (b3 & b4);
    e[23] = b3 ^ (b4 | b0);
    e[24] = b4 ^ (b0 & b1);
}

constexpr int complemented[] = {0, 4, 8, 9, 13, 14, 18, 20};

// Switches the state between its plain and its complemented representation. Absorbing commutes
// with it (XOR into a complemented lane complements the result), so the sponge switches only
// once on the way in and once for each output block.
inline void complement(uint64_t s[25])
{
    for (int i : complemented)
        s[i] = ~s[i];
}

// The 24 rounds on the complemented representation, two per pass, from s into e and back, so
// that no lanes need copying.
void permute(uint64_t s[25])
{
    uint64_t e[25];
    for (int round = 0; round < 24; round += 2) {
        keccakRound(s, e, roundConstants[round]);
        keccakRound(e, s, roundConstants[round + 1]);
    }
}

inline void absorbBlock(uint64_t s[25], const uint8_t *block, uint32_t rate)
{
    for (uint32_t i = 0; i < rate / 8; ++i)
        s[i] ^= loadLane(block + 8 * i);
}

// The sponge shared by all six: rate in bytes (a multiple of 8), domain separation byte, and
// the largest output a call may ask for.
int sponge(uint8_t *out, uint32_t outLen, const uint8_t *in, uint32_t inLen, uint32_t rate,
           uint8_t domain, uint32_t maxOutLen)
{
    if (outLen > maxOutLen || !out || (!in && inLen != 0))
        return -1;

    uint64_t s[25] = {};
    complement(s);
    for (; inLen >= rate; in += rate, inLen -= rate) {
        absorbBlock(s, in, rate);
        permute(s);
    }

    uint8_t block[200] = {};
    if (inLen != 0)
        std::memcpy(block, in, inLen);
    block[inLen] ^= domain;
    block[rate - 1] ^= 0x80;
    absorbBlock(s, block, rate);
    permute(s);

    for (;;) {
        uint64_t plain[25];
        std::memcpy(plain, s, sizeof plain);
        complement(plain);
        if (outLen < rate) {
            for (uint32_t i = 0; i * 8 < outLen; ++i)
                storeLane(block + 8 * i, plain[i]);
            if (outLen != 0)
                std::memcpy(out, block, outLen);
            break;
        }
        for (uint32_t i = 0; i < rate / 8; ++i)
            storeLane(out + 8 * i, plain[i]);
        permute(s);
        out += rate;
        outLen -= rate;
    }
    return 0;
}

} // namespace

int sha3_224(uint8_t *out, uint32_t outLen, const uint8_t *in, uint32_t inLen)
{
    return sponge(out, outLen, in, inLen, 144, 0x06, 28);
}

int sha3_256(uint8_t *out, uint32_t outLen, const uint8_t *in, uint32_t inLen)
{
    return sponge(out, outLen, in, inLen, 136, 0x06, 32);
}

int sha3_384(uint8_t *out, uint32_t outLen, const uint8_t *in, uint32_t inLen)
{
    return sponge(out, outLen, in, inLen, 104, 0x06, 48);
}

int sha3_512(uint8_t *out, uint32_t outLen, const uint8_t *in, uint32_t inLen)
{
    return sponge(out, outLen, in, inLen, 72, 0x06, 64);
}

int shake128(uint8_t *out, uint32_t outLen, const uint8_t *in, uint32_t inLen)
{
    return sponge(out, outLen, in, inLen, 168, 0x1F, noLimit);
}

int shake256(uint8_t *out, uint32_t outLen, const uint8_t *in, uint32_t inLen)
{
    return sponge(out, outLen, in, inLen, 136, 0x1F, noLimit);
}
