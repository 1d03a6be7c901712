#include "provisioning/keytables.h"

#include <QSet>
#include <QVector>

#include <utility>

// Each link of the key chain hashes the mixed byte (keyTable XOR keySeedTable) at one position,
// and the next link reads the position tableChainStep gives for that byte. A key is the digest
// of the last link's byte, which sits at a position that tableChainStep reaches, so no tables
// give more keys than it reaches positions. Random tables give far fewer: the chain, a random
// map on the mixed bytes, falls into its few cycles within 256 links.

namespace {

constexpr int mixedByteCount = 256;

} // namespace

int distinctReportKeys(const TableKeys &tables)
{
    QSet<QByteArray> keys;
    for (int index = 0; index < tableKeyCount; ++index) {
        uint8_t key[tableKeySize];
        deriveTableKey(tables, uint32_t(index), key);
        keys.insert(QByteArray(reinterpret_cast<const char *>(key), tableKeySize));
    }
    return keys.size();
}

int mostDistinctReportKeys()
{
    QSet<int> reached;
    for (int mixed = 0; mixed < mixedByteCount; ++mixed)
        reached.insert(tableChainStep(uint8_t(mixed)));
    return reached.size();
}

void drawKeyTables(RandomSource &random, QByteArray *keyTable, QByteArray *keySeedTable)
{
    // For each reachable position one of the bytes that lead to it is chosen, and the tables
    // put these bytes at the reachable positions in a random order. The chain then permutes
    // the chosen bytes, so it never merges two of them, and every reachable index starts it on
    // a byte of its own: each reachable position gives a key of its own.
    QVector<QVector<int>> leadingTo(mixedByteCount);
    for (int mixed = 0; mixed < mixedByteCount; ++mixed)
        leadingTo[tableChainStep(uint8_t(mixed))].append(mixed);
    QVector<int> positions;
    QVector<int> chosen;
    for (int position = 0; position < mixedByteCount; ++position) {
        const QVector<int> &bytes = leadingTo.at(position);
        if (bytes.isEmpty())
            continue;
        positions.append(position);
        chosen.append(bytes.at(random.below(bytes.size())));
    }
    for (int i = chosen.size() - 1; i > 0; --i)
        std::swap(chosen[i], chosen[random.below(i + 1)]);

    // The other positions are only ever first links; any byte serves there.
    QByteArray mixed(keyTableSize, '\0');
    for (char &byte : mixed)
        byte = char(random.below(mixedByteCount));
    for (int i = 0; i < positions.size(); ++i)
        mixed[positions.at(i)] = char(chosen.at(i));

    QByteArray seed(keyTableSize, '\0');
    for (char &byte : seed)
        byte = char(random.below(mixedByteCount));
    QByteArray key(keyTableSize, '\0');
    for (int i = 0; i < keyTableSize; ++i)
        key[i] = char(mixed.at(i) ^ seed.at(i));
    *keyTable = key;
    *keySeedTable = seed;
}
