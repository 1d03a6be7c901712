#include "crypto/sha3.h"

#include "crypto/keccaklanes.h"
#include <algorithm>

#include <cstring>
#include <utility>

// The state is read and written through its byte view only, and lanes are assembled in
// little-endian order, so the code is right on any host and never reads the inactive member of
// the union; the lane view gives the bytes their 8-byte alignment.

namespace {

using keccaklanes::loadLane;
using keccaklanes::rotl;
using keccaklanes::roundConstants;
using keccaklanes::storeLane;

// Rho offsets in the order in which pi visits the lanes, starting from lane 1 (FIPS 202
// section 3.2.2 and 3.2.3).
constexpr int rhoOffsets[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int piLanes[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                             15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// Calls f with 0 to N - 1 as compile-time constants, so that every lane index is fixed.
template <typename F, int... I>
inline void forEachIndex(F &&f, std::integer_sequence<int, I...>)
{
    (f(std::integral_constant<int, I>()), ...);
}

template <int N, typename F>
inline void forEach(F &&f)
{
    forEachIndex(f, std::make_integer_sequence<int, N>());
}

// Chi with lanes 0, 4, 8, 9, 13, 14, 18 and 20 held complemented during the rounds (the
// lane-complementing transform): each output lane then needs only AND or OR of its two
// neighbours, and six lanes in all need a NOT. The form per lane follows from which inputs
// and outputs are complemented after theta, rho and pi.
constexpr uint32_t complementedLanes =
    1u << 0 | 1u << 4 | 1u << 8 | 1u << 9 | 1u << 13 | 1u << 14 | 1u << 18 | 1u << 20;

constexpr uint64_t complementMask(int lane)
{
    return (complementedLanes >> lane & 1) ? ~uint64_t(0) : 0;
}

enum class Chi { And, Or, NotAnd, NotOr, AndNot, NotOfOr };

constexpr Chi chiForms[25] = {
    Chi::Or,      Chi::And,   Chi::Or,  Chi::And,    Chi::NotAnd, Chi::Or,  Chi::And,
    Chi::Or,      Chi::NotOr, Chi::And, Chi::And,    Chi::Or,     Chi::And, Chi::NotAnd,
    Chi::Or,      Chi::And,   Chi::Or,  Chi::AndNot, Chi::And,    Chi::Or,  Chi::NotAnd,
    Chi::NotOfOr, Chi::And,   Chi::Or,  Chi::And,
};

// The term that chi XORs into a lane, from its two right-hand neighbours p and q.
template <Chi form>
inline uint64_t chi(uint64_t p, uint64_t q)
{
    if constexpr (form == Chi::And)
        return p & q;
    else if constexpr (form == Chi::Or)
        return p | q;
    else if constexpr (form == Chi::NotAnd)
        return ~p & q;
    else if constexpr (form == Chi::NotOr)
        return ~p | q;
    else if constexpr (form == Chi::AndNot)
        return p & ~q;
    else
        return ~(p | q);
}

// Rho and pi as a map from each lane to the lane it is taken from and its rotation, built from
// the walk tables.
struct LaneSource
{
    int lane[25];
    int rotation[25];
};

constexpr LaneSource makeLaneSource()
{
    LaneSource source{};
    int from = 1;
    for (int i = 0; i < 24; ++i) {
        source.lane[piLanes[i]] = from;
        source.rotation[piLanes[i]] = rhoOffsets[i];
        from = piLanes[i];
    }
    return source;
}

constexpr LaneSource laneSource = makeLaneSource();

// One round from a into e: theta, then rho, pi and chi row by row, so that only five lanes of
// b are live at a time, then iota.
inline void keccakRound(const uint64_t *a, uint64_t *e, uint64_t iota)
{
    uint64_t c[5];
    uint64_t d[5];
    forEach<5>([&](auto x) { c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20]; });
    forEach<5>([&](auto x) { d[x] = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1); });

    forEach<5>([&](auto y) {
        uint64_t b[5];
        forEach<5>([&](auto x) {
            constexpr int from = laneSource.lane[5 * y + x];
            b[x] = rotl(a[from] ^ d[from % 5], laneSource.rotation[5 * y + x]);
        });
        forEach<5>([&](auto x) {
            e[5 * y + x] = b[x] ^ chi<chiForms[5 * y + x]>(b[(x + 1) % 5], b[(x + 2) % 5]);
        });
    });
    e[0] ^= iota;
}

// The lanes of the state, complemented where the rounds expect it.
void loadState(const Sha3Context *ctx, uint64_t *a)
{
    forEach<25>([&](auto i) { a[i] = loadLane(ctx->state.bytes + 8 * i) ^ complementMask(i); });
}

void storeState(Sha3Context *ctx, const uint64_t *a)
{
    forEach<25>([&](auto i) { storeLane(ctx->state.bytes + 8 * i, a[i] ^ complementMask(i)); });
}

// The 24 rounds, two per pass, from a into e and back.
void permuteLanes(uint64_t *a)
{
    uint64_t e[25];
    for (int round = 0; round < 24; round += 2) {
        keccakRound(a, e, roundConstants[round]);
        keccakRound(e, a, roundConstants[round + 1]);
    }
}

} // namespace

