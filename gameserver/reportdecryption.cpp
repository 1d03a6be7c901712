#include "gameserver/reportdecryption.h"

#include <openssl/evp.h>

#include <memory>

namespace {

struct ContextFree
{
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};

// One context per thread, set up afresh for each ciphertext.
EVP_CIPHER_CTX *threadContext()
{
    thread_local const std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context(EVP_CIPHER_CTX_new());
    return context.get();
}

} // namespace

ReportDecryption::ReportDecryption(const TableKeys &tables)
    // Fetched once: a lookup by name for every ciphertext would cost more than its blocks.
    : cipher(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr))
{
    for (int index = 0; index < tableKeyCount; ++index) {
        Key &entry = keys[static_cast<size_t>(index)];
        deriveTableKeyAndIv(tables, static_cast<uint32_t>(index), entry.key.data(),
                            entry.iv.data());
    }
}

ReportDecryption::~ReportDecryption()
{
    EVP_CIPHER_free(cipher);
}

bool ReportDecryption::available()
{
    EVP_CIPHER *fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER_free(fetched);
    return fetched != nullptr;
}

bool ReportDecryption::decrypt(const QByteArray &ciphertext, int keyIndex, QByteArray *plain) const
{
    if (ciphertext.isEmpty() || ciphertext.size() % aesBlockSize != 0 || keyIndex < 0)
        return false;
    const Key &entry = keys[static_cast<size_t>(keyIndex % tableKeyCount)];
    EVP_CIPHER_CTX *context = threadContext();
    // OpenSSL documents room for one block more than the input.
    plain->resize(ciphertext.size() + aesBlockSize);
    auto *out = reinterpret_cast<unsigned char *>(plain->data());
    int written = 0;
    int last = 0;
    // The final step checks the padding as aesCbcDecrypt does: a last byte of 1 to 16, repeated
    // as often as it says.
    if (!context || !cipher ||
        EVP_DecryptInit_ex2(context, cipher, entry.key.data(), entry.iv.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(context, out, &written,
                          reinterpret_cast<const unsigned char *>(ciphertext.constData()),
                          ciphertext.size()) != 1 ||
        EVP_DecryptFinal_ex(context, out + written, &last) != 1) {
        plain->clear();
        return false;
    }
    plain->truncate(written + last);
    return true;
}
