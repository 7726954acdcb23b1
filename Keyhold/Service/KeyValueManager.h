// KeyValueManager: the plain store (store 0), the property-list file agent.settings.plist. Keys and values
// are stored as given; every operation reads the file afresh and a change rewrites it whole through
// LumoUtility (atomic XML). Used on the service's work queue only, so read-modify-write never interleaves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/Logging/LumoUtility.h"

class KeyValueManager {
public:
    // Statuses of the changing operations.
    static constexpr uint32_t kSuccess = 0;
    static constexpr uint32_t kUnreadable = 1;  // the file is missing or not a dictionary
    static constexpr uint32_t kKeyNotFound = 2;
    static constexpr uint32_t kWriteFailed = 3;

    // The settings file (the agent configuration's for the service); none makes every operation fail.
    explicit KeyValueManager(std::optional<ns::URL> settingsFile);

    // 0 or 3. A missing or damaged file is replaced by one holding just this key.
    uint32_t setValue(const ns::Value& value, const std::string& key);
    // Nothing when the file cannot be read or has no such key.
    std::optional<ns::Value> valueForKey(const std::string& key);
    // 0, 1, 2 or 3; an absent key leaves the file untouched.
    uint32_t remove(const std::string& key);
    // 0 or 3.
    uint32_t removeAll();

private:
    std::optional<ns::Dictionary> read();
    uint32_t write(const ns::Dictionary& dictionary);

    std::optional<ns::URL> settingsFile_;
    LumoUtility lumo_;
};
