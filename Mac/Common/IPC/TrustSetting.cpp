/*
 * Carries a trust setting over XPC as a coded object with one integer field. encode and decode are
 * inverses on all 32-bit patterns, and registration reuses decode as the coder's check.
 */
#include "Mac/Common/IPC/TrustSetting.h"

#include <limits>
#include <mutex>

#include "Frameworks/XPC/NSXPCInterface.h"

ns::Value TrustSetting::encode() const {
    // Archived as the platform's int: the bit pattern of the unsigned value.
    const auto archived = static_cast<int32_t>(setting());
    return ns::Value(
        ns::CodedObject{std::string(kClassName), ns::Dictionary{{std::string(kSettingKey), ns::Value(archived)}}});
}

std::optional<TrustSetting> TrustSetting::decode(const ns::Value& value) {
    const ns::CodedObject* object = value.object();
    if (!object || object->className != kClassName) return std::nullopt;
    const ns::Value* field = value.find(kSettingKey);
    auto archived = field && field->isInteger() ? field->int64Value() : std::nullopt;
    // Both views of the 32 bits are accepted: -1 and 4294967295 each decode to 0xffffffff.
    if (!archived || *archived < std::numeric_limits<int32_t>::min() ||
        *archived > int64_t(std::numeric_limits<uint32_t>::max()))
        return std::nullopt;
    return TrustSetting(static_cast<uint32_t>(*archived));
}

void TrustSetting::registerForXPC() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        ns::registerSecureCodingClass(std::string(kClassName), [](const ns::CodedObject& object) {
            // decode ignores extra fields, so the count is checked here.
            return object.fields.size() == 1 && decode(ns::Value(object)).has_value();
        });
    });
}
