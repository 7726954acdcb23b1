/*
 * Builds the dictionaries and errors that engine SDK calls answer with. A bridged error is first
 * mapped to a code by the call's rule, then passes through the same failure builder as a direct
 * failure.
 */
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"

#include <stdexcept>
#include <string_view>
#include <utility>

namespace enginesdk {

ns::Dictionary failureReply(int64_t code, std::string description) {
    return ns::Dictionary{{RDK_Error, code}, {RDK_Description, std::move(description)}};
}

ns::Dictionary successReply(std::string description, std::initializer_list<std::pair<const char*, ns::Value>> values) {
    ns::Dictionary reply{{RDK_Error, int64_t{0}}, {RDK_Description, std::move(description)}};
    for (const auto& [key, value] : values) {
        // Checks the growing reply, so a key given twice in values throws too, not only a status
        // key.
        if (reply.contains(std::string_view(key))) throw std::logic_error("a value key repeats a status key");
        reply.emplace(key, value);
    }
    return reply;
}

ns::Dictionary successReply(std::string description, const char* key, ns::Value value) {
    ns::Dictionary reply = successReply(std::move(description));
    if (reply.contains(std::string_view(key))) throw std::logic_error("a value key repeats a status key");
    reply.emplace(key, std::move(value));
    return reply;
}

ns::Dictionary bareSuccessReply() { return ns::Dictionary{{RDK_Error, int64_t{0}}}; }

ns::Dictionary bridgedFailureReply(const ns::Error& error, BridgedCode rule) {
    const int64_t code = error.code();
    const std::string description = error.localizedDescription();
    switch (rule) {
        case BridgedCode::One:
            return failureReply(1, description);
        case BridgedCode::OneForGeneric:
            // 0x80004005 becomes 1, while 0x80070057 passes unchanged. The comparison uses the
            // positive 64-bit value 2147500037, so a sign-extended code would not match.
            return failureReply(code == kGenericFailureCode ? 1 : code, description);
        case BridgedCode::CodeOrOne:
            // Zero in "Error" means success, so a failure carrying code 0 is sent as 1.
            return failureReply(code == 0 ? 1 : code, description);
        case BridgedCode::DownloadCodeOrTwo:
            return failureReply(code == 0 ? 2 : code, "Download failed with error: " + description);
    }
    return failureReply(1, description);
}

ns::ErrorPtr replyError(std::string_view domain, int64_t code, std::string_view description) {
    return ns::Error::make(domain, code, description);
}

std::function<void(ns::Dictionary)> onceOnlyDictionaryReply(std::function<void(ns::Dictionary)> reply,
                                                            ns::Dictionary fallback) {
    // The returned block shares ownership of the state, so the fallback waits until its last copy
    // is destroyed.
    return OnceReply<ns::Dictionary>(std::move(reply), std::tuple<ns::Dictionary>(std::move(fallback))).block();
}

}  // namespace enginesdk
