// The daemon's side of the MQTT service in the tests: the bundle's program, one XPC connection per call
// (as the daemon makes them), with an engine SDK listener of its own whose connection-change calls it
// records. Commands, tab-separated, one answer line each:
//   start <settings JSON>   → "<result> [<failure code>@<server> ...]"
//   send <topic> <payload>  → the reply text
//   status                  → the reply text
//   status-pid              → the reply text and the answering service's pid
//   quit                    → "<text> <pid>"
//   changes                 → the connection changes reported so far, space-separated
// and, to provision the agent whose token the service asks for, setlow, reset, csr, setnew, agentcert and
// setconsole as the agent bundle's tests use them.
#include <unistd.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Ferrule/QVMQTTProtocol.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"

namespace {

std::mutex changesLock;
std::vector<std::string> changes;

// Answers every engine SDK call with an empty dictionary and records the connection changes.
class RecordingEngineSDK final : public EngineSDKProtocolv1_0 {
public:
#define QVMQTTTEST_ANSWER(name, types, selector, ...) \
    void name(XPCPROTOCOL_DETAIL_PARAMETERS types) override { answer(#name, XPCPROTOCOL_DETAIL_ARGUMENTS types); }
    ENGINESDK_PROTOCOL_V1_0_METHODS(QVMQTTTEST_ANSWER)
#undef QVMQTTTEST_ANSWER

private:
    template <class... Rest>
    void answer(const char*, const TextReply& reply, const Rest&...) const {
        reply("");
    }
    template <class... Rest>
    void answer(const char*, const DictionaryReply& reply, const Rest&...) const {
        reply({});
    }
    void answer(const char* name, const DictionaryReply& reply, const std::string& state) const {
        if (std::string(name) == "notifyMQTTConnectionChange") {
            std::lock_guard guard(changesLock);
            changes.push_back(state);
        }
        reply({});
    }
};

class Delegate final : public ns::NSXPCListenerDelegate {
public:
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(EngineSDKProtocolv1_0Interface());
        connection->setExportedObject<EngineSDKProtocolv1_0>(std::make_shared<RecordingEngineSDK>());
        connection->resume();
        return true;
    }
};

std::optional<std::string> optionalText(const nlohmann::json& object, const char* key) {
    if (!object.contains(key)) return std::nullopt;
    return object.at(key).get<std::string>();
}

MQTTSettings settingsOf(const std::string& text) {
    const auto json = nlohmann::json::parse(text);
    std::vector<MQTTBroker> brokers;
    for (const auto& broker : json.at("brokers")) {
        std::optional<ns::URL> sts;
        if (broker.contains("sts")) sts = ns::URL::URLWithString(broker.at("sts").get<std::string>());
        brokers.emplace_back(sts, *ns::URL::URLWithString(broker.at("url").get<std::string>()),
                             broker.at("auth").get<int64_t>(), optionalText(broker, "username"),
                             optionalText(broker, "password"), optionalText(broker, "scope"),
                             optionalText(broker, "certificate"));
    }
    MQTTTopics topics;
    for (const auto& topic : json.value("topics", nlohmann::json::array())) topics[topic.get<std::string>()] = {"json"};
    return MQTTSettings(std::move(brokers), MQTTConfig(json.value("clientId", "client"), topics, std::nullopt,
                                                       MQTTEnvironment(std::string("T"), std::string("A"))));
}

// One call on a connection of its own.
template <class Call>
pid_t call(Call&& body) {
    auto connection = ns::NSXPCConnection::connectionWithServiceName(std::string(kQVMQTTServiceName));
    connection->setRemoteObjectInterface(QVMQTTProtocolInterface());
    connection->resume();
    ns::ErrorPtr error;
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler<QVMQTTProtocol>(
        [&error](ns::ErrorPtr e) { error = std::move(e); });
    body(*proxy);
    const pid_t pid = connection->processIdentifier();
    connection->invalidate();
    if (error) bxtest::say("error " + std::to_string(error->code()));
    return pid;
}

int runClient() {
    auto listener = ns::NSXPCListener::anonymousListener();
    auto delegate = std::make_shared<Delegate>();
    listener->setDelegate(delegate);
    if (!listener->resume()) return 3;
    const auto text = [](std::optional<std::string> reply) { bxtest::say(reply.value_or("(nil)")); };
    const int status = bxtest::serveCommands(
        [&](const std::string& command, const std::vector<std::string>& arguments) {
            if (command == "start" && arguments.size() == 1) {
                call([&](QVMQTTProtocol& proxy) {
                    proxy.startWithSettings(
                        settingsOf(arguments[0]), listener->endpoint(),
                        [](std::optional<std::string> result, std::optional<MQTTConnectionFailures> failures) {
                            std::string line = result.value_or("(nil)");
                            for (const auto& failure : failures.value_or(MQTTConnectionFailures{}))
                                line += " " + std::to_string(failure.errorCode()) + "@" + failure.server();
                            bxtest::say(line);
                        });
                });
            } else if (command == "send" && arguments.size() == 2) {
                call([&](QVMQTTProtocol& proxy) {
                    proxy.sendResult(arguments[0], ns::Data(arguments[1].begin(), arguments[1].end()), text);
                });
            } else if (command == "status") {
                call([&](QVMQTTProtocol& proxy) { proxy.status(text); });
            } else if (command == "status-pid") {
                std::string status;
                const pid_t pid = call([&](QVMQTTProtocol& proxy) {
                    proxy.status([&status](std::optional<std::string> reply) { status = reply.value_or("(nil)"); });
                });
                bxtest::say(status + " " + std::to_string(pid));
            } else if (command == "quit") {
                call([&](QVMQTTProtocol& proxy) {
                    proxy.quit([](std::optional<std::string> reply, int32_t pid) {
                        bxtest::say(reply.value_or("(nil)") + " " + std::to_string(pid));
                    });
                });
            } else if (command == "setlow" && arguments.size() == 2) {
                pk::CConfigurationStore::GetLowIntegrityStore().SetValue(arguments[0], arguments[1]);
            } else if (command == "reset") {
                ak::CAgentEnvironment::ResetDefault(nullptr);
            } else if (command == "csr" && arguments.size() == 1) {
                bxtest::say("CSR " +
                            pk::crypto::CCertificateStore().CreateAgentCertificationRequest(arguments[0], false));
            } else if (command == "setnew") {
                pk::crypto::CCertificateStore().SetNewAgentCertificate(arguments.empty() ? "" : arguments[0]);
            } else if (command == "agentcert") {
                bxtest::say("CERT " + pk::crypto::CCertificateStore().GetAgentCertificate().ToString());
            } else if (command == "setconsole" && arguments.size() == 1) {
                std::string pem = arguments[0];  // "|" stands for a line end
                for (char& c : pem)
                    if (c == '|') c = '\n';
                pk::crypto::CCertificateStore().SetConsoleCertificate(pem);
            } else if (command == "changes") {
                std::lock_guard guard(changesLock);
                std::string line;
                for (const auto& change : changes) line += (line.empty() ? "" : " ") + change;
                bxtest::say(line);
            } else {
                bxtest::say("unknown command " + command);
            }
        },
        [] { return std::string("failure"); });
    listener->invalidate();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runClient());
}
