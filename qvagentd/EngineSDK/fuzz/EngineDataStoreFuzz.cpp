// An engine's store names, item keys and values, and index entries as the secure store might hold them,
// through the data store over a folder of its own: nothing may be written, read or removed outside the
// data folder, and what a set stored reads back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/EngineSDK/EngineDataStore.h"
#include "tests/support/FixedLog.h"

namespace {

namespace fs = std::filesystem;

fs::path g_root;

class FuzzIndex final : public EngineItemIndex {
public:
    std::optional<std::string> value(const std::string& key) override {
        const auto found = values.find(key);
        return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    bool setValue(const std::string& value, const std::string& key) override {
        values[key] = value;
        return true;
    }
    void remove(const std::string& key) override { values.erase(key); }
    // Keys name entries exactly here, so the store remembers what it wrote under any of them.
    std::optional<std::string> entryName(const std::string& key) const override { return key; }
    std::map<std::string, std::string> values;
};

// The input's fields, separated by 0xFF bytes.
std::vector<std::string> fields(const uint8_t* data, size_t size) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF) {
            out.emplace_back();
            continue;
        }
        out.back().push_back(static_cast<char>(data[i]));
    }
    out.resize(std::max<size_t>(out.size(), 4));
    return out;
}

std::vector<std::string> rootEntries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(g_root)) names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    bxtest::useFixedLog(std::string("com.example.datastorefuzz"), 3, false);
    bxtest::programContext().log().setCustomLoggingFacility(
        [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
    char pattern[] = "/tmp/engine-data-store-fuzz.XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    g_root = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto f = fields(data, size);
    const std::string &store = f[0], &key = f[1], &value = f[2], &entry = f[3];
    const fs::path folder = g_root / "data";
    fs::remove_all(folder);
    fs::create_directories(folder);
    // A file beside the data folder that an escaping name would reach.
    { std::ofstream(g_root / "outside") << "x"; }

    auto index = std::make_shared<FuzzIndex>();
    EngineDataStore dataStore(EngineDataStore::Parts{[&] { return std::optional<std::string>(folder.string()); }, index,
                                                     std::make_shared<EncryptionContextStore>(),
                                                     EngineDataStore::atomicWriter()});
    const ns::Data plain(value.begin(), value.end());
    const auto protectedReply = dataStore.protect(plain);
    const ns::Data cipher = *protectedReply.at("Protected Data Value").data();
    const ns::Data context = *protectedReply.at("Encryption Context").data();

    const auto set = dataStore.set(store, key, cipher, context);
    const bool stored = set.at("Error").int64Value() == 0;
    if (stored && !EngineDataStore::validStoreName(store)) std::abort();
    const auto got = dataStore.get(store, key);
    if (stored) {
        if (got.at("Error").int64Value() != 0 || *got.at("Protected Data Value").data() != cipher) std::abort();
        const auto back = dataStore.unprotect(cipher, *got.at("Encryption Context").data());
        if (*back.at("Data Value").data() != plain) std::abort();
    }

    // A foreign index entry under the same key: read and removed without leaving the store folder.
    index->values[store + key] = entry;
    (void)dataStore.get(store, key);
    (void)dataStore.remove(store, key);
    (void)EngineDataStore::splitEntry(entry);

    const auto names = rootEntries();
    if (names.size() != 2 || !fs::exists(g_root / "outside") || !fs::is_directory(folder)) std::abort();
    return 0;
}
