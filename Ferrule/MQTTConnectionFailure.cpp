/*
 * Translates connection failure codes to the common ones and carries a failure through the coder
 * as a keyed object. The constructors store the code as given, while decode accepts known codes
 * only. An object built with code 5 can therefore be encoded, but decoding it yields nothing.
 */
#include "Ferrule/MQTTConnectionFailure.h"

#include <utility>

#include "Ferrule/CoderFields.h"

namespace {

// These keys are the coded format that encode and decode share. If one is renamed, objects coded
// earlier lose that field: without a server they are refused, while a missing code reads as 0 and
// a missing proxy flag as false.
constexpr std::string_view kServerKey = "server";
constexpr std::string_view kErrorCodeKey = "errorCode";
constexpr std::string_view kViaProxyKey = "viaProxy";

}  // namespace

// The cast would accept any integer, so the range is tested first: 10011 passes, 1 and 10012 do
// not. The upper limit has to move when the enum gains a code.
std::optional<MQTTConnectionFailureCode> MQTTConnectionFailureCodeFromRawValue(int64_t raw) {
    if (raw == 0 || (raw >= 10000 && raw <= 10011)) return static_cast<MQTTConnectionFailureCode>(raw);
    return std::nullopt;
}

// The mapping cannot be reversed, since 10005, 10006 and 10009 share 102. 10000 and 10003 have no
// case and give 999, like an unknown number.
int32_t MQTTConnectionFailureTranslation::translateToCommonFailureCode(int64_t failureCode) {
    switch (failureCode) {
        case 0:
            return 0;
        case 10001:
            return 101;
        case 10002:
            return 106;
        case 10004:
            return 100;
        case 10005:
        case 10006:
        case 10009:
            return 102;
        case 10007:
            return 105;
        case 10008:
            return 103;
        case 10010:
            return 107;
        case 10011:
            return 108;
        default:
            return 999;
    }
}

MQTTConnectionFailure::MQTTConnectionFailure(std::string server, int64_t errorCode, bool viaProxy)
    : server_(std::move(server)), errorCode_(errorCode), viaProxy_(viaProxy) {}

MQTTConnectionFailure::MQTTConnectionFailure(const ns::URL& serverURL, int64_t errorCode, bool viaProxy)
    : MQTTConnectionFailure(serverURL.absoluteString(), errorCode, viaProxy) {}

ns::Value MQTTConnectionFailure::encode() const {
    ns::Dictionary fields;
    ferrule::put(fields, kServerKey, ns::Value(server_));
    ferrule::put(fields, kErrorCodeKey, ns::Value(errorCode_));
    ferrule::put(fields, kViaProxyKey, ns::Value(viaProxy_));
    return ns::Value(ns::CodedObject{std::string(kClassName), std::move(fields)});
}

std::optional<MQTTConnectionFailure> MQTTConnectionFailure::decode(const ns::Value& value) {
    const ns::CodedObject* object = ferrule::objectOfClass(value, kClassName);
    if (!object) return std::nullopt;
    std::optional<std::string> server = ferrule::textField(*object, kServerKey);
    if (!server) return std::nullopt;
    const std::optional<int64_t> errorCode = ferrule::integerField(*object, kErrorCodeKey);
    // An absent code arrives as 0 and passes; a value that is not a signed 64-bit integer arrives
    // empty and is refused before it is dereferenced.
    if (!errorCode || !MQTTConnectionFailureCodeFromRawValue(*errorCode)) return std::nullopt;
    const std::optional<bool> viaProxy = ferrule::boolField(*object, kViaProxyKey);
    if (!viaProxy) return std::nullopt;
    return MQTTConnectionFailure(std::move(*server), *errorCode, *viaProxy);
}

std::string MQTTConnectionFailure::description() const {
    return "server: " + server_ + ", error: " + std::to_string(errorCode_) +
           ", viaProxy: " + (viaProxy_ ? "true" : "false");
}
