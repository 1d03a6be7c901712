#ifndef FUZZKEYS_H
#define FUZZKEYS_H

#include "aes.h"
#include "sha3.h"
#include "tablecipher.h"

#include <QByteArray>

#include <array>
#include <cstdint>
#include <optional>

namespace fuzzkeys {

struct KeyAndIv
{
    std::array<uint8_t, tableKeySize> key;
    std::array<uint8_t, aesBlockSize> iv;
};

// Deriving a key costs 257 hashes, far more than the code under test; each of the 257 keys is
// derived once per run, the way the server does at start.
inline const KeyAndIv &key(const TableKeys &tables, int keyIndex)
{
    static std::array<std::optional<KeyAndIv>, 257> cache;
    std::optional<KeyAndIv> &entry = cache[static_cast<uint32_t>(keyIndex) % cache.size()];
    if (!entry) {
        KeyAndIv derived{};
        deriveTableKey(tables, static_cast<uint32_t>(keyIndex), derived.key.data());
        const QByteArray digest = sha3Digest(QByteArray(
            reinterpret_cast<const char *>(derived.key.data()), int(derived.key.size())));
        std::copy_n(digest.constData(), derived.iv.size(), derived.iv.begin());
        entry = derived;
    }
    return *entry;
}

inline QByteArray encrypt(const KeyAndIv &key, const QByteArray &plain)
{
    QByteArray out(static_cast<int>(aesCbcPaddedLength(static_cast<uint32_t>(plain.size()))), 0);
    aesCbcEncrypt(reinterpret_cast<const uint8_t *>(plain.constData()),
                  static_cast<uint32_t>(plain.size()), reinterpret_cast<uint8_t *>(out.data()),
                  key.key.data(), key.iv.data());
    return out;
}

} // namespace fuzzkeys

#endif
