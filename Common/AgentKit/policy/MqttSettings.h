#pragma once
// ak::policy::CMqttSettings: what the MQTT service management needs of the policy (tenant and client
// identity, brokers with their authentication, subscriptions, the device-status topic) and a digest by
// which a change is noticed. Read from the element "mqttSettings" of "agentSettings.xml", or for
// diagnostics from a JSON file in the agent's data folder.

#include <cstdint>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/core/XmlReader.h"
#include "Common/PlatformKit/core/ZeroMemory.h"

namespace ak::policy {

enum class AuthType : int32_t {
    Anonymous = 0,
    Token = 1,
    UsernamePassword = 2,
};

struct AuthTypeExt {
    // Exact texts; others throw CArgumentOutOfRangeException (parameter "value").
    static AuthType Parse(const char* text);
};

class CMqttServer {
public:
    CMqttServer(std::string name, pk::CUrl stsUri, std::string tokenRequestScope, pk::CUrl rpUri, AuthType authType,
                std::string username, qvstd::zeromemory_string password, std::string serverCertificate);

    std::string name;
    AuthType authType;
    std::string username;
    qvstd::zeromemory_string password;
    pk::CUrl rpUri;  // scheme "wss" or "mqtts"
    std::string tokenRequestScope;
    pk::CUrl stsUri;
    std::string serverCertificate;  // empty when none
};

class CMqttSubscription {
public:
    CMqttSubscription(std::string value, std::string format);

    std::string value;                 // the topic
    std::vector<std::string> formats;  // in the order they were given
};

class CMqttSettings {
public:
    std::string tenantId;
    std::string clientId;
    std::vector<CMqttServer> servers;  // accepted brokers, in document order
    std::vector<CMqttSubscription> subscriptions;
    std::string deviceStatusTopic;
    std::vector<uint8_t> hash;  // empty until ComputeHash ran

    // With the reader on the "mqttSettings" element; computes the hash when the element has content.
    // Failures leave by exception.
    void Read(pk::CXmlReader& reader);
    // The JSON file of that name in the agent's data folder. Its failures are traced, not thrown: a
    // malformed file leaves what was read before the failure and no hash.
    void Read(const std::string& fileName);
    // SHA-256 over every field but the brokers' names, each piece prefixed with its length.
    void ComputeHash();
};

}  // namespace ak::policy
