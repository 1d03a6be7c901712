/*
 * Implements AES block encryption and decryption for 128-, 192- and 256-bit keys from round tables
 * computed at compile time, and builds CBC mode with PKCS#7 padding and whole-file encryption on
 * top of it. Key setup fills a word schedule and returns the round count, and the block functions
 * need both. A decryption schedule is an encryption schedule that has been reordered and
 * transformed, so each direction must use its own setup function. The CBC functions expand a key
 * of aesCbcKeySize bytes and chain blocks from the caller's IV. The file helpers read the whole
 * input into memory, make one CBC pass and write the result, returning -1 on any failure.
 */
#include "crypto/aes.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// The round tables, derived at compile time from the field arithmetic of FIPS 197 so that no
// hand-copied constant can be wrong. Words are big-endian columns: te[0][x] is the column
// (2s, s, s, 3s) for s = S(x), the other three its byte rotations; td likewise with the inverse
// S-box and InvMixColumns (14, 9, 13, 11); te4 and td4 hold S(x) and S^-1(x) in all four bytes.
struct AesTables
{
    // Indexed [r][x]: te[r][x] is te[0][x] rotated right by 8r bits, so each byte position of a
    // column has its own table and no rotation is needed per round.
    uint32_t te[4][256];
    uint32_t te4[256];
    uint32_t td[4][256];
    uint32_t td4[256];
};

// Multiplies by 2 in GF(2^8). It shifts left and, if the top bit fell off, reduces by the field
// polynomial, whose low byte is 0x1b. Example: 0x80 becomes 0x00 ^ 0x1b = 0x1b, and 0x57 becomes
// 0xae.
constexpr uint8_t xtime(uint8_t b)
{
    return uint8_t((b << 1) ^ ((b & 0x80) ? 0x1b : 0x00));
}

// Shift-and-add multiplication: for each set bit of b from the lowest, xors in a, which doubles
// each step. Example: 0x57 * 0x13 xors 0x57, 0xae and 0x07 (bits 0, 1, 4), giving 0xfe.
constexpr uint8_t gfMultiply(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    for (; b != 0; b >>= 1, a = xtime(a))
        if (b & 1)
            product ^= a;
    return product;
}

constexpr uint8_t rotl8(uint8_t b, int n)
{
    return uint8_t((b << n) | (b >> (8 - n)));
}

// The zero case is guarded because shifting a 32-bit value by 32 is undefined.
constexpr uint32_t rotr32(uint32_t w, int n)
{
    return n == 0 ? w : (w >> n) | (w << (32 - n));
}

// Byte b0 goes to the top, the same order loadWord reads from memory.
constexpr uint32_t column(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    return uint32_t(b0) << 24 | uint32_t(b1) << 16 | uint32_t(b2) << 8 | b3;
}

