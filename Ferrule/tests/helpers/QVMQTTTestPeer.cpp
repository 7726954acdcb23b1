// Both ends of the protocol tests. As the bundle's XPC service it answers QVMQTTProtocol with set answers
// (with $FERRULE_TEST_HOSTILE set it answers a start with values the protocol does not allow); as the
// bundle's program it runs the scenarios named by its arguments and prints one line for each.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "Ferrule/QVMQTTProtocol.h"
#include "Ferrule/tests/FerruleTestValues.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"

namespace {

// The client picks the answer through the settings' client id, so one service covers the success
// and the error case without any state of its own.
class Service final : public QVMQTTProtocol {
public:
    void startWithSettings(MQTTSettings settings, QVMQTTEndpoint endpoint, QVMQTTStartReply reply) override {
        if (settings.config().clientId() == "error") {
            // An empty array rather than nullopt, so the client prints "Error 0" and the test can
            // tell it from "Error nil".
            reply(std::string(QVMQTTStartupResultError), MQTTConnectionFailures{});
        } else if (settings == ferruletest::fullSettings() && endpoint) {
            reply(std::string(QVMQTTStartupResultStarted), ferruletest::startFailures());
        } else {
            // A mismatch travels back as the result text, so the failed comparison in the test
            // shows the reason instead of a bare error.
            reply(std::string("settings or endpoint differ"), std::nullopt);
        }
    }
    void sendResult(std::string topic, ns::Data message, QVMQTTTextReply reply) override {
        const bool expected = topic == "results/1" && std::string(message.begin(), message.end()) == "abc";
        reply(expected ? "Send attempted" : "unexpected " + topic + " " + std::to_string(message.size()));
    }
    void status(QVMQTTTextReply reply) override { reply(std::string(MQTTServiceStatusConnected)); }
    void quit(QVMQTTQuitReply reply) override { reply(std::string("Quitting"), int32_t(::getpid())); }
};

// The start as a hostile service answers it: any values in the failures' place.
using HostileStartReply = std::function<void(std::optional<std::string>, ns::Value)>;
// Each row gives a method's name, argument types and selector. The virtual methods, the table and
// the proxy below are all generated from this list, so a change here reaches all three.
#define HOSTILE_QVMQTT_METHODS(M) \
    M(startWithSettings, (MQTTSettings, QVMQTTEndpoint, HostileStartReply), "startWithSettings:endPoint:reply:")

class HostileProtocol {
public:
    virtual ~HostileProtocol() = default;
    XPC_PROTOCOL_METHODS(HOSTILE_QVMQTT_METHODS)
};
// Has to be a constant expression, because makeInterface takes it as a template argument.
inline constexpr auto kHostileMethods = XPC_PROTOCOL_TABLE(HostileProtocol, HOSTILE_QVMQTT_METHODS);
XPC_PROTOCOL_PROXY(HostileProxy, HostileProtocol, kHostileMethods, HOSTILE_QVMQTT_METHODS);

// The client id names the wrong value to send. The result text is a valid "Started" in each case,
// so a refusal can come only from the second reply argument.
class HostileService final : public HostileProtocol {
public:
    void startWithSettings(MQTTSettings settings, QVMQTTEndpoint, HostileStartReply reply) override {
        const std::string& answer = settings.config().clientId();
        const ns::Value failure = ferruletest::startFailures().front().encode();
        ns::Value values;
        if (answer == "foreign-class") {
            // MQTTBroker is a registered class but not one the reply's second argument allows. The
            // valid failure before it shows that later elements are checked too.
            values = ns::Array{failure, ferruletest::fullBroker().encode()};
        } else if (answer == "unknown-code") {
            // A copy of the valid failure with one field changed, so the error code alone accounts
            // for the refusal.
            ns::CodedObject unknown = *failure.object();
            unknown.fields["errorCode"] = ns::Value(int64_t(10012));
            values = ns::Array{failure, ns::Value(unknown)};
        } else if (answer == "text-inside") {
            // NSString is allowed as the reply's first argument but not inside the second, so this
            // fails only if the sets are kept apart by argument.
            values = ns::Array{failure, ns::Value("Error")};
        } else if (answer == "not-an-array") {
            // The failure's class is in the allowed set, so the set by itself does not rule this
            // out; what is wrong is that no array surrounds it.
            values = failure;
        }
        reply(std::string(QVMQTTStartupResultStarted), values);
    }
};

class Delegate final : public ns::NSXPCListenerDelegate {
public:
    explicit Delegate(bool hostile) : hostile_(hostile) {}
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        if (hostile_) {
            // This branch does not call QVMQTTProtocolInterface, so it registers the classes
            // itself, before a start carrying MQTTSettings can arrive.
            registerFerruleClasses();
            connection->setExportedInterface(
                xpcprotocol::makeInterface<HostileProtocol, HostileProxy, kHostileMethods>("QVMQTTProtocol"));
            connection->setExportedObject<HostileProtocol>(std::make_shared<HostileService>());
        } else {
            connection->setExportedInterface(QVMQTTProtocolInterface());
            connection->setExportedObject<QVMQTTProtocol>(std::make_shared<Service>());
        }
        // Comes after the interface and object are set, because messages may be delivered as soon
        // as the connection is resumed.
        connection->resume();
        return true;
    }

private:
    bool hostile_;
};

