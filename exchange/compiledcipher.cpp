/*
 * Binds the table ciphers to the compiled-in key table. The seed-taking overloads pair that table
 * with the caller's seed table, and the QByteArray pair uses the compiled-in seed table as well.
 * Each function only builds the TableKeys and forwards, so keys, IVs and error results are those
 * of tablecipher.cpp.
 */
#include "exchange/compiledcipher.h"

#include "crypto/tablecipher.h"
#include "exchange/compiledevent.h"

namespace {

// Only the pointer is stored, so seed must hold keyTableSize bytes for as long as the returned
// value is used.
TableKeys withSeed(const uint8_t *seed)
{
    return TableKeys{compiledKeyTable, seed};
}

} // namespace

void deriveTableKey(const uint8_t *seed, uint32_t keyIndex, uint8_t *key)
{
    deriveTableKey(withSeed(seed), keyIndex, key);
}

void tableEncrypt(const uint8_t *seed, int keyIndex, const uint8_t *in, int inLen, uint8_t *out)
{
    tableEncrypt(withSeed(seed), keyIndex, in, inLen, out);
}

void tableDecrypt(const uint8_t *seed, int keyIndex, const uint8_t *in, int inLen, uint8_t *out,
                  int *outLen)
{
    tableDecrypt(withSeed(seed), keyIndex, in, inLen, out, outLen);
}

int tableEncryptFile(const uint8_t *seed, int keyIndex, const char *inPath, const char *outPath)
{
    return tableEncryptFile(withSeed(seed), keyIndex, inPath, outPath);
}

int tableDecryptFile(const uint8_t *seed, int keyIndex, const char *inPath, const char *outPath)
{
    return tableDecryptFile(withSeed(seed), keyIndex, inPath, outPath);
}

QByteArray encryptData(QByteArray data, int keyIndex)
{
    return encryptData(compiledTableKeys(), data, keyIndex);
}

QByteArray decryptData(QByteArray data, int keyIndex)
{
    return decryptData(compiledTableKeys(), data, keyIndex);
}
