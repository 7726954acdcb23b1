// pk::mqtt::IMqttClient: how the result queues publish the results of MQTT routes; the daemon's
// implementation hands them to the outside MQTT service. An agent without one passes a null pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/PlatformKit/core/Exception.h"

namespace pk::mqtt {

class IMqttClient {
public:
    virtual ~IMqttClient() = default;
    // Returns when the service accepted the message; throws CMqttClientError (final) or
    // CMqttClientTransientError (worth retrying) otherwise.
    virtual void PublishResult(const std::string& topic, const uint8_t* bytes, size_t count) = 0;
};

// A publish failure that will not go away.
class CMqttClientError : public pk::CException {
public:
    CMqttClientError(pk::details::CExceptionText message, const char* function, const char* file, int32_t line)
        : pk::CException(0, std::move(message), function, file, line) {}
};

// A publish failure worth retrying.
class CMqttClientTransientError : public CMqttClientError {
public:
    using CMqttClientError::CMqttClientError;
};

}  // namespace pk::mqtt
