#ifndef AES_H
#define AES_H

#include <cstdint>
#include <cstdio>

// AES (FIPS 197) in its table-driven form, with CBC (NIST SP 800-38A) and PKCS#7 padding.
// Table look-ups depend on key and data, so this AES is not constant-time: its timing and cache
// footprint can leak key bits to code that shares the machine.

constexpr int aesBlockSize = 16;
constexpr int aesCbcKeySize = 32;
// Words of the largest key schedule, 4 * (14 + 1).
constexpr int aesScheduleWords = 60;

// Key setup for 128-, 192- or 256-bit keys: returns the number of rounds (10, 12, 14), or 0 for
// any other size, in which case the schedule is left untouched.
int aesSetEncryptKey(uint32_t schedule[aesScheduleWords], const uint8_t *key, int keyBits);
int aesSetDecryptKey(uint32_t schedule[aesScheduleWords], const uint8_t *key, int keyBits);

// One 16-byte block; in and out may be the same buffer. rounds is what the key setup returned;
// for any value but 10, 12 or 14 nothing is written.
void aesEncryptBlock(const uint32_t schedule[aesScheduleWords], int rounds, const uint8_t *in,
                     uint8_t *out);
// Needs the schedule of aesSetDecryptKey.
void aesDecryptBlock(const uint32_t schedule[aesScheduleWords], int rounds, const uint8_t *in,
                     uint8_t *out);

// Output length of aesCbcEncrypt for inLen bytes: always 1 to 16 bytes more.
constexpr uint32_t aesCbcPaddedLength(uint32_t inLen)
{
    return inLen / aesBlockSize * aesBlockSize + aesBlockSize;
}

// AES-256-CBC with PKCS#7 padding; out holds aesCbcPaddedLength(inLen) bytes. Key and IV are
// not modified.
void aesCbcEncrypt(const uint8_t *in, uint32_t inLen, uint8_t *out, const uint8_t *key,
                   const uint8_t *iv);
// out holds inLen bytes. *outLen receives the plaintext length, or -1 when the input is not a
// positive multiple of 16 bytes (at most INT32_MAX) or its padding is not well-formed PKCS#7.
void aesCbcDecrypt(const uint8_t *in, uint32_t inLen, uint8_t *out, int32_t *outLen,
                   const uint8_t *key, const uint8_t *iv);

// Whole-file variants. Return 0 on success; -1 when the input cannot be opened, sized, read or
// held in memory, when decryption finds malformed ciphertext, or when the output cannot be
// written. The output is opened only once the result is ready, so an input failure leaves an
// existing output file as it was; a failed write removes the partial output.
int aesCbcEncryptFile(const char *inPath, const char *outPath, const uint8_t *key,
                      const uint8_t *iv);
int aesCbcDecryptFile(const char *inPath, const char *outPath, const uint8_t *key,
                      const uint8_t *iv);

// dst[i] ^= src[i] for every i below length.
void xorBuffer(const uint8_t *src, uint8_t *dst, uint32_t length);

// Writes the bytes as upper-case hex, no separators, and a newline, to stdout or to stream.
void printHex(const uint8_t *data, uint32_t length);
void printHex(FILE *stream, const uint8_t *data, uint32_t length);

#endif
