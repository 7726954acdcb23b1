// QVMQTTProtocol: the XPC protocol the MQTT service serves to the daemon, declared once for the service and
// its client, with the function that builds its interface and allowed classes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Ferrule/MQTTConnectionFailure.h"
#include "Ferrule/MQTTSettings.h"
#include "Frameworks/XPC/NSXPCInterface.h"
#include "Mac/Common/IPC/XPCProtocolTable.h"

using MQTTConnectionFailures = std::vector<MQTTConnectionFailure>;

namespace ns::xpc_detail {

// Ferrule's classes travel as secure-coding objects of their own class; nested classes are read by the
// class that holds them, and only where it allows them.
template <class T>
struct FerruleCodec {
    static ClassSet classes() { return {std::string(T::kClassName)}; }
    static Value encode(const T& v) { return v.encode(); }
    static std::optional<T> decode(const Value& v) { return T::decode(v); }
};
template <>
struct Codec<MQTTSettings> : FerruleCodec<MQTTSettings> {};
template <>
struct Codec<MQTTConnectionFailure> : FerruleCodec<MQTTConnectionFailure> {};

// An array of failures, and nothing else inside it.
template <>
struct Codec<MQTTConnectionFailures> {
    static ClassSet classes() { return {"NSArray", std::string(MQTTConnectionFailure::kClassName)}; }
    static Value encode(const MQTTConnectionFailures& failures) {
        Array array;
        array.reserve(failures.size());
        for (const MQTTConnectionFailure& failure : failures) array.push_back(failure.encode());
        return Value(std::move(array));
    }
    static std::optional<MQTTConnectionFailures> decode(const Value& v) {
        const Array* array = v.array();
        if (!array) return std::nullopt;
        MQTTConnectionFailures failures;
        failures.reserve(array->size());
        for (const Value& element : *array) {
            auto failure = MQTTConnectionFailure::decode(element);
            if (!failure) return std::nullopt;
            failures.push_back(std::move(*failure));
        }
        return failures;
    }
};

}  // namespace ns::xpc_detail

inline constexpr std::string_view kQVMQTTServiceName = "com.brellix.qvmqtt";

// Answers of sendResult: that both sides rely on: the broker took the message, or the service has no broker
// connection now (not started, or reconnecting), which the daemon's queue retries. Any other text says why
// the message was refused.
inline constexpr std::string_view QVMQTTSendResultAttempted = "Send attempted";
inline constexpr std::string_view QVMQTTSendResultNotConnected = "Not connected";

// The daemon's engine SDK listener, through which the service reports its connection changes.
using QVMQTTEndpoint = std::shared_ptr<const ns::NSXPCListenerEndpoint>;
// (start result, the connection failures); either may be nil.
using QVMQTTStartReply = std::function<void(std::optional<std::string>, std::optional<MQTTConnectionFailures>)>;
// A status, or the outcome of a publication ("Send attempted" when accepted).
using QVMQTTTextReply = std::function<void(std::optional<std::string>)>;
// (a text, the service's process id).
using QVMQTTQuitReply = std::function<void(std::optional<std::string>, int32_t)>;

#define QVMQTT_PROTOCOL_METHODS(M)                                                                              \
    M(startWithSettings, (MQTTSettings, QVMQTTEndpoint, QVMQTTStartReply), "startWithSettings:endPoint:reply:") \
    /* topic, message */                                                                                        \
    M(sendResult, (std::string, ns::Data, QVMQTTTextReply), "sendResult:result:reply:")                         \
    M(status, (QVMQTTTextReply), "status:")                                                                     \
    M(quit, (QVMQTTQuitReply), "quit:")

class QVMQTTProtocol {
public:
    virtual ~QVMQTTProtocol() = default;
    XPC_PROTOCOL_METHODS(QVMQTT_PROTOCOL_METHODS)
};

inline constexpr auto kQVMQTTProtocolMethods = XPC_PROTOCOL_TABLE(QVMQTTProtocol, QVMQTT_PROTOCOL_METHODS);

inline constexpr std::string_view kQVMQTTStartSelector =
    xpcprotocol::selectorOf<&QVMQTTProtocol::startWithSettings>(kQVMQTTProtocolMethods);

// Makes Ferrule's classes known to the XPC coder, each with its decoding as its validator (done by
// QVMQTTProtocolInterface()).
void registerFerruleClasses();

// The interface of QVMQTTProtocol, for the service's exported side and the daemon's remote side.
std::shared_ptr<ns::NSXPCInterface> QVMQTTProtocolInterface();
