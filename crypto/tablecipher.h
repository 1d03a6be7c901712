#ifndef TABLECIPHER_H
#define TABLECIPHER_H

#include <QByteArray>

#include <cstdint>

// AES-256-CBC under a key derived from two 257-byte tables of key material and a key index,
// with the IV derived from the key. The ciphertext carries neither key index nor IV.

constexpr int tableKeySize = 32;
constexpr int keyTableSize = 257;
// Key indices count modulo the table size: an event has this many distinct keys.
constexpr int tableKeyCount = keyTableSize;

// The two tables of one event, keyTableSize bytes each.
struct TableKeys
{
    const unsigned char *keyTable;
    const unsigned char *keySeedTable;
};

// Derives the 32-byte key for keyIndex from the tables. Only keyIndex mod 257 matters.
void deriveTableKey(const TableKeys &tables, uint32_t keyIndex, uint8_t *key);
// The table position that the link after one of mixed byte `mixed` reads: the chain moves from
// link to link by this map and the tables alone, which is what drawing tables for many
// distinct keys follows. The mixed byte of a position is keyTable XOR keySeedTable there.
uint8_t tableChainStep(uint8_t mixed);
// The key and the IV that the ciphers below use: the IV is the first aesBlockSize bytes of the
// key's SHA3-256 digest. For callers that derive each key once and keep it.
void deriveTableKeyAndIv(const TableKeys &tables, uint32_t keyIndex, uint8_t *key, uint8_t *iv);

// The buffer and file ciphers of aes.h under the key and IV of keyIndex. keyIndex is taken as
// unsigned, so -1 equals 0. tableEncrypt writes aesCbcPaddedLength(inLen) bytes, nothing for a
// negative inLen.
void tableEncrypt(const TableKeys &tables, int keyIndex, const uint8_t *in, int inLen,
                  uint8_t *out);
// *outLen receives the plaintext length, or -1 for malformed ciphertext.
void tableDecrypt(const TableKeys &tables, int keyIndex, const uint8_t *in, int inLen, uint8_t *out,
                  int *outLen);
// 0 on success, -1 on failure, as aesCbcEncryptFile and aesCbcDecryptFile.
int tableEncryptFile(const TableKeys &tables, int keyIndex, const char *inPath,
                     const char *outPath);
int tableDecryptFile(const TableKeys &tables, int keyIndex, const char *inPath,
                     const char *outPath);

QByteArray encryptData(const TableKeys &tables, const QByteArray &data, int keyIndex);
// An empty array when data is not well-formed ciphertext for that key.
QByteArray decryptData(const TableKeys &tables, const QByteArray &data, int keyIndex);

#endif
