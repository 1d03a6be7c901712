#ifndef KECCAK_H
#define KECCAK_H

#include <cstdint>

// One-shot SHA-3 and SHAKE (FIPS 202) over one buffer. Each returns 0, or -1 without writing
// anything when out is null, when in is null with inLen non-zero, or (SHA-3 only) when outLen
// exceeds the digest size. A shorter outLen yields the leading bytes of the digest. in and out
// must not overlap.
int sha3_224(uint8_t *out, uint32_t outLen, const uint8_t *in, uint32_t inLen);
int sha3_256(uint8_t *out, uint32_t outLen, const uint8_t *in, uint32_t inLen);
int sha3_384(uint8_t *out, uint32_t outLen, const uint8_t *in, uint32_t inLen);
int sha3_512(uint8_t *out, uint32_t outLen, const uint8_t *in, uint32_t inLen);

// Any outLen: that many bytes of the output stream.
int shake128(uint8_t *out, uint32_t outLen, const uint8_t *in, uint32_t inLen);
int shake256(uint8_t *out, uint32_t outLen, const uint8_t *in, uint32_t inLen);

#endif
