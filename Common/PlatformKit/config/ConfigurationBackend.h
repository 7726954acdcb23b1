#pragma once
// The seam between the configuration store and the key-value client of the secure store service: the
// store numbers and UTF-8 texts of pk::CConfigurationStore, carried by the platform's client. A key or
// value that is not valid UTF-8 reaches the service as nil (a key: the call does nothing).

#include <cstdint>
#include <optional>
#include <string>

namespace pk {

class IConfigurationBackend {
public:
    virtual bool ValueExists(const std::string& key, int32_t store) = 0;
    virtual void SetValue(const std::string& key, const std::string& value, int32_t store) = 0;
    // None when the key has no value or the service cannot be reached.
    virtual std::optional<std::string> GetValue(const std::string& key, int32_t store) = 0;
    virtual std::string GetValue(const std::string& key, int32_t store, const std::string& defaultValue) = 0;
    virtual void DeleteValue(const std::string& key, int32_t store) = 0;

protected:
    ~IConfigurationBackend() = default;
};

// The platform's client; defined by the platform binding.
IConfigurationBackend& PlatformConfigurationBackend();

}  // namespace pk
