#pragma once

// An in-memory backend of pk::CConfigurationStore for in-process unit tests: installed for its scope, it
// takes every store's calls in place of the secure store service. Store 0 lower-cases keys as the service
// does (ASCII, as the service double does for everything a test uses); store 1 keeps them as given.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Common/PlatformKit/config/ConfigurationBackend.h"
#include "Common/PlatformKit/core/String.h"

namespace bxtest {

class MemoryConfigurationStore final : public pk::IConfigurationBackend {
public:
    MemoryConfigurationStore() : previous_(pk::SetConfigurationBackendForTesting(this)) {}
    ~MemoryConfigurationStore() { pk::SetConfigurationBackendForTesting(previous_); }
    MemoryConfigurationStore(const MemoryConfigurationStore&) = delete;
    MemoryConfigurationStore& operator=(const MemoryConfigurationStore&) = delete;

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

    pk::IConfigurationBackend* previous_;
    std::mutex mutex_;
    std::map<std::pair<int32_t, std::string>, std::string> values_;
};

}  // namespace bxtest
