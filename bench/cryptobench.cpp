// Our crypto against OpenSSL's equivalent, pair by pair, in one run. After the usual table it
// prints each pair's throughput ratio (ours / OpenSSL; above 1 means ours is faster).

#include "crypto/aes.h"
#include "crypto/keccak.h"
#include "crypto/sha3.h"
#include "crypto/tablecipher.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A fixed key and IV shared by every CBC benchmark on both sides, so ours and OpenSSL encrypt and
// decrypt the same bytes under the same key.
const uint8_t aesKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                            0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                            0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const uint8_t aesIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The key index that both the table-key and the encryptData benchmarks pass to each side;
// openSslEncryptData relies on both using the same one when it compares their outputs.
constexpr int encryptDataIndex = 25;

// Key tables made up for the benchmark: the cost does not depend on their bytes.
struct BenchTables
{
    uint8_t keyTable[keyTableSize];
    uint8_t keySeedTable[keyTableSize];

    // Fills both tables from fixed formulas truncated to a byte: for i = 40, keyTable gets 283 mod
    // 256 = 27 and keySeedTable gets 521 mod 256 = 9.
    BenchTables()
    {
        for (int i = 0; i < keyTableSize; ++i) {
            keyTable[i] = uint8_t(i * 7 + 3);
            keySeedTable[i] = uint8_t(i * 13 + 1);
        }
    }
};

// Objects in one file are initialised in declaration order, so the tables are filled before
// benchKeys is made from them. The OpenSSL chain below reads benchTables directly.
const BenchTables benchTables;
const TableKeys benchKeys{benchTables.keyTable, benchTables.keySeedTable};

// Deterministic input, so every run and both sides process the same bytes: byte i is (i*131 + 7)
// mod 256, so byte 2 is 269 mod 256 = 13.
std::vector<uint8_t> input(size_t length)
{
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = uint8_t(i * 131 + 7);
    return data;
}

// OpenSSL's best case: algorithms fetched once, contexts reused.
struct OpenSsl
{
    // Fetched and allocated once, when the single instance is first made, and kept for the
    // process; each call below reinitialises a context rather than making one.
    EVP_MD *sha3 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    EVP_CIPHER *cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();

    ~OpenSsl()
    {
        EVP_CIPHER_CTX_free(cipher);
        EVP_MD_CTX_free(md);
        EVP_CIPHER_free(cbc);
        EVP_MD_free(sha3);
    }

    // The init call resets the reused context each time, so no digest carries state into the next;
    // the reported output length is not used, as SHA3-256 always gives 32 bytes.
    void sha3_256(uint8_t *out, const uint8_t *in, size_t inLen)
    {
        unsigned int outLen = 0;
        EVP_DigestInit_ex2(md, sha3, nullptr);
        EVP_DigestUpdate(md, in, inLen);
        EVP_DigestFinal_ex(md, out, &outLen);
    }

    // Keyed afresh on every call, as our CBC functions are.
    int cbc256(bool encrypt, uint8_t *out, const uint8_t *in, int inLen, const uint8_t *key,
               const uint8_t *iv)
    {
        int length = 0;
        int last = 0;
        // The final step adds the padding block when encrypting and strips it when decrypting. So
        // the return is the padded length for encryption (16 bytes in gives 32) and the plaintext
        // length for decryption.
        EVP_CipherInit_ex2(cipher, cbc, key, iv, encrypt ? 1 : 0, nullptr);
        EVP_CipherUpdate(cipher, out, &length, in, inLen);
        EVP_CipherFinal_ex(cipher, out + length, &last);
        return length + last;
    }

