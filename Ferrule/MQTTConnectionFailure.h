// Why the MQTT service could not connect, the common codes the agent reports for it, and the status and
// start-up texts of the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Frameworks/Foundation/Value.h"

// The service's failure codes, known by their numbers only. 10000 and 10011 are also the daemon's own:
// an "Error" start without failures, and a service it could not reach or had no endpoint to give.
enum class MQTTConnectionFailureCode : int64_t {
    code0 = 0,
    code10000 = 10000,
    code10001,
    code10002,
    code10003,
    code10004,
    code10005,
    code10006,
    code10007,
    code10008,
    code10009,
    code10010,
    code10011,
};

std::optional<MQTTConnectionFailureCode> MQTTConnectionFailureCodeFromRawValue(int64_t raw);

class MQTTConnectionFailureTranslation {
public:
    MQTTConnectionFailureTranslation() = delete;
    // The platform-independent code the console knows; 999 for any code without an entry of its own, so a
    // code the service adds later reaches the console as 999.
    static int32_t translateToCommonFailureCode(int64_t failureCode);
};

class MQTTConnectionFailure {
public:
    static constexpr std::string_view kClassName = "MQTTConnectionFailure";

    MQTTConnectionFailure(std::string server, int64_t errorCode, bool viaProxy);
    // The server is the URL's absolute text.
    MQTTConnectionFailure(const ns::URL& serverURL, int64_t errorCode, bool viaProxy);
    MQTTConnectionFailure() = delete;

    // Empty when the failure is not tied to a broker.
    const std::string& server() const { return server_; }
    int64_t errorCode() const { return errorCode_; }
    bool viaProxy() const { return viaProxy_; }
    int32_t platformAgnosticErrorCode() const {
        return MQTTConnectionFailureTranslation::translateToCommonFailureCode(errorCode_);
    }

    ns::Value encode() const;
    // Nothing for another class, a server that is not a text, or an error code that is no failure code.
    static std::optional<MQTTConnectionFailure> decode(const ns::Value& value);
    // "server: <server>, error: <decimal code>, viaProxy: true|false".
    std::string description() const;

    friend bool operator==(const MQTTConnectionFailure&, const MQTTConnectionFailure&) = default;

private:
    std::string server_;
    int64_t errorCode_;
    bool viaProxy_;
};

// Answers of the service's status: call.
inline constexpr std::string_view MQTTServiceStatusNotStarted = "Not started";
inline constexpr std::string_view MQTTServiceStatusConnecting = "Connecting";
inline constexpr std::string_view MQTTServiceStatusConnected = "Connected";
// Results of its start.
inline constexpr std::string_view QVMQTTStartupResultStarted = "Started";
inline constexpr std::string_view QVMQTTStartupResultError = "Error";
inline constexpr std::string_view QVMQTTStartupResultAlreadyRunning = "Already running";
