/*
 * Small inline helpers that let the crypto tests get expected results from OpenSSL's EVP interface
 * rather than from the code under test. They provide byte-pointer views of QByteArray, seeded
 * random data, a one-shot digest and a one-shot AES-256-CBC. Each EVP context is held in a
 * unique_ptr with its free function, so it is released on every return path.
 */
#ifndef OPENSSLREFERENCE_H
#define OPENSSLREFERENCE_H

// OpenSSL's EVP functions as the independent reference for the crypto tests.

#include <QByteArray>
#include <QRandomGenerator>

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

namespace reference {

inline const uint8_t *bytes(const QByteArray &data)
{
    // Views Qt's char storage as unsigned bytes for C interfaces; the pointer stays valid only
    // while the array is not changed.
    return reinterpret_cast<const uint8_t *>(data.constData());
}

inline uint8_t *bytes(QByteArray &data)
{
    // Non-const data() detaches a shared array first, so writes through this pointer do not reach
    // copies.
    return reinterpret_cast<uint8_t *>(data.data());
}

inline QByteArray randomBytes(QRandomGenerator &random, int length)
{
    QByteArray data(length, Qt::Uninitialized);
    // bounded(256) yields 0 to 255, so any byte value can appear, and the same seed gives the same
    // bytes.
    for (char &b : data)
        b = char(random.bounded(256));
    return data;
}

// outLength bytes of the digest or, for SHAKE, of the output stream.
inline QByteArray digest(const EVP_MD *md, const QByteArray &data, int outLength)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    QByteArray out(outLength, Qt::Uninitialized);
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), data.constData(), size_t(data.size()));
    // Extendable-output functions such as SHAKE produce exactly outLength bytes; fixed digests are
    // finalised into an EVP_MAX_MD_SIZE buffer and cut to their first outLength bytes.
    if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) {
        EVP_DigestFinalXOF(ctx.get(), bytes(out), size_t(outLength));
    } else {
        unsigned int full = 0;
        QByteArray whole(EVP_MAX_MD_SIZE, Qt::Uninitialized);
        EVP_DigestFinal_ex(ctx.get(), bytes(whole), &full);
        out = whole.left(outLength);
    }
    return out;
}

// AES-256-CBC with PKCS#7 padding, or without when padding is false. Empty on failure.
inline QByteArray aes256Cbc(bool encrypt, const QByteArray &key, const QByteArray &iv,
                            const QByteArray &data, bool padding = true)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    // One block of extra room, because padded encryption adds 1 to 16 bytes; length + last trims
    // the array to what was written.
    QByteArray out(data.size() + 16, Qt::Uninitialized);
    int length = 0;
    int last = 0;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv),
                          encrypt ? 1 : 0) != 1)
        return QByteArray();
    // With padding off, finalising fails unless the input is whole blocks, and decryption leaves
    // the padding bytes in the output.
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    if (EVP_CipherUpdate(ctx.get(), bytes(out), &length, bytes(data), data.size()) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), bytes(out) + length, &last) != 1)
        return QByteArray();
    out.truncate(length + last);
    return out;
}

} // namespace reference

#endif
