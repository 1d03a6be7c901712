#ifndef SHA3_H
#define SHA3_H

#include <QByteArray>

#include <cstdint>

// Incremental Keccak sponge (FIPS 202). Byte i of the state is byte i mod 8 of lane i / 8,
// least significant first.
struct Sha3Context
{
    union {
        uint8_t bytes[200];
        uint64_t lanes[25];
    } state;
    int32_t position;
    int32_t rate;
    int32_t digestLength;
};

// Keccak-f[1600] applied to the context's state in place.
void keccakF1600(Sha3Context *ctx);

// digestLength 28, 32, 48 or 64 for SHA-3; 16 or 32 for SHAKE128 or SHAKE256. Not checked: it
// must lie between 1 and 99. Returns 1.
int sha3Init(Sha3Context *ctx, int digestLength);
// Returns 1.
int sha3Update(Sha3Context *ctx, const uint8_t *data, uint32_t length);
// SHA-3 finish: writes digestLength bytes to out. Returns 1.
int sha3Final(uint8_t *out, Sha3Context *ctx);
// One-shot SHA-3 over a context of its own; returns out.
uint8_t *sha3Compute(const uint8_t *in, uint32_t inLen, uint8_t *out, int digestLength);

// SHAKE finish: afterwards only shakeSqueeze may be called, as often as wanted; successive
// calls continue one output stream.
void shakeFinish(Sha3Context *ctx);
void shakeSqueeze(Sha3Context *ctx, uint8_t *out, uint32_t length);

// The 32-byte SHA3-256 digest of the bytes.
QByteArray sha3Digest(QByteArray data);

#endif