    // The table key chain of tablecipher.cpp over OpenSSL's SHA3-256.
    void deriveTableKey(uint32_t keyIndex, uint8_t *key)
    {
        uint32_t position = keyIndex % keyTableSize;
        uint8_t block[256];
        std::memset(block, 0xff, sizeof block);
        uint8_t digest[32];
        // Each of the 256 links hashes a 256-byte block of 0xff whose first byte is the two
        // tables' bytes XORed at the current position; the digest's first byte becomes the next
        // position. The last digest is the key.
        for (int link = 0; link < 256; ++link) {
            block[0] = uint8_t(benchTables.keySeedTable[position] ^ benchTables.keyTable[position]);
            sha3_256(digest, block, sizeof block);
            position = digest[0];
        }
        std::memcpy(key, digest, sizeof digest);
    }

    QByteArray encryptData(const QByteArray &data, int keyIndex)
    {
        uint8_t key[32];
        uint8_t iv[32];
        deriveTableKey(uint32_t(keyIndex), key);
        // The IV is the SHA3-256 of the key; CBC reads only its first 16 bytes, one block.
        sha3_256(iv, key, sizeof key);
        // Room for the plaintext rounded down to whole blocks plus one padding block: 1024 bytes
        // give 1040, 20 give 32.
        QByteArray out(data.size() / 16 * 16 + 16, Qt::Uninitialized);
        cbc256(true, reinterpret_cast<uint8_t *>(out.data()),
               reinterpret_cast<const uint8_t *>(data.constData()), data.size(), key, iv);
        return out;
    }
};

// One instance for the whole run, made on first use, so every OpenSSL benchmark reuses the same
// fetched algorithms and contexts.
OpenSsl &openSsl()
{
    static OpenSsl instance;
    return instance;
}

// Iterations times bytes per iteration; the library divides this by the elapsed time to report
// bytes per second.
void setBytes(benchmark::State &state, size_t length)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}

void oursSha3_256(benchmark::State &state)
{
    const auto data = input(size_t(state.range(0)));
    uint8_t digest[32];
    for (auto _ : state) {
        sha3_256(digest, sizeof digest, data.data(), uint32_t(data.size()));
        // Keeps the digest observable so the compiler cannot drop the hashing as unused.
        benchmark::DoNotOptimize(digest);
    }
    setBytes(state, data.size());
}