// Keeps a missing array ("nil") apart from an empty one ("0"). Two failures give "2" followed by
// two bracketed descriptions, each with its platform-agnostic code.
std::string failuresText(const std::optional<MQTTConnectionFailures>& failures) {
    if (!failures) return "nil";
    std::string text = std::to_string(failures->size());
    for (const MQTTConnectionFailure& failure : *failures)
        text += " [" + failure.description() + " -> " + std::to_string(failure.platformAgnosticErrorCode()) + "]";
    return text;
}

// One scenario through its own synchronous call: its line of output.
std::string runScenario(const std::shared_ptr<ns::NSXPCConnection>& connection, const std::string& scenario,
                        const QVMQTTEndpoint& endpoint) {
    // The handler and the reply blocks capture locals by reference. That holds because the calls
    // are synchronous: they are over before this function returns.
    ns::ErrorPtr error;
    std::string line = scenario;
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler<QVMQTTProtocol>(
        [&error](ns::ErrorPtr e) { error = std::move(e); });
    const auto text = [&line](const std::optional<std::string>& reply) { line += " " + reply.value_or("(nil)"); };
    // The text after the six characters of "start-" becomes the client id, so "start-error" sends
    // "error". "started" is swapped for "client-1", the id for which the service expects the full
    // settings.
    if (scenario.rfind("start-", 0) == 0) {
        proxy->startWithSettings(
            ferruletest::fullSettings(scenario.substr(6) == "started" ? "client-1" : scenario.substr(6)), endpoint,
            [&](std::optional<std::string> result, std::optional<MQTTConnectionFailures> failures) {
                text(result);
                line += " " + failuresText(failures);
            });
    } else if (scenario == "send") {
        proxy->sendResult("results/1", ns::Data{'a', 'b', 'c'}, text);
    } else if (scenario == "status") {
        proxy->status(text);
    } else if (scenario == "quit") {
        proxy->quit([&](std::optional<std::string> reply, int32_t pid) {
            text(reply);
            line +=
                " " + std::to_string(pid) + (pid == connection->processIdentifier() ? " (the service)" : " (another)");
        });
    } else {
        return scenario + " unknown";
    }
    // When a reply is refused its block never runs, so the code follows the scenario name
    // directly, as in "start-text-inside error 4101".
    if (error) line += " error " + std::to_string(error->code());
    return line;
}

int runClient(int argc, char** argv) {
    // The daemon hands the service the endpoint of a listener of its own.
    auto listener = ns::NSXPCListener::anonymousListener();
    // A nonzero exit status, which the test reports together with the standard error text.
    if (!listener->resume()) return 3;
    auto connection = ns::NSXPCConnection::connectionWithServiceName(std::string(kQVMQTTServiceName));
    connection->setRemoteObjectInterface(QVMQTTProtocolInterface());
    connection->resume();
    // endl flushes after each scenario, so the lines already finished are kept if a later one ends
    // the process.
    for (int i = 1; i < argc; ++i) std::cout << runScenario(connection, argv[i], listener->endpoint()) << std::endl;
    connection->invalidate();
    listener->invalidate();
    return 0;
}

}  // namespace

// One binary plays both ends: the presence of BX_XPC_SERVICE_FD, whatever its value, makes it the
// service.
static int runProgram(int argc, char** argv) {
    if (std::getenv("BX_XPC_SERVICE_FD"))
        return ns::runXPCService(std::make_shared<Delegate>(std::getenv("FERRULE_TEST_HOSTILE") != nullptr));
    return runClient(argc, argv);
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
