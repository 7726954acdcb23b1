// Runs the control protocol's registration handlers for an administrator peer, with the daemon object on
// recording doubles, in a bundle beside the local console; one command per stdin line (tab-separated),
// answered "REPLY <status>|<description>" (line feeds written "$"), then "END".
//   policies <url> <passphrase>         the policy list ("|<selected>" appended)
//   cookie <url> <cookie>               registration by enrolment cookie
//   policy <url> <name> <passphrase>    registration by passphrase for the policy
//   addcert <base64 DER>                the certificate into the system keychain
//   removecert <serial number>
//   mode                                "MODE <registration mode>"
//   failreload                          the daemon's reload after a registration fails from here on
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/Task.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvagentd/ControlService/XPCAgentCtl.h"
#include "qvagentd/Registration/Registration.h"
#include "qvagentd/Registration/RegistrationReplies.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"

namespace {

using bxtest::say;

std::atomic<bool> s_registrationFrontReloadFails{false};

// The reload of an agent without policy dispatches a check-in: failing that dispatch fails the reload.
class RegistrationFrontDispatcher final : public ak::dispatch::ITaskDispatcher {
public:
    void DispatchRunnableTasks(const pk::CGuid&, const std::vector<ak::dispatch::CRunnableTask>&) override {
        if (s_registrationFrontReloadFails) throw std::runtime_error("the check-in cannot be dispatched");
    }
    void DispatchRunnableTask(const ak::dispatch::CRunnableTask&) override {}
    void MaintenanceWindowUpdated(ak::MaintenanceWindowEventType, pk::CUtcDateTime, pk::CUtcDateTime) override {}
};

struct RegistrationFrontClient {
    // The doubles' services, with the task dispatcher above.
    qvagentd::CoreServices Services() const {
        auto services = doubles.services();
        services.makeTaskDispatcher = qvagentd::given(std::make_shared<RegistrationFrontDispatcher>());
        return services;
    }
    bxtest::CoreServiceDoubles doubles;
    std::unique_ptr<qvagentd::qvagentd> daemon;
    std::shared_ptr<XPCAgentCtl> ctl;
};

RegistrationFrontClient* s_registrationFront = nullptr;

std::string RegistrationFrontText(const ns::Dictionary& reply, const char* key) {
    const auto it = reply.find(key);
    if (it == reply.end()) return "<none>";
    if (it->second.string()) {
        std::string text = *it->second.string();
        for (auto& c : text)
            if (c == '\n') c = '$';
        return text;
    }
    return std::to_string(it->second.int64Value().value_or(-1));
}

void RegistrationFrontSay(const ns::Dictionary& reply, bool selected = false) {
    std::string line =
        "REPLY " + RegistrationFrontText(reply, "status") + "|" + RegistrationFrontText(reply, "description");
    if (selected) line += "|" + RegistrationFrontText(reply, "Selected Policy");
    say(line);
}

void RunRegistrationFrontCommand(const std::string& command, const std::vector<std::string>& args) {
    XPCAgentCtl& ctl = *s_registrationFront->ctl;
    const auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    ns::Dictionary reply;
    const auto keep = [&](ns::Dictionary value) { reply = std::move(value); };
    if (command == "policies") {
        ctl.getPolicyList(arg(0), arg(1), keep);
        RegistrationFrontSay(reply, true);
    } else if (command == "cookie") {
        ctl.registerAgentWithCookie(arg(1), arg(0), keep);
        RegistrationFrontSay(reply);
    } else if (command == "policy") {
        ctl.registerAgentForPolicy(arg(1), arg(0), arg(2), keep);
        RegistrationFrontSay(reply);
    } else if (command == "addcert") {
        ctl.addCertificate(pk::CConvert::FromBase64String(arg(0)), keep);
        RegistrationFrontSay(reply);
    } else if (command == "removecert") {
        ctl.removeCertificate(arg(0), keep);
        RegistrationFrontSay(reply);
    } else if (command == "failreload") {
        s_registrationFrontReloadFails = true;
        say("OK");
    } else if (command == "mode") {
        say("MODE " + std::to_string(registrationreplies::currentRegistrationMode()));
    } else {
        say("UNKNOWN " + command);
    }
}

std::string RegistrationFrontFailure() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

static int runProgram() {
    bxtest::forwardLogLines(3, false);
    auto client = std::make_unique<RegistrationFrontClient>();
    client->daemon = std::make_unique<qvagentd::qvagentd>(client->Services());
    client->ctl = XPCAgentCtl::withPeer(XPCSecurity::madeUpPeer(true), client->daemon.get());
    s_registrationFront = client.get();
    const int status = bxtest::serveCommands(RunRegistrationFrontCommand, RegistrationFrontFailure);
    client->ctl.reset();
    client->daemon.reset();
    s_registrationFront = nullptr;
    return status;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
