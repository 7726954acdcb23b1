// A keychain file from the input, and the input as the plain items inside a keychain that decrypts: unlock
// and every kind of query may refuse them, never crash, hang or leak. Items that parse must read back the
// same after being written.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Frameworks/Security/KeychainFile.h"
#include "Frameworks/Security/SecKeychain.h"

namespace {

const std::string kPassword = "6F1C2E4A-9B7D-4C3E-8A2F-1D0E5B6C7A89";
std::string path;

void writeFile(const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void readEverything() {
    sec::SecKeychainRef keychain;
    if (sec::SecKeychainOpen(path, &keychain) != sec::errSecSuccess) return;
    if (sec::SecKeychainUnlock(keychain, static_cast<uint32_t>(kPassword.size()), kPassword.data(), true) !=
        sec::errSecSuccess)
        return;
    for (std::string_view itemClass :
         {sec::kSecClassGenericPassword, sec::kSecClassCertificate, sec::kSecClassKey, sec::kSecClassIdentity}) {
        sec::SecValue result;
        (void)sec::SecItemCopyMatching({{std::string(sec::kSecClass), itemClass},
                                        {std::string(sec::kSecMatchSearchList), sec::SecArray{keychain}},
                                        {std::string(sec::kSecMatchLimit), sec::kSecMatchLimitAll},
                                        {std::string(sec::kSecReturnAttributes), true},
                                        {std::string(sec::kSecReturnRef), itemClass != sec::kSecClassGenericPassword}},
                                       &result);
    }
    sec::SecKeychainLock(keychain);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/bx-keychain-fuzz-XXXXXX";
    if (!mkdtemp(folder)) abort();
    path = std::string(folder) + "/fuzz.keychain";
    setenv("BX_SYSTEM_KEYCHAIN_DIR", folder, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace kf = sec::keychainfile;
    // The input as a whole file.
    writeFile(data, size);
    readEverything();

    // The input as the items of a keychain that decrypts.
    auto items = kf::parseItems({data, size});
    if (items) {
        const ns::Data again = kf::serializeItems(*items);
        auto reparsed = kf::parseItems(again);
        if (!reparsed || !(*reparsed == *items)) abort();
    }
    static const auto key = kf::newKey({reinterpret_cast<const uint8_t*>(kPassword.data()), kPassword.size()});
    if (!key) abort();
    if (items) {
        const ns::Data file = kf::encode(*items, *key);
        writeFile(file.data(), file.size());
        readEverything();
    }
    return 0;
}