void keccakF1600(Sha3Context *ctx)
{
    uint64_t a[25];
    loadState(ctx, a);
    permuteLanes(a);
    storeState(ctx, a);
}

int sha3Init(Sha3Context *ctx, int digestLength)
{
    std::fill(ctx->state.bytes, ctx->state.bytes + sizeof ctx->state.bytes, uint8_t(0));
    ctx->position = 0;
    ctx->digestLength = digestLength;
    ctx->rate = 200 - 2 * digestLength;
    return 1;
}

int sha3Update(Sha3Context *ctx, const uint8_t *data, uint32_t length)
{
    int32_t position = ctx->position;
    const uint32_t rate = uint32_t(ctx->rate);
    if (position == 0 && length >= rate && rate % 8 == 0) {
        // Whole blocks straight from the input, the state kept in lanes between them. XOR
        // commutes with the complemented representation, so it is undone only at the end.
        uint64_t a[25];
        loadState(ctx, a);
        for (; length >= rate; data += rate, length -= rate) {
            for (uint32_t i = 0; i < rate / 8; ++i)
                a[i] ^= loadLane(data + 8 * i);
            permuteLanes(a);
        }
        storeState(ctx, a);
    }
    while (length > 0) {
        // A block at a time where possible; the permutation runs as soon as a block is full.
        const uint32_t chunk = std::min(length, uint32_t(ctx->rate - position));
        uint8_t *state = ctx->state.bytes + position;
        uint32_t i = 0;
        // Eight bytes at a time: XOR acts bytewise, so the host's byte order does not matter.
        for (; i + 8 <= chunk; i += 8) {
            uint64_t lane;
            uint64_t word;
            std::memcpy(&lane, state + i, 8);
            std::memcpy(&word, data + i, 8);
            lane ^= word;
            std::memcpy(state + i, &lane, 8);
        }
        for (; i < chunk; ++i)
            state[i] ^= data[i];
        data += chunk;
        length -= chunk;
        position += int32_t(chunk);
        if (position == ctx->rate) {
            keccakF1600(ctx);
            position = 0;
        }
    }
    ctx->position = position;
    return 1;
}

int sha3Final(uint8_t *out, Sha3Context *ctx)
{
    ctx->state.bytes[ctx->position] ^= 0x06;
    ctx->state.bytes[ctx->rate - 1] ^= 0x80;
    keccakF1600(ctx);
    std::copy(ctx->state.bytes, ctx->state.bytes + ctx->digestLength, out);
    return 1;
}

uint8_t *sha3Compute(const uint8_t *in, uint32_t inLen, uint8_t *out, int digestLength)
{
    Sha3Context ctx;
    sha3Init(&ctx, digestLength);
    sha3Update(&ctx, in, inLen);
    sha3Final(out, &ctx);
    return out;
}

void shakeFinish(Sha3Context *ctx)
{
    ctx->state.bytes[ctx->position] ^= 0x1F;
    ctx->state.bytes[ctx->rate - 1] ^= 0x80;
    keccakF1600(ctx);
    ctx->position = 0;
}

void shakeSqueeze(Sha3Context *ctx, uint8_t *out, uint32_t length)
{
    int32_t position = ctx->position;
    for (uint32_t i = 0; i < length; ++i) {
        if (position >= ctx->rate) {
            keccakF1600(ctx);
            position = 0;
        }
        out[i] = ctx->state.bytes[position++];
    }
    ctx->position = position;
}

QByteArray sha3Digest(QByteArray data)
{
    constexpr int digestLength = 32;
    QByteArray digest(digestLength, Qt::Uninitialized);
    Sha3Context ctx;
    sha3Init(&ctx, digestLength);
    sha3Update(&ctx, reinterpret_cast<const uint8_t *>(data.constData()), uint32_t(data.size()));
    sha3Final(reinterpret_cast<uint8_t *>(digest.data()), &ctx);
    return digest;
}
