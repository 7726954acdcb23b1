// Any XPC message as a call or a reply of each engine SDK interface, and its values (every coded object
// among them also renamed to each class) as each value class: the coder's class check must agree with
// the decoding, whatever decodes must encode to what decodes to the same object again and describe
// itself, and a call or reply whose values pass the class checks must decode for the method.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/XPC/NSXPCInterface.h"
#include "Frameworks/XPC/XPCWire.h"
#include "Mac/Common/EngineSDK/EngineRequestProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocolv1_2.h"
#include "Mac/Common/EngineSDK/EngineSDKValueClasses.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "Mac/Common/EngineSDK/ScheduleNextTrigger.h"

namespace {

template <class T>
void check(const ns::Value& value) {
    const bool conforms = ns::valueConformsToClasses(value, {std::string(T::kClassName)});
    const std::optional<T> decoded = T::decode(value);
    if (conforms != (decoded.has_value() || value.isEmpty())) std::abort();
    if (!decoded) return;
    const ns::Value encoded = decoded->encode();
    const std::optional<T> again = T::decode(encoded);
    if (!again || !(*again == *decoded) || !(again->encode() == encoded)) std::abort();
    if constexpr (requires { decoded->description(); }) (void)decoded->description();
}

void checkAll(const ns::Value& value) {
    check<OCDigest>(value);
    check<OCDownloadResult>(value);
    check<OCManagedContentResultInternal>(value);
    check<ScheduleNextTrigger>(value);
    if (auto result = OCDownloadResult::decode(value)) (void)result->filePath();
}

const std::vector<std::shared_ptr<ns::NSXPCInterface>>& interfaces() {
    static const std::vector<std::shared_ptr<ns::NSXPCInterface>> all{
        EngineSDKProtocolv1_0Interface(), EngineSDKProtocolv1_1Interface(), EngineSDKProtocolv1_2Interface(),
        EngineSDKProtocolv1_3Interface(), EngineSDKProtocolv1_4Interface(), EngineSDKProtocolv1_5Interface(),
        EngineSDKProtocolv1_6Interface(), EngineSDKProtocolv1_7Interface(), EventNotificationProtocolInterface()};
    return all;
}

// Serving objects that answer nothing, for the interfaces whose calls carry the value classes.
struct Quiet1_2 final : EngineSDKProtocolv1_2 {
    void SubmitAppInsightsEvent(const std::optional<std::string>&, const std::string&, const ns::Value&,
                                Reply r) override {
        r({}, {});
    }
};
struct Quiet1_4 final : EngineSDKProtocolv1_4 {
    void getSchedules(uint32_t, ValueReply r) override { r({}, {}); }
    void getScheduleNextTrigger(const std::string&, ValueReply r) override { r({}, {}); }
    void getNextMaintenanceWindow(WindowReply r) override { r({}, {}, {}); }
    void getLogLevels(LogLevelsReply r) override { r({}, {}); }
};
struct Quiet1_6 final : EngineSDKProtocolv1_6 {
    void getManagedContent(const ns::UUID&, ValueReply r) override { r({}, {}); }
};
struct Quiet1_7 final : EngineSDKProtocolv1_7 {
    void agentDownloadFile(const ns::Value& url, const std::string&, const ns::Value& digest, const ns::Value&,
                           ValueReply r) override {
        // What the class check let through reads as its class.
        if (!digest.isEmpty() && !OCDigest::decode(digest)) std::abort();
        if (!url.isEmpty() && !url.url()) std::abort();
        r({}, {});
    }
    void agentDownloadFileForManifestKey(const std::string&, const std::string&, const std::string&, const ns::Value&,
                                         uint32_t, ValueReply r) override {
        r({}, {});
    }
};

Quiet1_2 quiet1_2;
Quiet1_4 quiet1_4;
Quiet1_6 quiet1_6;
Quiet1_7 quiet1_7;

void* servingObject(const std::string& protocolName) {
    if (protocolName == "EngineSDKProtocolv1_2") return static_cast<EngineSDKProtocolv1_2*>(&quiet1_2);
    if (protocolName == "EngineSDKProtocolv1_4") return static_cast<EngineSDKProtocolv1_4*>(&quiet1_4);
    if (protocolName == "EngineSDKProtocolv1_6") return static_cast<EngineSDKProtocolv1_6*>(&quiet1_6);
    if (protocolName == "EngineSDKProtocolv1_7") return static_cast<EngineSDKProtocolv1_7*>(&quiet1_7);
    return nullptr;
}

// The class checks first, as the connection makes them, for the message as a call and as a reply of every
// interface that has its selector; a call that passes them is handed to the method of a serving object
// where there is one (its decoding must not fail on what the checks let through, and a reply value that
// passes a value class's check must read as that class).
void asCallAndReply(const ns::xpc::Message& message) {
    for (const auto& interface : interfaces()) {
        const ns::xpc_detail::MethodInfo* method = interface->method(message.selector);
        if (!method) continue;
        for (bool ofReply : {false, true}) {
            const auto& classes = ofReply ? method->replyClasses : method->argumentClasses;
            if (classes.size() != message.arguments.size()) continue;
            bool conforms = true;
            for (size_t i = 0; i < classes.size() && conforms; ++i)
                conforms = ns::valueConformsToClasses(message.arguments[i], classes[i]);
            if (!conforms) continue;
            if (ofReply) {
                for (size_t i = 0; i < classes.size(); ++i)
                    if (classes[i] == ns::ClassSet{std::string(OCDownloadResult::kClassName)} &&
                        !message.arguments[i].isEmpty() && !OCDownloadResult::decode(message.arguments[i]))
                        std::abort();
                continue;
            }
            if (void* object = servingObject(interface->protocolName())) {
                ns::Array arguments = message.arguments;
                (void)method->invoke(object, arguments, nullptr);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enginesdk::registerValueClasses();
    (void)interfaces();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto message = ns::xpc::decodeMessage(data, size);
    if (!message) return 0;
    asCallAndReply(*message);
    for (const ns::Value& argument : message->arguments) {
        checkAll(argument);
        if (const ns::CodedObject* object = argument.object())
            for (std::string_view name : {OCDigest::kClassName, OCDownloadResult::kClassName,
                                          OCManagedContentResultInternal::kClassName, ScheduleNextTrigger::kClassName})
                checkAll(ns::Value(ns::CodedObject{std::string(name), object->fields}));
    }
    return 0;
}
