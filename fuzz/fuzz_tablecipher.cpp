// Table decryption of any bytes under any key index. Input: four bytes of key index, then the
// ciphertext. What decrypts must encrypt back to the same ciphertext (the IV is fixed per key).
// The keys are cached; one input in sixteen also goes through the wrappers that derive theirs.
#include "crypto/tablecipher.h"
#include "fuzz/fuzzkeys.h"
#include "tests/support/reportfixture.h"

#include <QCoreApplication>

#include <cstdlib>
#include <cstring>

namespace {

TableKeys tables{};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    static const EventFile event = reportfixture::event(3);
    tables = event.tableKeys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    int32_t keyIndex = 0;
    std::memcpy(&keyIndex, data, sizeof keyIndex);
    const QByteArray ciphertext(reinterpret_cast<const char *>(data + 4),
                                static_cast<int>(size - 4));
    const fuzzkeys::KeyAndIv &key = fuzzkeys::key(tables, keyIndex);
    QByteArray plain(ciphertext.size(), 0);
    int32_t length = -1;
    aesCbcDecrypt(reinterpret_cast<const uint8_t *>(ciphertext.constData()),
                  static_cast<uint32_t>(ciphertext.size()),
                  reinterpret_cast<uint8_t *>(plain.data()), &length, key.key.data(),
                  key.iv.data());
    if (length >= 0) {
        plain.truncate(length);
        if (fuzzkeys::encrypt(key, plain) != ciphertext)
            std::abort();
    }
    if ((data[0] & 0x0f) == 0) {
        const QByteArray wrapped = decryptData(tables, ciphertext, keyIndex);
        if (wrapped != (length > 0 ? plain : QByteArray()))
            std::abort();
    }
    return 0;
}
