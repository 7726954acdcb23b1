// Runs the daemon object with recording service doubles and its default updater in a bundle beside the local
// console, one command per stdin line (arguments separated by tabs); prints the outcome and every log line
// ("LOG <category> <line>"), then "END".
//   setlow <k> <v>            common store value        reset       rebuilds the agent environment
//   register <url> <cookie>   registers with the console
//   checkin                   the updater's check-in, its follow-up awaited: "REPLY <status>|<description>"
//   counts                    "COUNTS" with the doubles' counts (one log-level load and one start per reload
//                             with a policy) and the events posted
//   document                  an upload document of the daemon's kept sender facts: "KEYID <hex>", the key
//                             identifier of the console certificate its key was wrapped to
#include <memory>
#include <string>
#include <vector>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/registration/AgentRegistration.h"
#include "Common/AgentKit/results/SenderFacts.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvagentd/DefaultServices.h"
#include "qvagentd/Updater/Updater.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/FixedLog.h"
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
        services.makeUninstall = qvagentd::given(doubles.uninstall());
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

// The bytes of the document's entry with that tag (magic, then tag, length and bytes, little-endian).
std::vector<uint8_t> EntryOf(const std::vector<uint8_t>& document, int16_t wanted) {
    for (size_t at = 8; at + 4 <= document.size();) {
        const auto tag = static_cast<int16_t>(document[at] | document[at + 1] << 8);
        const size_t length = document[at + 2] | document[at + 3] << 8;
        if (tag == 0 && length == 0) break;
        if (at + 4 + length > document.size()) break;
        if (tag == wanted) return {document.begin() + long(at + 4), document.begin() + long(at + 4 + length)};
        at += 4 + length;
    }
    return {};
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
    } else if (command == "document") {
        // The bundle's agent id is a GUID text, which the document's agent id entry does not take: the
        // document gets the kept certificate and console id, and no agent id.
        const auto kept = client.daemon->services().senderFacts->Current();
        ak::results::CResultSender sender;
        sender.consoleCertificate = pk::crypto::CCertificate(kept->consoleCertificate.GetRawData());
        sender.consoleId = kept->consoleId;
        const auto document = ak::results::CResultHeader::AddHeaderForUpload(
            sender, ak::results::CUploadSeam::System(), pk::CGuid::Generate(), pk::CGuid::Generate(), "", {1, 2, 3});
        const auto keyId = EntryOf(document, 151);
        say("KEYID " + pk::CConvert::ToHexString(keyId.data(), keyId.size()));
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
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
