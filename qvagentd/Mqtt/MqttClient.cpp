#include "qvagentd/Mqtt/MqttClient.h"

#include "Common/PlatformKit/core/String.h"
#include "qvagentd/Mqtt/MQTTService.h"

namespace qvagentd {

bool MqttClient::isTransient(const ns::Error& error) {
    if (error.domain() == kMQTTErrorDomain)
        // Not started (or restarting), and the service's answer while its broker connection is down.
        return error.code() == kMQTTErrorNotRunning ||
               (error.code() == kMQTTErrorRejected && error.localizedDescription() == QVMQTTSendResultNotConnected);
    // The connection to the service failed: it is being restarted or was killed.
    return error.code() == ns::NSXPCConnectionInterrupted || error.code() == ns::NSXPCConnectionInvalid;
}

void MqttClient::PublishResult(const std::string& topic, const uint8_t* bytes, size_t count) {
    ns::ErrorPtr error;
    if (manager_->publishData(ns::Data(bytes, bytes + count), topic, &error)) return;
    const std::string text = error ? error->localizedDescription() : std::string("unknown error");
    if (error && isTransient(*error))
        throw pk::mqtt::CMqttClientTransientError(pk::CString::Format("%s", text), "PublishResult", __FILE__, __LINE__);
    throw pk::mqtt::CMqttClientError(pk::CString::Format("%s", text), "PublishResult", __FILE__, __LINE__);
}

}  // namespace qvagentd
