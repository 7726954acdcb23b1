/*
 * Builds the XPC interface of the MQTT service, after registering the coded classes with
 * validators that run their own decode().
 */
#include "Ferrule/QVMQTTProtocol.h"

#include <mutex>

namespace {

XPC_PROTOCOL_PROXY(QVMQTTProtocolProxy, QVMQTTProtocol, kQVMQTTProtocolMethods, QVMQTT_PROTOCOL_METHODS);

template <class T>
void registerClass() {
    // The validator decodes and drops the result, so a refused broker writes its log line here
    // too.
    ns::registerSecureCodingClass(std::string(T::kClassName), [](const ns::CodedObject& object) {
        return T::decode(ns::Value(object)).has_value();
    });
}

}  // namespace

void registerFerruleClasses() {
    // Repeated and concurrent calls register the classes once per process.
    static std::once_flag registered;
    std::call_once(registered, [] {
        registerClass<MQTTSettings>();
        registerClass<MQTTBroker>();
        registerClass<MQTTConfig>();
        registerClass<MQTTEnvironment>();
        registerClass<MQTTConnectionFailure>();
    });
}

std::shared_ptr<ns::NSXPCInterface> QVMQTTProtocolInterface() {
    registerFerruleClasses();
    return xpcprotocol::makeInterface<QVMQTTProtocol, QVMQTTProtocolProxy, kQVMQTTProtocolMethods>("QVMQTTProtocol");
}