constexpr AesTables makeTables()
{
    AesTables t{};
    // Powers of the generator 3 give logarithms, and with them every inverse in GF(2^8);
    // S(x) is the affine map of FIPS 197 section 5.1.1 applied to the inverse of x (0 for 0).
    uint8_t power[255] = {};
    uint8_t logarithm[256] = {};
    uint8_t p = 1;
    for (int i = 0; i < 255; ++i) {
        power[i] = p;
        logarithm[p] = uint8_t(i);
        // p ^ 2p is p times 3, and 3 generates all 255 nonzero elements, so every nonzero byte
        // gets a logarithm.
        p = uint8_t(p ^ xtime(p));
    }
    uint8_t sbox[256] = {};
    uint8_t inverse[256] = {};
    for (int x = 0; x < 256; ++x) {
        // The inverse of x is 3^(255 - log x). The modulo maps x = 1 (log 0) to index 0, whose
        // power is 1.
        const uint8_t q = x == 0 ? 0 : power[(255 - logarithm[x]) % 255];
        // Example: x = 0 gives q = 0 and s = 0x63, which the static_assert below checks.
        const uint8_t s = uint8_t(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
        sbox[x] = s;
        // S is a bijection, so recording x at position S(x) fills the whole inverse S-box.
        inverse[s] = uint8_t(x);
    }

    for (int x = 0; x < 256; ++x) {
        const uint8_t s = sbox[x];
        const uint8_t si = inverse[x];
        // The first column of the MixColumns matrix (2, 1, 1, 3) times S(x), so one look-up
        // applies SubBytes and MixColumns to one state byte.
        const uint32_t enc = column(gfMultiply(s, 2), s, s, gfMultiply(s, 3));
        // Built from the inverse S-box, so td applies InvSubBytes and then InvMixColumns.
        const uint32_t dec =
            column(gfMultiply(si, 14), gfMultiply(si, 9), gfMultiply(si, 13), gfMultiply(si, 11));
        for (int r = 0; r < 4; ++r) {
            t.te[r][x] = rotr32(enc, 8 * r);
            t.td[r][x] = rotr32(dec, 8 * r);
        }
        // The byte is replicated so that callers can mask out whichever byte lane they need.
        t.te4[x] = column(s, s, s, s);
        t.td4[x] = column(si, si, si, si);
    }
    return t;
}

// Evaluated entirely at compile time; the static_asserts below run against this object.
constexpr AesTables tables = makeTables();
constexpr const uint32_t *te0 = tables.te[0];
constexpr const uint32_t *te1 = tables.te[1];
constexpr const uint32_t *te2 = tables.te[2];
constexpr const uint32_t *te3 = tables.te[3];
constexpr const uint32_t *te4 = tables.te4;
constexpr const uint32_t *td0 = tables.td[0];
constexpr const uint32_t *td1 = tables.td[1];
constexpr const uint32_t *td2 = tables.td[2];
constexpr const uint32_t *td3 = tables.td[3];
constexpr const uint32_t *td4 = tables.td4;

// Spot checks against FIPS 197 figure 7 and figure 14.
static_assert(tables.te4[0x00] == 0x63636363 && tables.te4[0x53] == 0xedededed, "S-box");
// S^-1(0x63) is 0 because S(0) is 0x63.
static_assert(tables.te4[0xff] == 0x16161616 && tables.td4[0x63] == 0, "S-box");
static_assert(tables.td4[0xed] == 0x53535353 && tables.td4[0x16] == 0xffffffff, "inverse S-box");

// Key expansion round constants, FIPS 197 section 5.2.
constexpr uint32_t roundConstants[10] = {
    0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
    0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000,
};

inline uint32_t loadWord(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void storeWord(uint8_t *p, uint32_t w)
{
    p[0] = uint8_t(w >> 24);
    p[1] = uint8_t(w >> 16);
    p[2] = uint8_t(w >> 8);
    p[3] = uint8_t(w);
}

// Applies the S-box to each byte of a word, taking each lane from te4 through its mask.
inline uint32_t subWord(uint32_t w)
{
    return (te4[w >> 24] & 0xff000000) ^ (te4[(w >> 16) & 0xff] & 0x00ff0000) ^
           (te4[(w >> 8) & 0xff] & 0x0000ff00) ^ (te4[w & 0xff] & 0x000000ff);
}

// One middle round. Row r of output column c comes from s[(c + r) % 4], which is ShiftRows. s and
// t must be different arrays.
inline void encryptRound(const uint32_t *s, uint32_t *t, const uint32_t *rk)
{
    t[0] = te0[s[0] >> 24] ^ te1[(s[1] >> 16) & 0xff] ^ te2[(s[2] >> 8) & 0xff] ^ te3[s[3] & 0xff] ^
           rk[0];
    t[1] = te0[s[1] >> 24] ^ te1[(s[2] >> 16) & 0xff] ^ te2[(s[3] >> 8) & 0xff] ^ te3[s[0] & 0xff] ^
           rk[1];
    t[2] = te0[s[2] >> 24] ^ te1[(s[3] >> 16) & 0xff] ^ te2[(s[0] >> 8) & 0xff] ^ te3[s[1] & 0xff] ^
           rk[2];
    t[3] = te0[s[3] >> 24] ^ te1[(s[0] >> 16) & 0xff] ^ te2[(s[1] >> 8) & 0xff] ^ te3[s[2] & 0xff] ^
           rk[3];
}

// Bytes of the final round: SubBytes (or its inverse) through the replicated S-box table, one
// byte per word, with ShiftRows in the choice of words.
inline uint32_t finalWord(const uint32_t *box, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3)
{
    return (box[w0 >> 24] & 0xff000000) ^ (box[(w1 >> 16) & 0xff] & 0x00ff0000) ^
           (box[(w2 >> 8) & 0xff] & 0x0000ff00) ^ (box[w3 & 0xff] & 0x000000ff);
}

// The last round has no MixColumns.
inline void encryptFinalRound(const uint32_t *s, uint8_t *out, const uint32_t *rk)
{
    storeWord(out, finalWord(te4, s[0], s[1], s[2], s[3]) ^ rk[0]);
    storeWord(out + 4, finalWord(te4, s[1], s[2], s[3], s[0]) ^ rk[1]);
    storeWord(out + 8, finalWord(te4, s[2], s[3], s[0], s[1]) ^ rk[2]);
    storeWord(out + 12, finalWord(te4, s[3], s[0], s[1], s[2]) ^ rk[3]);
}

// Rows are taken from s[(c - r) % 4], the inverse shift. rk must come from aesSetDecryptKey,
// because the equivalent cipher adds keys that have already passed through InvMixColumns.
inline void decryptRound(const uint32_t *s, uint32_t *t, const uint32_t *rk)
{
    t[0] = td0[s[0] >> 24] ^ td1[(s[3] >> 16) & 0xff] ^ td2[(s[2] >> 8) & 0xff] ^ td3[s[1] & 0xff] ^
           rk[0];
    t[1] = td0[s[1] >> 24] ^ td1[(s[0] >> 16) & 0xff] ^ td2[(s[3] >> 8) & 0xff] ^ td3[s[2] & 0xff] ^
           rk[1];
    t[2] = td0[s[2] >> 24] ^ td1[(s[1] >> 16) & 0xff] ^ td2[(s[0] >> 8) & 0xff] ^ td3[s[3] & 0xff] ^
           rk[2];
    t[3] = td0[s[3] >> 24] ^ td1[(s[2] >> 16) & 0xff] ^ td2[(s[1] >> 8) & 0xff] ^ td3[s[0] & 0xff] ^
           rk[3];
}

inline void decryptFinalRound(const uint32_t *s, uint8_t *out, const uint32_t *rk)
{
    storeWord(out, finalWord(td4, s[0], s[3], s[2], s[1]) ^ rk[0]);
    storeWord(out + 4, finalWord(td4, s[1], s[0], s[3], s[2]) ^ rk[1]);
    storeWord(out + 8, finalWord(td4, s[2], s[1], s[0], s[3]) ^ rk[2]);
    storeWord(out + 12, finalWord(td4, s[3], s[2], s[1], s[0]) ^ rk[3]);
}

// 0 marks an unsupported key size, and every caller checks for it.
int roundsForKeyBits(int keyBits)
{
    switch (keyBits) {
    case 128:
        return 10;
    case 192:
        return 12;
    case 256:
        return 14;
    default:
        return 0;
    }
}

} // namespace

// key must hold keyBits / 8 bytes. The schedule receives 4 * (rounds + 1) words: 44, 52 or 60.
int aesSetEncryptKey(uint32_t schedule[aesScheduleWords], const uint8_t *key, int keyBits)
{
    const int rounds = roundsForKeyBits(keyBits);
    if (rounds == 0)
        return 0;
    const int nk = keyBits / 32;
    for (int i = 0; i < nk; ++i)
        schedule[i] = loadWord(key + 4 * i);
    for (int i = nk; i < 4 * (rounds + 1); ++i) {
        uint32_t temp = schedule[i - 1];
        // The first word of each nk-word group is rotated left one byte, substituted and xored
        // with a round constant. The largest index reached is 9, at i = 40 for 128-bit keys; it is
        // 7 at i = 48 for 192-bit keys and 6 at i = 56 for 256-bit keys.
        if (i % nk == 0)
            temp = subWord((temp << 8) | (temp >> 24)) ^ roundConstants[i / nk - 1];
        else if (nk == 8 && i % nk == 4)
            temp = subWord(temp);
        schedule[i] = schedule[i - nk] ^ temp;
    }
    return rounds;
}

int aesSetDecryptKey(uint32_t schedule[aesScheduleWords], const uint8_t *key, int keyBits)
{
    // The encryption schedule is expanded first, then reordered and transformed in place.
    const int rounds = aesSetEncryptKey(schedule, key, keyBits);
    if (rounds == 0)
        return 0;
    // The equivalent inverse cipher of FIPS 197 section 5.3.5: round keys in reverse order,
    // the inner ones passed through InvMixColumns.
    for (int i = 0, j = 4 * rounds; i < j; i += 4, j -= 4) {
        for (int k = 0; k < 4; ++k) {
            const uint32_t w = schedule[i + k];
            schedule[i + k] = schedule[j + k];
            schedule[j + k] = w;
        }
    }
    // The first and last round keys skip this step, because the first and final rounds have no
    // InvMixColumns.
    for (int i = 4; i < 4 * rounds; ++i) {
        const uint32_t w = schedule[i];
        // te4[b] & 0xff is S(b), and td applies S^-1 before InvMixColumns, so the two
        // substitutions cancel and leave InvMixColumns of w.
        schedule[i] = td0[te4[w >> 24] & 0xff] ^ td1[te4[(w >> 16) & 0xff] & 0xff] ^
                      td2[te4[(w >> 8) & 0xff] & 0xff] ^ td3[te4[w & 0xff] & 0xff];
    }
    return rounds;
}

void aesEncryptBlock(const uint32_t schedule[aesScheduleWords], int rounds, const uint8_t *in,
                     uint8_t *out)
{
    // Any other round count returns without writing to out.
    if (rounds != 10 && rounds != 12 && rounds != 14)
        return;
    const uint32_t *rk = schedule;
    uint32_t s[4];
    uint32_t t[4];
    // Initial AddRoundKey.
    for (int w = 0; w < 4; ++w)
        s[w] = loadWord(in + 4 * w) ^ rk[w];
    // Two rounds per pass; the last pass stops after its first half, before the final round.
    for (int pass = rounds / 2;; rk += 8) {
        encryptRound(s, t, rk + 4);
        if (--pass == 0)
            break;
        encryptRound(t, s, rk + 8);
    }
    // t holds the state after the last middle round.
    encryptFinalRound(t, out, rk + 8);
}

void aesDecryptBlock(const uint32_t schedule[aesScheduleWords], int rounds, const uint8_t *in,
                     uint8_t *out)
{
    if (rounds != 10 && rounds != 12 && rounds != 14)
        return;
    const uint32_t *rk = schedule;
    uint32_t s[4];
    uint32_t t[4];
    for (int w = 0; w < 4; ++w)
        s[w] = loadWord(in + 4 * w) ^ rk[w];
    for (int pass = rounds / 2;; rk += 8) {
        decryptRound(s, t, rk + 4);
        if (--pass == 0)
            break;
        decryptRound(t, s, rk + 8);
    }
    decryptFinalRound(t, out, rk + 8);
}

// Writes inLen rounded down to a multiple of 16, plus 16 bytes. Example: inLen 20 gives whole = 16
// and tail = 4, so the second block carries 12 padding bytes of value 12.
void aesCbcEncrypt(const uint8_t *in, uint32_t inLen, uint8_t *out, const uint8_t *key,
                   const uint8_t *iv)
{
    uint32_t schedule[aesScheduleWords];
    const int rounds = aesSetEncryptKey(schedule, key, 8 * aesCbcKeySize);
    uint8_t chain[aesBlockSize];
    std::memcpy(chain, iv, aesBlockSize);

    const uint32_t whole = inLen / aesBlockSize * aesBlockSize;
    for (uint32_t offset = 0; offset < whole; offset += aesBlockSize) {
        // xorBuffer xors its first argument into its second. chain holds the previous ciphertext
        // and here becomes input xor chain, which is then encrypted in place.
        xorBuffer(in + offset, chain, aesBlockSize);
        aesEncryptBlock(schedule, rounds, chain, chain);
        std::memcpy(out + offset, chain, aesBlockSize);
    }

    // PKCS#7: always a final block, filled with the count of padding bytes (1 to 16).
    const uint32_t tail = inLen - whole;
    uint8_t block[aesBlockSize];
    // When tail is 0 the final block is sixteen bytes of value 16, so the decrypter always finds
    // padding.
    std::memset(block, int(aesBlockSize - tail), aesBlockSize);
    if (tail != 0)
        std::memcpy(block, in + whole, tail);
    // block ^= chain, linking the padding block to the last ciphertext.
    xorBuffer(chain, block, aesBlockSize);
    aesEncryptBlock(schedule, rounds, block, out + whole);
}

namespace {

// CBC decryption has no chain between its block operations: two blocks decrypted side by side
// let the table look-ups of one overlap with those of the other.
void decryptTwoBlocks(const uint32_t *schedule, int rounds, const uint8_t *in, uint8_t *out)
{
    // in and out each span two blocks (32 bytes). The pass structure is the same as in
    // aesDecryptBlock.
    const uint32_t *rk = schedule;
    uint32_t a[4];
    uint32_t b[4];
    uint32_t ta[4];
    uint32_t tb[4];
    for (int w = 0; w < 4; ++w) {
        a[w] = loadWord(in + 4 * w) ^ rk[w];
        b[w] = loadWord(in + 16 + 4 * w) ^ rk[w];
    }
    for (int pass = rounds / 2;; rk += 8) {
        decryptRound(a, ta, rk + 4);
        decryptRound(b, tb, rk + 4);
        if (--pass == 0)
            break;
        decryptRound(ta, a, rk + 8);
        decryptRound(tb, b, rk + 8);
    }
    decryptFinalRound(ta, out, rk + 8);
    decryptFinalRound(tb, out + 16, rk + 8);
}

constexpr uint32_t parallelBlocks = 2;

} // namespace

void aesCbcDecrypt(const uint8_t *in, uint32_t inLen, uint8_t *out, int32_t *outLen,
                   const uint8_t *key, const uint8_t *iv)
{
    *outLen = -1;
    // Also rejects lengths that the int32_t outLen could not report.
    if (inLen == 0 || inLen % aesBlockSize != 0 || inLen > uint32_t(INT32_MAX))
        return;

    uint32_t schedule[aesScheduleWords];
    const int rounds = aesSetDecryptKey(schedule, key, 8 * aesCbcKeySize);
    uint8_t chain[aesBlockSize];
    std::memcpy(chain, iv, aesBlockSize);

    // The ciphertext is copied before the output is written, so that in and out may coincide.
    uint32_t offset = 0;
    // Consumes pairs while at least 32 bytes remain; an odd last block falls to the single-block
    // loop below.
    for (; inLen - offset >= parallelBlocks * aesBlockSize;
         offset += parallelBlocks * aesBlockSize) {
        uint8_t cipher[parallelBlocks * aesBlockSize];
        std::memcpy(cipher, in + offset, sizeof cipher);
        decryptTwoBlocks(schedule, rounds, cipher, out + offset);
        // The first plaintext of the pair xors with chain, which is the IV or the previous pair's
        // last ciphertext.
        xorBuffer(chain, out + offset, aesBlockSize);
        // The second block xors with the first ciphertext of the pair, the first 16 bytes of
        // cipher.
        xorBuffer(cipher, out + offset + aesBlockSize, sizeof cipher - aesBlockSize);
        std::memcpy(chain, cipher + sizeof cipher - aesBlockSize, aesBlockSize);
    }
    for (; offset < inLen; offset += aesBlockSize) {
        uint8_t cipher[aesBlockSize];
        std::memcpy(cipher, in + offset, aesBlockSize);
        aesDecryptBlock(schedule, rounds, cipher, out + offset);
        xorBuffer(chain, out + offset, aesBlockSize);
        std::memcpy(chain, cipher, aesBlockSize);
    }

    // Well-formed PKCS#7 only: ciphertext from anywhere else must not pass as plaintext.
    const uint8_t pad = out[inLen - 1];
    if (pad == 0 || pad > aesBlockSize)
        return;
    for (uint32_t i = inLen - pad; i < inLen; ++i)
        if (out[i] != pad)
            return;
    *outLen = int32_t(inLen - pad);
}

namespace {

enum class Direction { Encrypt, Decrypt };

// Reads all of a file. Sizes beyond what the 32-bit cipher interface carries are refused.
std::unique_ptr<uint8_t[]> readFile(const char *path, uint32_t *size)
{
    // Returns null if the file cannot be opened, measured, allocated or fully read.
    FILE *file = std::fopen(path, "rb");
    if (!file)
        return nullptr;
    std::unique_ptr<uint8_t[]> data;
    long length = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        length = std::ftell(file);
    std::rewind(file);
    // The upper bound leaves room for encryption to add a padding block and still fit int32_t.
    if (length >= 0 && length <= long(INT32_MAX - aesBlockSize)) {
        *size = uint32_t(length);
        data.reset(new (std::nothrow) uint8_t[*size + 1]);
        if (data && std::fread(data.get(), 1, *size, file) != *size)
            data.reset();
    }
    std::fclose(file);
    return data;
}

// Returns 0 or -1. A file that was opened but not fully written or closed is removed.
int writeFile(const char *path, const uint8_t *data, uint32_t size)
{
    FILE *file = std::fopen(path, "wb");
    if (!file)
        return -1;
    const bool written = std::fwrite(data, 1, size, file) == size;
    if (std::fclose(file) != 0 || !written) {
        std::remove(path);
        return -1;
    }
    return 0;
}

int cryptFile(Direction direction, const char *inPath, const char *outPath, const uint8_t *key,
              const uint8_t *iv)
{
    uint32_t size = 0;
    const std::unique_ptr<uint8_t[]> input = readFile(inPath, &size);
    if (!input)
        return -1;
    // Encryption output grows to the padded length; decryption output never exceeds the input.
    const uint32_t capacity = direction == Direction::Encrypt ? aesCbcPaddedLength(size) : size;
    const std::unique_ptr<uint8_t[]> output(new (std::nothrow) uint8_t[capacity]);
    if (!output)
        return -1;

    // Only aesCbcDecrypt sets outLen. For encryption it keeps capacity, so the whole buffer is
    // written.
    int32_t outLen = int32_t(capacity);
    if (direction == Direction::Encrypt)
        aesCbcEncrypt(input.get(), size, output.get(), key, iv);
    else
        aesCbcDecrypt(input.get(), size, output.get(), &outLen, key, iv);
    if (outLen < 0)
        return -1;
    return writeFile(outPath, output.get(), uint32_t(outLen));
}

} // namespace

int aesCbcEncryptFile(const char *inPath, const char *outPath, const uint8_t *key,
                      const uint8_t *iv)
{
    return cryptFile(Direction::Encrypt, inPath, outPath, key, iv);
}

int aesCbcDecryptFile(const char *inPath, const char *outPath, const uint8_t *key,
                      const uint8_t *iv)
{
    return cryptFile(Direction::Decrypt, inPath, outPath, key, iv);
}

// Modifies dst in place: dst[i] ^= src[i] for each of length bytes.
void xorBuffer(const uint8_t *src, uint8_t *dst, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i)
        dst[i] ^= src[i];
}

void printHex(const uint8_t *data, uint32_t length)
{
    printHex(stdout, data, length);
}

// Prints two uppercase hex digits per byte, then a newline. An empty input prints only the
// newline.
void printHex(FILE *stream, const uint8_t *data, uint32_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    // A fixed buffer, flushed whenever full, so that any length fits.
    char text[128];
    size_t used = 0;
    for (uint32_t i = 0; i < length; ++i) {
        text[used++] = digits[data[i] >> 4];
        text[used++] = digits[data[i] & 0x0f];
        // Two characters go in per byte and the buffer size is even, so used hits 128 exactly and
        // the buffer is flushed every 64 bytes. After the loop used is below 128, which leaves
        // room for the newline.
        if (used == sizeof text) {
            std::fwrite(text, 1, used, stream);
            used = 0;
        }
    }
    text[used++] = '\n';
    std::fwrite(text, 1, used, stream);
}
