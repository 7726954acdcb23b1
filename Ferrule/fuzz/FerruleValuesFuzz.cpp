// Any XPC message's values as each of Ferrule's decoders reads them, every coded object among them also
// renamed to each class: the coder's class check must agree with the decoding, and whatever decodes must
// encode to what decodes to the same object again, and describe itself.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "Ferrule/QVMQTTProtocol.h"
#include "Frameworks/XPC/XPCWire.h"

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
    if constexpr (!std::is_same_v<T, MQTTSettings>) (void)decoded->description();
}

void checkFailures(const ns::Value& value) {
    using Codec = ns::xpc_detail::Codec<MQTTConnectionFailures>;
    const auto decoded = Codec::decode(value);
    if (decoded &&
        (!ns::valueConformsToClasses(value, Codec::classes()) || Codec::decode(Codec::encode(*decoded)) != decoded))
        std::abort();
}

void checkAll(const ns::Value& value) {
    check<MQTTSettings>(value);
    check<MQTTBroker>(value);
    check<MQTTConfig>(value);
    check<MQTTEnvironment>(value);
    check<MQTTConnectionFailure>(value);
    checkFailures(value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The brokers' decoding lines go to a store of the run's own.
    char pattern[] = "/tmp/ferrule-fuzz.XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    ::setenv("BX_LOG_STORE", pattern, 1);
    registerFerruleClasses();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto message = ns::xpc::decodeMessage(data, size);
    if (!message) return 0;
    for (const ns::Value& argument : message->arguments) {
        checkAll(argument);
        if (const ns::CodedObject* object = argument.object()) {
            for (std::string_view name : {MQTTSettings::kClassName, MQTTBroker::kClassName, MQTTConfig::kClassName,
                                          MQTTEnvironment::kClassName, MQTTConnectionFailure::kClassName})
                checkAll(ns::Value(ns::CodedObject{std::string(name), object->fields}));
        }
    }
    return 0;
}
