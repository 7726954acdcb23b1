// TrustSetting: a certificate's trust-settings result as the secure store reports it across XPC
// (0 invalid: no trust settings, 1 trust root, 2 trust as root, 3 deny, 4 unspecified).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Frameworks/Foundation/Value.h"

class TrustSetting {
public:
    static constexpr std::string_view kClassName = "TrustSetting";
    static constexpr std::string_view kSettingKey = "setting";

    explicit TrustSetting(uint32_t setting = 0) : setting_(setting) {}
    TrustSetting(const TrustSetting& other) : setting_(other.setting()) {}
    TrustSetting& operator=(const TrustSetting& other) {
        setSetting(other.setting());
        return *this;
    }

    uint32_t setting() const { return setting_.load(); }
    void setSetting(uint32_t setting) { setting_.store(setting); }

    // A coded object whose one field is the setting as a 32-bit integer.
    ns::Value encode() const;
    // Nothing for another class or a field that is missing, not an integer or outside 32 bits.
    static std::optional<TrustSetting> decode(const ns::Value& value);
    // Makes the class known to the XPC coder (done by KeyholdProtocolInterface()).
    static void registerForXPC();

private:
    std::atomic<uint32_t> setting_;
};
