// The MQTT service of the manager's tests: answers QVMQTTProtocol with the answers the test wrote into
// $MQTT_TEST_ROOT/answers ("<method> <text>" lines, read at every call) and appends every call it got to
// $MQTT_TEST_ROOT/calls. Answers: "start <result> [<failure codes, comma-separated>]" (no codes: no array),
// "status <text>", "send <text>", "quit <text>"; the text "drop" ends the service without a reply.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "Ferrule/QVMQTTProtocol.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"

namespace {

// An unset variable means the current directory; one set to nothing gives paths such as
// "/answers".
std::string root() {
    const char* value = std::getenv("MQTT_TEST_ROOT");
    return value ? value : ".";
}

// Cuts each line at its first space only, so "start Failed 5,7" is kept as "Failed 5,7" under
// "start". A line without a space is skipped, a later line for a method replaces an earlier one,
// and a missing file gives an empty map, which leaves every method its default.
std::map<std::string, std::string> answers() {
    std::map<std::string, std::string> out;
    std::ifstream in(root() + "/answers");
    for (std::string line; std::getline(in, line);) {
        const auto space = line.find(' ');
        if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

// The temporary stream is closed at the end of the statement, so the line is written out before a
// later _exit, which would not flush it.
void record(const std::string& line) { std::ofstream(root() + "/calls", std::ios::app) << line << "\n"; }

// Callers record the call first: a "drop" ends the process in here, and nothing after it runs.
std::string answer(const std::string& method, const std::string& otherwise) {
    const auto all = answers();
    const auto found = all.find(method);
    const std::string text = found == all.end() ? otherwise : found->second;
    if (text == "drop") ::_exit(0);
    return text;
}

class Service final : public QVMQTTProtocol {
public:
    void startWithSettings(MQTTSettings settings, QVMQTTEndpoint endpoint, QVMQTTStartReply reply) override {
        // Builds one line such as "start c1 brokers 1 endpoint t=a;b; auth2:pw"; for a broker
        // without a password nothing follows the colon.
        std::string line = "start " + settings.config().clientId() + " brokers " +
                           std::to_string(settings.brokers().size()) + (endpoint ? " endpoint" : " no-endpoint");
        if (const auto& topics = settings.config().topics())
            for (const auto& [topic, formats] : *topics) {
                line += " " + topic + "=";
                for (const auto& format : formats) line += format + ";";
            }
        for (const auto& broker : settings.brokers())
            line += " auth" + std::to_string(broker.authType()) + ":" + broker.password().value_or("");
        record(line);
        std::istringstream words(answer("start", "Started"));
        std::string result, codes;
        words >> result >> codes;
        // Stays unset without codes, which differs from an empty list: the codes "," give a list
        // that is present but has no entries.
        std::optional<MQTTConnectionFailures> failures;
        if (!codes.empty()) {
            failures.emplace();
            std::istringstream list(codes);
            // "5,7" becomes two failures with the codes 5 and 7; text that is no number makes
            // stoll throw.
            for (std::string code; std::getline(list, code, ',');)
                if (!code.empty()) failures->emplace_back("broker", std::stoll(code), false);
        }
        reply(result, failures);
    }
    void sendResult(std::string topic, ns::Data message, QVMQTTTextReply reply) override {
        record("send " + topic + " " + std::string(message.begin(), message.end()));
        reply(answer("send", "Send attempted"));
    }
    void status(QVMQTTTextReply reply) override {
        record("status");
        reply(answer("status", "Connected"));
    }
    void quit(QVMQTTQuitReply reply) override {
        record("quit");
        reply(answer("quit", "Quitting"), int32_t(::getpid()));
        // Gone soon after its answer, as the real service is.
        std::thread([] {
            // Waits on a detached thread so that quit can return at once; ending the process
            // directly could cut off the answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::_exit(0);
        }).detach();
    }
};

class Delegate final : public ns::NSXPCListenerDelegate {
public:
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        // Interface and object are set before resume, after which calls can arrive.
        connection->setExportedInterface(QVMQTTProtocolInterface());
        connection->setExportedObject<QVMQTTProtocol>(service_);
        connection->resume();
        return true;
    }

private:
    // Shared by every connection; it has no fields, so calls have only the files in common.
    std::shared_ptr<Service> service_ = std::make_shared<Service>();
};

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(ns::runXPCService(std::make_shared<Delegate>()));
}
