#ifndef FUZZKEYS_H
#define FUZZKEYS_H

#include "crypto/aes.h"
#include "crypto/tablecipher.h"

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

// Deriving a key costs 257 hashes, far more than the code under test; each of the event's keys
// is derived once per run, the way the server does at start.
inline const KeyAndIv &key(const TableKeys &tables, int keyIndex)
{
    static std::array<std::optional<KeyAndIv>, tableKeyCount> cache;
    std::optional<KeyAndIv> &entry = cache[static_cast<uint32_t>(keyIndex) % cache.size()];
    if (!entry) {
        KeyAndIv derived{};
        deriveTableKeyAndIv(tables, static_cast<uint32_t>(keyIndex), derived.key.data(),
                            derived.iv.data());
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
