#ifndef COMPILEDCIPHER_H
#define COMPILEDCIPHER_H

#include <QByteArray>

#include <cstdint>

// The table ciphers of tablecipher.h bound to the game's compiled-in key table: the functions
// take only the seed table, or, for the QByteArray pair, use the compiled-in seed table too.

void deriveTableKey(const uint8_t *seed, uint32_t keyIndex, uint8_t *key);
void tableEncrypt(const uint8_t *seed, int keyIndex, const uint8_t *in, int inLen, uint8_t *out);
void tableDecrypt(const uint8_t *seed, int keyIndex, const uint8_t *in, int inLen, uint8_t *out,
                  int *outLen);
int tableEncryptFile(const uint8_t *seed, int keyIndex, const char *inPath, const char *outPath);
int tableDecryptFile(const uint8_t *seed, int keyIndex, const char *inPath, const char *outPath);

QByteArray encryptData(QByteArray data, int keyIndex);
// An empty array when data is not well-formed ciphertext for that key.
QByteArray decryptData(QByteArray data, int keyIndex);

#endif