void oursSha3Digest(benchmark::State &state)
{
    const auto data = input(size_t(state.range(0)));
    // Built outside the loop, so copying the input into the array is not timed. It is measured
    // against the same OpenSSL function as sha3_256.
    const QByteArray array(reinterpret_cast<const char *>(data.data()), int(data.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(sha3Digest(array));
    setBytes(state, data.size());
}

void openSslSha3_256(benchmark::State &state)
{
    const auto data = input(size_t(state.range(0)));
    uint8_t digest[32];
    for (auto _ : state) {
        openSsl().sha3_256(digest, data.data(), data.size());
        benchmark::DoNotOptimize(digest);
    }
    setBytes(state, data.size());
}

void oursCbcEncrypt(benchmark::State &state)
{
    const auto data = input(size_t(state.range(0)));
    // Sized by our own padded-length function and allocated once, outside the timed loop.
    std::vector<uint8_t> out(aesCbcPaddedLength(uint32_t(data.size())));
    for (auto _ : state) {
        aesCbcEncrypt(data.data(), uint32_t(data.size()), out.data(), aesKey, aesIv);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, data.size());
}

void openSslCbcEncrypt(benchmark::State &state)
{
    const auto data = input(size_t(state.range(0)));
    // One extra block of room for the padding that OpenSSL's final step writes.
    std::vector<uint8_t> out(data.size() + 16);
    for (auto _ : state) {
        openSsl().cbc256(true, out.data(), data.data(), int(data.size()), aesKey, aesIv);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, data.size());
}

// Ciphertext of range(0) plaintext bytes: the plaintext length is what both sides report.
std::vector<uint8_t> cipherFor(size_t length)
{
    const auto data = input(length);
    std::vector<uint8_t> cipher(aesCbcPaddedLength(uint32_t(length)));
    aesCbcEncrypt(data.data(), uint32_t(length), cipher.data(), aesKey, aesIv);
    return cipher;
}

void oursCbcDecrypt(benchmark::State &state)
{
    // Both decrypt benchmarks start from this same ciphertext made by our encryption, so the
    // OpenSSL side also decrypts what ours produced.
    const auto cipher = cipherFor(size_t(state.range(0)));
    std::vector<uint8_t> out(cipher.size());
    int32_t outLen = 0;
    for (auto _ : state) {
        aesCbcDecrypt(cipher.data(), uint32_t(cipher.size()), out.data(), &outLen, aesKey, aesIv);
        benchmark::DoNotOptimize(out.data());
    }
    // Checked once after the loop. A length other than the plaintext's marks the benchmark as
    // errored; RatioReporter then keeps no time for it, so its pair prints no ratio.
    if (outLen != state.range(0))
        state.SkipWithError("decryption failed");
    setBytes(state, size_t(state.range(0)));
}

void openSslCbcDecrypt(benchmark::State &state)
{
    const auto cipher = cipherFor(size_t(state.range(0)));
    // EVP decryption may write up to one block beyond the input length, hence the extra 16 bytes.
    std::vector<uint8_t> out(cipher.size() + 16);
    int outLen = 0;
    for (auto _ : state) {
        outLen =
            openSsl().cbc256(false, out.data(), cipher.data(), int(cipher.size()), aesKey, aesIv);
        benchmark::DoNotOptimize(out.data());
    }
    if (outLen != state.range(0))
        state.SkipWithError("decryption failed");
    setBytes(state, size_t(state.range(0)));
}

void oursDeriveTableKey(benchmark::State &state)
{
    uint8_t key[32];
    for (auto _ : state) {
        deriveTableKey(benchKeys, encryptDataIndex, key);
        benchmark::DoNotOptimize(key);
    }
    // Counts keys derived per second; there is no byte size, so the pair is registered with size 0
    // and no argument.
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void openSslDeriveTableKey(benchmark::State &state)
{
    uint8_t key[32];
    for (auto _ : state) {
        openSsl().deriveTableKey(encryptDataIndex, key);
        benchmark::DoNotOptimize(key);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void oursEncryptData(benchmark::State &state)
{
    const auto data = input(size_t(state.range(0)));
    const QByteArray array(reinterpret_cast<const char *>(data.data()), int(data.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(encryptData(benchKeys, array, encryptDataIndex));
    setBytes(state, data.size());
}

void openSslEncryptData(benchmark::State &state)
{
    const auto data = input(size_t(state.range(0)));
    const QByteArray array(reinterpret_cast<const char *>(data.data()), int(data.size()));
    // Compared once, before timing. If OpenSSL's chain and encryptData give different bytes, the
    // benchmark is marked errored and its ratio is not printed.
    if (openSsl().encryptData(array, encryptDataIndex) !=
        encryptData(benchKeys, array, encryptDataIndex))
        state.SkipWithError("OpenSSL equivalent disagrees");
    for (auto _ : state)
        benchmark::DoNotOptimize(openSsl().encryptData(array, encryptDataIndex));
    setBytes(state, data.size());
}

// The names are the full run names the reporter keys its times by, size suffix included, such as
// encryptData/ours/1024.
struct Pair
{
    std::string ours;
    std::string openSsl;
    double target;    // 0: no target
    bool softwareAes; // the target holds against OpenSSL without AES-NI
};

// Filled by addPair in registration order and read after all benchmarks have run; the ratios print
// in this order.
std::vector<Pair> pairs;

// Each benchmark runs this often; the ratios use the fastest repetition of each side, which is
// the least disturbed by other work on the machine.
constexpr int repetitions = 5;

// A benchmark without a size gets no argument, so its run name has none and matches a pair name
// without a suffix.
benchmark::internal::Benchmark *repeated(benchmark::internal::Benchmark *benchmark, int64_t size)
{
    if (size != 0)
        benchmark->Arg(size);
    return benchmark->Repetitions(repetitions);
}

// A size of 0 stands for the pairs that take none.
void addPair(const std::string &name, void (*ours)(benchmark::State &),
             void (*reference)(benchmark::State &), std::vector<int64_t> sizes, double target = 0,
             bool softwareAes = false)
{
    // Each size becomes its own pair of registrations. main calls addPair twice for one name with
    // different sizes, so those sizes can carry different targets.
    for (int64_t size : sizes) {
        const std::string suffix = size == 0 ? "" : "/" + std::to_string(size);
        repeated(benchmark::RegisterBenchmark((name + "/ours").c_str(), ours), size);
        repeated(benchmark::RegisterBenchmark((name + "/openssl").c_str(), reference), size);
        pairs.push_back({name + "/ours" + suffix, name + "/openssl" + suffix, target, softwareAes});
    }
}

// Shows the mean, median and spread of the repetitions, and keeps the fastest CPU time per
// iteration of every benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> seconds;

    // Only the aggregate rows go to the console. Each single repetition is instead folded into
    // seconds, keeping its lowest per-iteration CPU time, and errored runs are left out.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        std::vector<Run> aggregates;
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate) {
                aggregates.push_back(run);
            } else if (!run.error_occurred) {
                // The key uses only the function name and argument, so every repetition of one
                // benchmark lands on the same key as the pair's name.
                const std::string name = run.run_name.function_name +
                                         (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
                const double time = run.GetAdjustedCPUTime();
                const auto known = seconds.find(name);
                if (known == seconds.end() || time < known->second)
                    seconds[name] = time;
            }
        }
        ConsoleReporter::ReportRuns(aggregates);
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Targets: the Keccak permutations at 8 KiB; AES against OpenSSL's software AES.
    addPair("SHA3-256 sha3_256", oursSha3_256, openSslSha3_256, {16, 256});
    addPair("SHA3-256 sha3_256", oursSha3_256, openSslSha3_256, {8192}, 0.9);
    addPair("SHA3-256 sha3Digest", oursSha3Digest, openSslSha3_256, {16, 256});
    addPair("SHA3-256 sha3Digest", oursSha3Digest, openSslSha3_256, {8192}, 0.9);
    addPair("AES-256-CBC encrypt", oursCbcEncrypt, openSslCbcEncrypt, {16, 1024, 8192}, 0.7, true);
    addPair("AES-256-CBC decrypt", oursCbcDecrypt, openSslCbcDecrypt, {16, 1024, 8192}, 0.7, true);
    addPair("deriveTableKey", oursDeriveTableKey, openSslDeriveTableKey, {0});
    addPair("encryptData", oursEncryptData, openSslEncryptData, {1024});

    // Initialize removes the library's own flags from argv; anything left over is reported and
    // ends the run with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // OpenSSL reads this variable to mask CPU features. Targets marked softwareAes are judged only
    // when it is set, since they are meant to hold against software AES.
    const char *cap = std::getenv("OPENSSL_ia32cap");
    std::printf("\nThroughput ratio, ours / OpenSSL (OPENSSL_ia32cap=%s)\n", cap ? cap : "unset");
    for (const Pair &pair : pairs) {
        const auto ours = reporter.seconds.find(pair.ours);
        const auto reference = reporter.seconds.find(pair.openSsl);
        // A pair with a side missing, because it errored or a filter left it unrun, is skipped.
        if (ours == reporter.seconds.end() || reference == reporter.seconds.end())
            continue;
        // Times are per iteration, so OpenSSL's time over ours is the throughput ratio: 2.0 µs
        // against 2.5 µs gives 0.8.
        const double ratio = reference->second / ours->second;
        std::printf("  %-32s %6.3f", pair.ours.c_str(), ratio);
        if (pair.target > 0 && (!pair.softwareAes || cap))
            std::printf("   (target %.2f: %s)", pair.target,
                        ratio >= pair.target ? "met" : "MISSED");
        std::printf("\n");
    }
    return 0;
}
