#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"

namespace {

class OCAgentToEngineProtocolProxy final
    : public xpcprotocol::Proxy<OCAgentToEngineProtocol, kOCAgentToEngineProtocolMethods> {
public:
    using Proxy::Proxy;
    void doOperation(const std::string& operationId, const std::string& jobId,
                     const std::optional<ns::Data>& operationData) override {
        callOneWay<&OCAgentToEngineProtocol::doOperation>(operationId, jobId, operationData);
    }
    void doNotification(const ns::Value& event) override {
        callOneWay<&OCAgentToEngineProtocol::doNotification>(event);
    }
};

class NotificationProtocolProxy final : public xpcprotocol::Proxy<NotificationProtocol, kNotificationProtocolMethods> {
public:
    using Proxy::Proxy;
    void doNotification(const ns::Value& event) override { callOneWay<&NotificationProtocol::doNotification>(event); }
};

}  // namespace

std::shared_ptr<ns::NSXPCInterface> OCAgentToEngineProtocolInterface() {
    return xpcprotocol::makeInterface<OCAgentToEngineProtocol, OCAgentToEngineProtocolProxy,
                                      kOCAgentToEngineProtocolMethods>("OCAgentToEngineProtocol");
}

std::shared_ptr<ns::NSXPCInterface> NotificationProtocolInterface() {
    return xpcprotocol::makeInterface<NotificationProtocol, NotificationProtocolProxy, kNotificationProtocolMethods>(
        "NotificationProtocol");
}
