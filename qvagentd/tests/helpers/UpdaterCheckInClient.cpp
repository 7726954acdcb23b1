// Runs the daemon object with recording service doubles and its default updater in a bundle beside the local
// console, one command per stdin line (arguments separated by tabs); prints the outcome and every log line
// ("LOG <category> <line>"), then "END".
//   setlow <k> <v>            common store value        reset       rebuilds the agent environment
//   register <url> <cookie>   registers with the console
//   checkin                   the updater's check-in, its follow-up awaited: "REPLY <status>|<description>"
//   counts                    "COUNTS" with the doubles' counts (one log-level load and one start per reload
//                             with a policy) and the events posted
#include <memory>
#include <string>
#include <vector>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/registration/AgentRegistration.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Program/Program.h"
#include "qvagentd/DefaultServices.h"
#include "qvagentd/Updater/Updater.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/LineClient.h"
#include "tests/support/StoreCommands.h"

namespace {

using bxtest::say;

struct UpdaterCheckInClient {
    bxtest::DispatchRecorder recorder;
    bxtest::CoreServiceDoubles doubles;
    std::unique_ptr<qvagentd::qvagentd> daemon;

    UpdaterCheckInClient() {
        auto services = recorder.Bind(doubles.services());
        services.uninstall = doubles.uninstall();
        daemon = std::make_unique<qvagentd::qvagentd>(std::move(services));
    }
};

UpdaterCheckInClient* s_updaterCheckInClient = nullptr;

std::string UpdaterReplyText(const ns::Dictionary& reply, const char* key) {
    const auto it = reply.find(key);
    if (it == reply.end()) return "<none>";
    if (it->second.string()) return *it->second.string();
    return std::to_string(it->second.int64Value().value_or(-1));
}

void RunUpdaterCheckInCommand(const std::string& command, const std::vector<std::string>& args) {
    UpdaterCheckInClient& client = *s_updaterCheckInClient;
    const auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (bxtest::serveStoreCommand(command, args)) {
    } else if (command == "register") {
        const std::string cookie = arg(1);
        ak::registration::CRegistrationAuthentication auth{
            ak::registration::CRegistrationAuthentication::kEnrolmentCookie,
            qvstd::zeromemory_string(cookie.begin(), cookie.end())};
        const bool full = ak::registration::CAgentRegistration::RegisterAgentWithCookie(pk::CUrl(arg(0)), auth, false);
        ak::CAgentEnvironment::ResetDefault(nullptr);
        say(full ? "REGISTERED" : "PROVISIONAL");
    } else if (command == "checkin") {
        const auto updater = client.daemon->services().updater;
        const ns::Dictionary reply = updater->checkIn(false);
        // The follow-up (and its reload) runs on the updater's queue.
        if (auto real = std::dynamic_pointer_cast<Updater>(updater)) real->updaterQueue()->sync([] {});
        std::string description = UpdaterReplyText(reply, "description");
        if (!description.empty() && description.back() == '\n') description.back() = '$';
        say("REPLY " + UpdaterReplyText(reply, "status") + "|" + description);
    } else if (command == "counts") {
        const auto counts = client.doubles.counts();
        std::string events;
        for (const auto& event : counts.events)
            events += " event=" + std::to_string(event.at("what").uint64Value().value_or(0));
        say("COUNTS level=" + std::to_string(counts.logLevelLoads) + " starts=" + std::to_string(counts.starts) +
            " uninstalls=" + std::to_string(counts.uninstalls) + events);
    } else {
        say("UNKNOWN " + command);
    }
}

}  // namespace

static int runProgram() {
    bxtest::forwardLogLines(4, false);
    auto client = std::make_unique<UpdaterCheckInClient>();
    s_updaterCheckInClient = client.get();
    const int status = bxtest::serveCommands(RunUpdaterCheckInCommand, bxtest::platformExceptionMessage);
    client->daemon.reset();
    s_updaterCheckInClient = nullptr;
    return status;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram());
}
