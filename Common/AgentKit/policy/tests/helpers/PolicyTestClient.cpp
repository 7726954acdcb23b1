// Runs the agent environment and the policy store from a test bundle, one command per stdin line
// (arguments separated by tabs); prints the outcome and every log line ("LOG <category> <line>"), then "END".

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/certstore/CertificateStoreServices.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/io/File.h"
#include "Common/PlatformKit/packaging/OpcException.h"
#include "Frameworks/Program/Program.h"
#include "tests/support/LineClient.h"

namespace {

using ak::CAgentEnvironment;
using ak::policy::CPolicyStore;
using bxtest::say;

// Lets a test drive the configuration store, the certificate store, the agent environment and the
// policy store from outside, one command at a time. The run function picks the call by the
// command's name and prints results through say, while commands that only change something stay
// silent on success. When a call throws, failure turns the exception into a line that starts with
// its kind. The held snapshot, the commit hook and the stores' contents carry over from one
// command to the next, so tests rely on the order in which they send them.
std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

void sayNames(const std::vector<std::string>& names) {
    // An empty list still prints the bare word, so a test can tell "no names" from "no answer".
    std::string line = "NAMES";
    for (const auto& name : names) line += "\t" + name;
    say(line);
}

// The snapshot a test took earlier, to show it does not change.
std::shared_ptr<const CAgentEnvironment> s_held;

void run(const std::string& command, const std::vector<std::string>& args) {
    auto& store = pk::CConfigurationStore::GetLowIntegrityStore();
    // A missing argument reads as an empty string, so a short command goes on with empty values
    // and does not index past the end.
    const auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (command == "set") {
        store.SetValue(arg(0), arg(1));
    } else if (command == "delete") {
        store.DeleteValue(arg(0));
    } else if (command == "setconsole") {
        pk::crypto::CCertificateStore().SetConsoleCertificate(arg(0));
    } else if (command == "setslot") {
        std::optional<pk::crypto::CCertificateStoreError> error;
        // The call takes the command's two arguments in reverse order.
        const bool ok = pk::crypto::CCertificateStoreServicesFactory::Create()->SetCertificate(arg(1), arg(0), &error);
        say(ok ? "YES" : "NO " + (error ? error->description : std::string("no answer")));
    } else if (command == "reset") {
        CAgentEnvironment::ResetDefault(nullptr);
    } else if (command == "hold") {
        // Shares ownership of the snapshot, so it stays alive even after the default has been
        // reset.
        s_held = CAgentEnvironment::GetDefault();
    } else if (command == "held") {
        // Needs an earlier "hold": the pointer is null until then.
        say("AGENT " + s_held->agentId);
    } else if (command == "env") {
        const auto e = CAgentEnvironment::GetDefault();
        say("ENV\t" + e->agentId + "\t" + e->dataDirectory + "\t" + e->enginesDirectory + "\t" + e->logServerDirectory +
            "\t" + e->cloudRegistrationUri.ToString() + "\t" + e->cloudWebPortalUri.ToString() + "\t" + e->apiBasePath);
    } else if (command == "mode") {
        say("MODE " + std::to_string(int(CAgentEnvironment::GetDefault()->GetRegistrationMode())));
    } else if (command == "consoleid") {
        say("ID " + CAgentEnvironment::GetDefault()->GetConsoleId().ToString('D'));
    } else if (command == "lastcheckin") {
        const auto time = CAgentEnvironment::GetDefault()->GetLastCheckInTime();
        say(time ? "TIME " + time->ToDotNetRoundTripString() : "NONE");
    } else if (command == "setpolicy") {
        // Without a path the store gets empty data and no file is read.
        const auto bytes = arg(0).empty() ? std::vector<uint8_t>() : pk::io::CFile::Read(arg(0));
        say(CPolicyStore::SetPolicyData(bytes) ? "YES" : "NO");
    } else if (command == "failcommit") {
        // Makes a commit throw between its steps. The store catches this, so the test sees a NO
        // and finds the text in the log, not a thrown failure.
        CPolicyStore::SetCommitStepHookForTesting(
            [] { throw pk::CInvalidOperationException("injected failure", "commit", __FILE__, __LINE__); });
    } else if (command == "part") {
        say("BYTES " + text(CPolicyStore::GetContainerPartBytes(arg(0))));
    } else if (command == "parts") {
        // One line for each part, in the order the store returns them, which lets tests check that
        // order.
        for (const auto& bytes : CPolicyStore::GetContainerPartBytes(args)) say("BYTES " + text(bytes));
    } else if (command == "sections") {
        sayNames(CPolicyStore::GetSectionNames(arg(0)));
    } else if (command == "sectionparts") {
        sayNames(CPolicyStore::GetSectionPartNames(arg(0)));
    } else if (command == "sectionbytes") {
        // The first argument is the section and the rest are part names. With no arguments the
        // offset must be 0, because begin() + 1 would lie past the end.
        const std::vector<std::string> names(args.begin() + (args.empty() ? 0 : 1), args.end());
        for (const auto& bytes : CPolicyStore::GetSectionPartBytes(arg(0), names)) say("BYTES " + text(bytes));
    } else if (command == "hash") {
        say("HASH " + pk::CConvert::ToBase64String(CPolicyStore::GetPartHash(arg(0))));
    } else if (command == "exists") {
        say(CPolicyStore::PartExists(arg(0)) ? "YES" : "NO");
    } else {
        // Answers aloud, since silence would look like the success of a command that prints
        // nothing.
        say("UNKNOWN " + command);
    }
}

// The store's failures by kind, as the tests expect them.
std::string failure() {
    try {
        // Rethrows the exception being handled so that the handlers below can sort it by type.
        // This works only while a handler is active; called at any other time it ends the process.
        throw;
    } catch (const pk::COpcException& e) {
        return "Opc " + e.GetErrorMessage();
    } catch (const pk::CInvalidOperationException& e) {
        return "InvalidOperation " + e.GetErrorMessage();
    } catch (const pk::CArgumentException& e) {
        return "Argument " + e.GetErrorMessage();
    } catch (const pk::CException& e) {
        // The general type comes last because handlers are tried in order. It adds no kind in
        // front of the text.
        return e.what();
    }
}

}  // namespace

static int runProgram() {
    // Log forwarding is set up before the first command is served, so that the lines the commands
    // cause reach the test.
    bxtest::forwardLogLines(4, false);
    return bxtest::serveCommands(run, failure);
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram());
}
