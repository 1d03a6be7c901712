/*
 * Derives a 32-byte AES key from two byte tables and a key index by walking a hash chain, then
 * runs AES-CBC from aes.h under that key and an IV hashed from it. Each link XORs the two tables
 * at the current position and digests a 0xFF-filled block that starts with that byte. The first
 * byte of each digest picks the next position, and the last digest is the key. The buffer, file
 * and QByteArray ciphers all go through deriveTableKeyAndIv, so one index always yields the same
 * key and IV.
 */
#include "crypto/tablecipher.h"

#include "crypto/aes.h"
#include "crypto/keccak.h"

#include <cstring>

namespace {

// There are 256 links: the key index sets the first position, and each later position comes from
// the previous digest.
constexpr int chainLength = 256;
constexpr int chainBlockSize = 256;

const uint8_t *bytes(const QByteArray &data)
{
    return reinterpret_cast<const uint8_t *>(data.constData());
}

// One link of the chain: the digest of a block of 0xFF bytes whose first byte is the two tables
// mixed at the position the previous link chose.
void chainLink(uint8_t mixed, uint8_t *digest)
{
    uint8_t block[chainBlockSize];
    std::memset(block, 0xff, sizeof block);
    block[0] = mixed;
    sha3_256(digest, tableKeySize, block, sizeof block);
}

} // namespace

void deriveTableKey(const TableKeys &tables, uint32_t keyIndex, uint8_t *key)
{
    // Only the first link can read position 256, because later positions are one digest byte, 0 to
    // 255. For example, keyIndex 260 starts at position 3.
    uint32_t position = keyIndex % keyTableSize;
    uint8_t digest[tableKeySize];
    for (int link = 0; link < chainLength; ++link) {
        chainLink(uint8_t(tables.keySeedTable[position] ^ tables.keyTable[position]), digest);
        position = digest[0];
    }
    // The key is the last link's digest alone; earlier digests matter only through the positions
    // they chose.
    std::memcpy(key, digest, tableKeySize);
}

uint8_t tableChainStep(uint8_t mixed)
{
    uint8_t digest[tableKeySize];
    chainLink(mixed, digest);
    return digest[0];
}

void deriveTableKeyAndIv(const TableKeys &tables, uint32_t keyIndex, uint8_t *key, uint8_t *iv)
{
    deriveTableKey(tables, keyIndex, key);
    uint8_t digest[32];
    // The IV depends on the key alone, so equal plaintexts under one index give equal ciphertexts.
    sha3_256(digest, sizeof digest, key, tableKeySize);
    std::memcpy(iv, digest, aesBlockSize);
}

void tableEncrypt(const TableKeys &tables, int keyIndex, const uint8_t *in, int inLen, uint8_t *out)
{
    if (inLen < 0)
        return;
    uint8_t key[tableKeySize];
    uint8_t iv[aesBlockSize];
    deriveTableKeyAndIv(tables, uint32_t(keyIndex), key, iv);
    aesCbcEncrypt(in, uint32_t(inLen), out, key, iv);
}

void tableDecrypt(const TableKeys &tables, int keyIndex, const uint8_t *in, int inLen, uint8_t *out,
                  int *outLen)
{
    *outLen = -1;
    if (inLen < 0)
        return;
    uint8_t key[tableKeySize];
    uint8_t iv[aesBlockSize];
    deriveTableKeyAndIv(tables, uint32_t(keyIndex), key, iv);
    int32_t length = -1;
    aesCbcDecrypt(in, uint32_t(inLen), out, &length, key, iv);
    *outLen = length;
}

int tableEncryptFile(const TableKeys &tables, int keyIndex, const char *inPath, const char *outPath)
{
    uint8_t key[tableKeySize];
    uint8_t iv[aesBlockSize];
    deriveTableKeyAndIv(tables, uint32_t(keyIndex), key, iv);
    return aesCbcEncryptFile(inPath, outPath, key, iv);
}

int tableDecryptFile(const TableKeys &tables, int keyIndex, const char *inPath, const char *outPath)
{
    uint8_t key[tableKeySize];
    uint8_t iv[aesBlockSize];
    deriveTableKeyAndIv(tables, uint32_t(keyIndex), key, iv);
    return aesCbcDecryptFile(inPath, outPath, key, iv);
}

QByteArray encryptData(const TableKeys &tables, const QByteArray &data, int keyIndex)
{
    // Sized for the padded ciphertext, which tableEncrypt fills entirely.
    QByteArray cipher(int(aesCbcPaddedLength(uint32_t(data.size()))), Qt::Uninitialized);
    tableEncrypt(tables, keyIndex, bytes(data), data.size(),
                 reinterpret_cast<uint8_t *>(cipher.data()));
    return cipher;
}

QByteArray decryptData(const TableKeys &tables, const QByteArray &data, int keyIndex)
{
    // Malformed lengths are refused before the 513 permutations of the key derivation.
    if (data.isEmpty() || data.size() % aesBlockSize != 0)
        return QByteArray();
    // CBC plaintext is never longer than its ciphertext, so this size bounds the output before it
    // is truncated to the decrypted length.
    QByteArray plain(data.size(), Qt::Uninitialized);
    int length = -1;
    tableDecrypt(tables, keyIndex, bytes(data), data.size(),
                 reinterpret_cast<uint8_t *>(plain.data()), &length);
    if (length < 0)
        return QByteArray();
    plain.truncate(length);
    return plain;
}
