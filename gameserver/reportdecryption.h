#ifndef REPORTDECRYPTION_H
#define REPORTDECRYPTION_H

#include "crypto/aes.h"
#include "crypto/tablecipher.h"

#include <QByteArray>

#include <array>

typedef struct evp_cipher_st EVP_CIPHER;

// The server's side of the reports' encryption: the key and IV of every key index, derived once
// at start (a derivation costs 257 digests), and AES-256-CBC by OpenSSL, whose hardware AES
// decrypts a report many times faster than the game's portable AES. The tests hold the two to
// the same results. Safe to use from several threads at once.
class ReportDecryption
{
public:
    explicit ReportDecryption(const TableKeys &tables);
    ~ReportDecryption();
    ReportDecryption(const ReportDecryption &) = delete;
    ReportDecryption &operator=(const ReportDecryption &) = delete;

    // The plaintext under the key of keyIndex (only keyIndex mod 257 counts), as decryptData
    // gives it; false when the ciphertext is not whole blocks ending in well-formed PKCS#7
    // padding.
    bool decrypt(const QByteArray &ciphertext, int keyIndex, QByteArray *plain) const;
    // False when OpenSSL offers no AES-256-CBC (a broken installation): every report would then
    // look forged, so the server does not start.
    static bool available();

private:
    struct Key
    {
        std::array<unsigned char, tableKeySize> key;
        std::array<unsigned char, aesBlockSize> iv;
    };
    std::array<Key, tableKeyCount> keys;
    EVP_CIPHER *cipher;
};

#endif
