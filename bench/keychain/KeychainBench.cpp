// open + unlock + one generic-password read + lock on a keychain of 200 items, against reading the same
// file and decrypting it with OpenSSL directly (the same KDF and cipher, no item parsing, no checks).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "Frameworks/Security/KeychainFile.h"
#include "Frameworks/Security/SecKeychain.h"

namespace {

// Times one keychain lookup in two ways: through the sec:: API and by raw OpenSSL calls that know
// the file's layout. Both benchmarks take their path from a shared fixture, which is built on
// first use and lives until the process exits, so they measure the same bytes. Each iteration
// starts from the file and the password again, and any failed decryption or lookup aborts the run
// rather than yielding a misleading time.
constexpr int kItems = 200;
const std::string kPassword = "6F1C2E4A-9B7D-4C3E-8A2F-1D0E5B6C7A89";
// Mixed into the HKDF derivation, so it must match byte for byte what the keychain was written
// with; one changed character gives another key and the GCM tag check fails.
constexpr const char* kInfo = "keychain aes-256-gcm and password check";

struct Fixture {
    std::string folder, path;
    Fixture() {
        // mkdtemp fills in the X's in place, hence a writable array rather than a pointer to a
        // literal.
        char templ[] = "/tmp/bx-keychain-bench-XXXXXX";
        folder = mkdtemp(templ);
        path = folder + "/agent.keychain";
        sec::SecKeychainRef keychain;
        if (sec::SecKeychainCreate(path, static_cast<uint32_t>(kPassword.size()), kPassword.data(), false, nullptr,
                                   &keychain) != sec::errSecSuccess)
            std::abort();
        for (int i = 0; i < kItems; ++i) {
            // Values are close in size but distinct: item 0 holds 48 bytes, item 150 holds 50.
            const std::string value = "value-" + std::to_string(i) + "-" + std::string(40, 'v');
            if (sec::SecItemAdd({{std::string(sec::kSecClass), sec::kSecClassGenericPassword},
                                 {std::string(sec::kSecUseKeychain), keychain},
                                 {std::string(sec::kSecAttrAccount), "key-" + std::to_string(i)},
                                 {std::string(sec::kSecAttrDescription), "Brellix Agent Secure Store"},
                                 {std::string(sec::kSecValueData), ns::Data(value.begin(), value.end())}},
                                nullptr) != sec::errSecSuccess)
                std::abort();
        }
    }
    ~Fixture() { std::filesystem::remove_all(folder); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_KeychainOpenUnlockReadLock(benchmark::State& state) {
    // Taken before the loop, so creating the keychain and adding its items is not timed.
    const std::string& path = fixture().path;
    for (auto _ : state) {
        sec::SecKeychainRef keychain;
        sec::SecKeychainOpen(path, &keychain);
        if (sec::SecKeychainUnlock(keychain, static_cast<uint32_t>(kPassword.size()), kPassword.data(), true) !=
            sec::errSecSuccess)
            std::abort();
        sec::SecValue result;
        // The search list confines the lookup to this keychain, and the account must be one the
        // fixture added: 150 works because it is below kItems.
        if (sec::SecItemCopyMatching({{std::string(sec::kSecClass), sec::kSecClassGenericPassword},
                                      {std::string(sec::kSecMatchSearchList), sec::SecArray{keychain}},
                                      {std::string(sec::kSecAttrAccount), "key-150"},
                                      {std::string(sec::kSecAttrDescription), "Brellix Agent Secure Store"},
                                      {std::string(sec::kSecMatchLimit), sec::kSecMatchLimitOne},
                                      {std::string(sec::kSecReturnData), true}},
                                     &result) != sec::errSecSuccess)
            std::abort();
        benchmark::DoNotOptimize(result);
        // Part of the timed cycle, and it keeps an iteration from leaving its keychain unlocked
        // for the next.
        sec::SecKeychainLock(keychain);
    }
}
BENCHMARK(BM_KeychainOpenUnlockReadLock)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_OpenSslReadAndDecrypt(benchmark::State& state) {
    namespace kf = sec::keychainfile;
    const std::string& path = fixture().path;
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The size comes from seeking to the end; pread then takes its own offset 0, so no seek
        // back is needed.
        ns::Data file(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
        if (pread(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) std::abort();
        close(fd);
        // AES-256 uses the first 32 bytes only. All 48 are derived because SHA-256 HKDF yields 32
        // per round, so the check costs a second round.
        unsigned char key[48];  // the AES key, then the password check
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
        // The context holds its own reference to the KDF.
        EVP_KDF_free(kdf);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(kPassword.data()),
                                              kPassword.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, file.data() + 16, 16),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo), std::strlen(kInfo)),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_KDF_derive(kctx, key, sizeof key, params) != 1) std::abort();
        EVP_KDF_CTX_free(kctx);
        // The ciphertext lies between the header and the trailing tag.
        const size_t body = file.size() - kf::kHeaderSize - kf::kTagSize;
        ns::Data plain(body);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0, last = 0;
        // GCM fixes the order: key and nonce (12 bytes by default, from offset 48), the header as
        // authenticated data with no output buffer, the ciphertext, then the expected tag, which
        // must be set before the final call compares it.
        if (EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, file.data() + 48) != 1 ||
            EVP_DecryptUpdate(ctx, nullptr, &n, file.data(), static_cast<int>(kf::kHeaderSize)) != 1 ||
            EVP_DecryptUpdate(ctx, plain.data(), &n, file.data() + kf::kHeaderSize, static_cast<int>(body)) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kf::kTagSize, file.data() + kf::kHeaderSize + body) != 1 ||
            EVP_DecryptFinal_ex(ctx, plain.data() + n, &last) != 1)
            std::abort();
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(plain);
    }
}
BENCHMARK(BM_OpenSslReadAndDecrypt)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
