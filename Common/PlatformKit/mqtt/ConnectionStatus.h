// pk::mqtt::CConnectionFailure and CNotConnectedStatus: why the MQTT service could not connect, as the
// agent's "MQTT not connected" diagnostic reports it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pk::mqtt {

class CConnectionFailure {
public:
    CConnectionFailure(std::string server, int32_t errorCode, bool viaProxy)
        : server(std::move(server)), errorCode(errorCode), viaProxy(viaProxy) {}

    std::string server;  // empty when the failure is not tied to a broker
    int32_t errorCode;   // the common failure code
    bool viaProxy;

    friend bool operator==(const CConnectionFailure&, const CConnectionFailure&) = default;
};

class CNotConnectedStatus {
public:
    std::vector<CConnectionFailure> connectionFailures;
};

struct CNotConnectedStatusExt {
    // {"connectionFailures":[{"errorCode":N,"server":"S","viaProxy":false},...]}, compact, members of each
    // failure in byte order.
    static std::string ToJson(const CNotConnectedStatus& status);
};

}  // namespace pk::mqtt
