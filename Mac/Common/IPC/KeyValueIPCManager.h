// KeyValueIPCManager: the daemon's client of the two named-value stores of the secure store service.
// Store 0 is the common store; every other number the secure store. Each call opens its own connection,
// makes one synchronous request and closes it; a service that cannot be reached reads as "no value".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/IPC/IPCService.h"

class KeyValueIPCManager {
public:
    KeyValueIPCManager() = delete;

    static std::shared_ptr<IPCService> initService();

    static std::optional<std::string> valueForKey(const std::string& key, int32_t store);
    static std::string valueForKey(const std::string& key, int32_t store, const std::string& defaultValue);
    static bool valueForKeyExists(const std::string& key, int32_t store);
    // A nil value is refused with an error line and nothing is sent.
    static void setValue(const std::optional<std::string>& value, const std::string& key, int32_t store);
    // setValue that tells whether the store took the value: false for a nil value, a service that could not
    // be reached or did not answer, and a reply that carries the store's refusal.
    static bool trySetValue(const std::optional<std::string>& value, const std::string& key, int32_t store);
    static void remove(const std::string& key, int32_t store);

    // ConvenienceAccessors: dates as round-trip texts ("%FT%TZ" with seven fraction digits).
    static std::optional<ns::Date> dateValueForKey(const std::string& key, int32_t store);
    static void setDateValue(const std::optional<ns::Date>& value, const std::string& key, int32_t store);

    // Traces a reply's keys and the class names of its values (never the values), when enabled.
    static void reportResponse(const ns::Value& response, const std::string& function);
    // The reply text that reportResponse writes: "{\n    \"key\": <Class>;...\n}".
    static std::string describeResponseKeys(const ns::Value& response);
};
