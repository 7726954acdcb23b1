#pragma once

// An in-memory backend of pk::CConfigurationStore for in-process unit tests, with its two stores (Low(),
// High()) for the test to hand to what reads them. Store 0 lower-cases keys as the service does (ASCII, as
// the service double does for everything a test uses); store 1 keeps them as given.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Common/PlatformKit/config/ConfigurationBackend.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/String.h"

namespace bxtest {

class MemoryConfigurationStore : public pk::IConfigurationBackend {
public:
    MemoryConfigurationStore() = default;
    MemoryConfigurationStore(const MemoryConfigurationStore&) = delete;
    MemoryConfigurationStore& operator=(const MemoryConfigurationStore&) = delete;

    pk::CConfigurationStore& Low() { return low_; }
    pk::CConfigurationStore& High() { return high_; }
    pk::CConfigurationStores Stores() { return {low_, high_}; }

    bool ValueExists(const std::string& key, int32_t store) override {
        std::lock_guard lock(mutex_);
        return values_.count({store, Key(key, store)}) != 0;
    }
    void SetValue(const std::string& key, const std::string& value, int32_t store) override {
        std::lock_guard lock(mutex_);
        values_[{store, Key(key, store)}] = value;
    }
    std::optional<std::string> GetValue(const std::string& key, int32_t store) override {
        std::lock_guard lock(mutex_);
        auto it = values_.find({store, Key(key, store)});
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    std::string GetValue(const std::string& key, int32_t store, const std::string& defaultValue) override {
        return GetValue(key, store).value_or(defaultValue);
    }
    void DeleteValue(const std::string& key, int32_t store) override {
        std::lock_guard lock(mutex_);
        values_.erase({store, Key(key, store)});
    }
    // Every value of a store, by its stored key.
    std::map<std::string, std::string> Values(int32_t store) {
        std::lock_guard lock(mutex_);
        std::map<std::string, std::string> out;
        for (const auto& [key, value] : values_)
            if (key.first == store) out[key.second] = value;
        return out;
    }

private:
    static std::string Key(const std::string& key, int32_t store) {
        return store == 0 ? pk::CString::ToLowerInvariant(key) : key;
    }

    std::mutex mutex_;
    std::map<std::pair<int32_t, std::string>, std::string> values_;
    pk::CConfigurationStore low_{*this, pk::CConfigurationStore::kLowIntegrity};
    pk::CConfigurationStore high_{*this, pk::CConfigurationStore::kHighIntegrity};
};

}  // namespace bxtest
