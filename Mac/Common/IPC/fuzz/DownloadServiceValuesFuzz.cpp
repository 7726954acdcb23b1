// Any XPC message's values as each decoder of the values shared with the download service reads them, every
// coded object among them also renamed to each class: the coder's class check must agree with the decoding,
// and whatever decodes must encode to what decodes to the same object again, convert, and describe itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Frameworks/XPC/XPCWire.h"
#include "Mac/Common/IPC/DownloadServiceProtocol.h"

namespace {

template <class T>
void check(const ns::Value& value, size_t keys) {
    const bool conforms = ns::valueConformsToClasses(value, {std::string(T::kClassName)});
    const std::optional<T> decoded = T::decode(value);
    // The coder also refuses objects with more fields than the class has keys.
    const bool withinKeys = !value.object() || value.object()->fields.size() <= keys;
    if (conforms != ((decoded.has_value() && withinKeys) || value.isEmpty())) std::abort();
    if (!decoded) return;
    const ns::Value encoded = decoded->encode();
    const std::optional<T> again = T::decode(encoded);
    if (!again || !(*again == *decoded) || !(again->encode() == encoded)) std::abort();
    (void)decoded->description();
}

void checkAll(const ns::Value& value) {
    check<DownloadRequest>(value, 7);
    check<DownloadResult>(value, 5);
    check<DownloadSettings>(value, 9);
    check<PeerDownloadServiceSettings>(value, 8);
    if (const auto request = DownloadRequest::decode(value)) (void)request->xplatRequest();
    if (const auto result = DownloadResult::decode(value)) (void)result->xplatResult();
    if (const auto settings = DownloadSettings::decode(value)) (void)settings->xplatSettings();
    if (const auto settings = PeerDownloadServiceSettings::decode(value)) {
        // A copy goes through the core settings: equal unless a text was empty.
        const auto copied = settings->copy();
        if (!copied) std::abort();
        (void)settings->isEqual(copied->encode());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    registerDownloadServiceClassesForXPC();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto message = ns::xpc::decodeMessage(data, size);
    if (!message) return 0;
    for (const ns::Value& argument : message->arguments) {
        checkAll(argument);
        if (const ns::CodedObject* object = argument.object()) {
            for (std::string_view name : {DownloadRequest::kClassName, DownloadResult::kClassName,
                                          DownloadSettings::kClassName, PeerDownloadServiceSettings::kClassName})
                checkAll(ns::Value(ns::CodedObject{std::string(name), object->fields}));
        }
    }
    return 0;
}
