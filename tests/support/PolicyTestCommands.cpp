/*
 * Carries out the text commands a policy test sends to its client process and prints the answers
 * as lines. RunPolicyCommand picks the branch by name and calls the agent environment, the policy
 * store, the certificate store or the log manager; some commands change state and print nothing.
 * Held snapshots and the failing-commit switch live in file-level variables, so they last from one
 * command to the next, and hold or holdpolicy must come before the commands that read them.
 * Exceptions pass through to the caller, which can turn them into text with PolicyCommandFailure.
 */
#include "tests/support/PolicyTestCommands.h"

#include <atomic>
#include <iostream>
#include <sstream>
#include <thread>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/AvailableTasks.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/certstore/CertificateStoreServices.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/io/File.h"
#include "Common/PlatformKit/packaging/OpcException.h"
#include "Mac/Common/Policy/PolicyLogSource.h"
#include "Mac/Common/Utility/LogManager.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"

namespace policytest {

namespace {

using ak::CAgentEnvironment;
using ak::policy::CPolicyStore;
using bxtest::say;

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// An empty list still prints the bare word NAMES, so a test can tell it from no answer.
void sayNames(const std::vector<std::string>& names) {
    std::string line = "NAMES";
    for (const auto& name : names) line += "\t" + name;
    say(line);
}

// The snapshot a test took earlier, to show it does not change.
std::shared_ptr<const CAgentEnvironment> s_held;
// Sharing ownership keeps this model alive after the store drops its cached one, so it can still
// be printed and compared.
std::shared_ptr<const ak::policy::CPolicy> s_heldPolicy;
// After "failcommit": every later commit fails between its steps.
bool s_failCommits = false;

std::string yesNo(bool value) { return value ? "YES" : "NO"; }

// One line per piece of the model, tab-separated.
void sayPolicy(const ak::policy::CPolicy& policy) {
    using namespace ak::policy;
    const auto& info = policy.policyInformation;
    say("INFO\t" + info.id.ToString('D') + "\t" + std::to_string(info.ver) + "\t" + info.name + "\t" + info.console +
        "\t" + info.version.ToString('D'));
    say(std::string("SETTINGS\t") + LoggingLevelExt::ToString(policy.agentSettings.loggingLevel) + "\t" +
        policy.agentSettings.agentCommunications.manifestUri.ToString());
    // Engines share one line, so their order and number show in a single comparison; with none,
    // the line is just ENGINES.
    std::string engines = "ENGINES";
    for (const auto& engine : policy.engines.engines)
        engines += "\t" + engine.id.ToString('D') + "=" + engine.manifestKey;
    say(engines);
    std::string vendor = "VENDOR\t" + yesNo(policy.vendorSignerInfo.trustAnySigner);
    for (const auto& subject : policy.vendorSignerInfo.subjects) vendor += "\t" + subject;
    say(vendor);
    // Capabilities, routes and sources get a line per entry, so an empty list prints nothing at
    // all.
    for (const auto& c : policy.capabilityVersions)
        say("CAPABILITY\t" + c.type + "\t" + c.versionName + "\t" + c.versionId.ToString('D') + "\t" +
            std::to_string(c.version));
    // The route type is printed as its enum number, so renumbering that enum changes the answers
    // tests compare.
    for (const auto& route : policy.customResultRoutes)
        say("ROUTE\t" + route->documentId.ToString('D') + "\t" + std::to_string(int(route->type)));
    for (const auto& source : policy.managedContentSources)
        say("SOURCE\t" + source.contentId.ToString('D') + "\t" + source.uri.ToString());
    std::string reboot = "REBOOT\t" + std::to_string(policy.rebootSettings.minimumLevel);
    for (const auto& level : policy.rebootSettings.levels) reboot += "\t" + std::to_string(level.criticality);
    say(reboot);
}

// Threads that ask for the model at once; SAME when every one got the same model.
void race(size_t count) {
    // One slot per thread, sized before the threads start, so they write without a lock and no
    // slot moves.
    std::vector<std::shared_ptr<const ak::policy::CPolicy>> models(count);
    std::vector<std::string> failures(count);
    std::atomic<size_t> ready{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            // A starting gate: with a count of 8, the first seven threads yield here until the
            // eighth has added itself, so the calls below begin close together.
            ++ready;
            while (ready.load() < count) std::this_thread::yield();
            // An exception leaving a thread's function would end the process, so its text is kept
            // and printed after the join.
            try {
                models[i] = CPolicyStore::GetPolicy();
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures)
        if (!failure.empty()) say("FAILED " + failure);
    // Compares pointers, not contents. A thread that failed leaves a null slot, so the answer is
    // DIFFERENT even if the others agree, and also when every slot is null. The count must be at
    // least 1, since front() needs an element.
    bool same = models.front() != nullptr;
    for (const auto& model : models) same = same && model == models.front();
    say(same ? "SAME" : "DIFFERENT");
}

}  // namespace

// Returns false, having printed nothing, for a name it does not know, which lets a client with
// further commands try its own.
bool RunPolicyCommand(const std::string& command, const std::vector<std::string>& args) {
    auto& store = pk::CConfigurationStore::GetLowIntegrityStore();
    // A missing argument reads as "", so a short command does not index past the end.
    const auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (command == "set") {
        store.SetValue(arg(0), arg(1));
    } else if (command == "delete") {
        store.DeleteValue(arg(0));
    } else if (command == "setconsole") {
        pk::crypto::CCertificateStore().SetConsoleCertificate(arg(0));
    } else if (command == "setslot") {
        std::optional<pk::crypto::CCertificateStoreError> error;
        // The command's second argument goes first in this call. A failure without an error object
        // is reported as "no answer".
        const bool ok = pk::crypto::CCertificateStoreServicesFactory::Create()->SetCertificate(arg(1), arg(0), &error);
        say(ok ? "YES" : "NO " + (error ? error->description : std::string("no answer")));
    } else if (command == "reset") {
        CAgentEnvironment::ResetDefault(nullptr);
    } else if (command == "hold") {
        s_held = CAgentEnvironment::GetDefault();
    } else if (command == "held") {
        // Needs an earlier hold: the pointer is null until then.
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
        // Without a path, empty bytes are handed to the store, so a test can try that case without
        // a file.
        const auto bytes = arg(0).empty() ? std::vector<uint8_t>() : pk::io::CFile::Read(arg(0));
        const auto fail = [] {
            throw pk::CInvalidOperationException("injected failure", "commit", __FILE__, __LINE__);
        };
        say((s_failCommits ? CPolicyStore::SetPolicyData(bytes, fail) : CPolicyStore::SetPolicyData(bytes)) ? "YES"
                                                                                                            : "NO");
    } else if (command == "setpolicyduring") {
        // The second container's commit starts while the first one's sits between its steps.
        const auto first = pk::io::CFile::Read(arg(0));
        // Both files are read before the first commit starts, so an unreadable one stops the
        // command with nothing committed.
        const auto second = pk::io::CFile::Read(arg(1));
        std::thread other;
        std::atomic<bool> otherDone{false};
        // A plain bool is enough here because it is read after the join; the done flag is polled
        // while the thread runs and so has to be atomic.
        bool otherCommitted = false;
        const bool firstCommitted = CPolicyStore::SetPolicyData(first, [&] {
            other = std::thread([&] {
                otherCommitted = CPolicyStore::SetPolicyData(second);
                otherDone = true;
            });
            // Waits at most 50 times 10 ms, half a second, for the second commit. The limit
            // matters: if the store holds the second back until the first is finished, joining
            // here would leave both waiting for each other.
            for (int i = 0; i < 50 && !otherDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        // The thread exists only if the hook ran, hence the test; destroying it unjoined would end
        // the process.
        if (other.joinable()) other.join();
        say(std::string("FIRST ") + yesNo(firstCommitted) + " SECOND " + yesNo(otherCommitted));
    } else if (command == "failcommit") {
        // No command switches this off again, so later working commits need a new client process.
        s_failCommits = true;
    } else if (command == "part") {
        say("BYTES " + text(CPolicyStore::GetContainerPartBytes(arg(0))));
    } else if (command == "parts") {
        for (const auto& bytes : CPolicyStore::GetContainerPartBytes(args)) say("BYTES " + text(bytes));
    } else if (command == "sections") {
        sayNames(CPolicyStore::GetSectionNames(arg(0)));
    } else if (command == "sectionparts") {
        sayNames(CPolicyStore::GetSectionPartNames(arg(0)));
    } else if (command == "sectionbytes") {
        // The first argument is the section and the rest are part names: S, a, b asks for a and b
        // in S. The check for an empty list avoids stepping past its end.
        const std::vector<std::string> names(args.begin() + (args.empty() ? 0 : 1), args.end());
        for (const auto& bytes : CPolicyStore::GetSectionPartBytes(arg(0), names)) say("BYTES " + text(bytes));
    } else if (command == "hash") {
        say("HASH " + pk::CConvert::ToBase64String(CPolicyStore::GetPartHash(arg(0))));
    } else if (command == "exists") {
        say(CPolicyStore::PartExists(arg(0)) ? "YES" : "NO");
    } else if (command == "haspolicy") {
        say(yesNo(CPolicyStore::HasPolicy()));
    } else if (command == "policy") {
        sayPolicy(*CPolicyStore::GetPolicy());
    } else if (command == "holdpolicy") {
        s_heldPolicy = CPolicyStore::GetPolicy();
    } else if (command == "heldpolicy") {
        sayPolicy(*s_heldPolicy);
    } else if (command == "isheld") {
        // Asks whether it is the same object, not an equal one. Since the held model stays alive,
        // its address cannot be reused by a newly built model, so YES is not a coincidence.
        say(yesNo(CPolicyStore::GetPolicy() == s_heldPolicy));
    } else if (command == "clearcache") {
        CPolicyStore::ClearPolicyCache();
    } else if (command == "race") {
        // The argument must be a number, as std::stoul throws on other text.
        race(std::stoul(arg(0)));
    } else if (command == "manifestpath") {
        say("PATH " + CAgentEnvironment::GetDefault()->GetAgentManifestPath());
    } else if (command == "tasks") {
        for (const auto& task : ak::policy::GetAvailableTasks(false))
            say("TASK\t" + task.name + "\t" + task.taskDataId + "\t" + task.operationId + "\t" + task.engineId + "\t" +
                yesNo(task.userVisible));
    } else if (command == "loglevel") {
        // As the daemon does at its start: the policy's level, stored for every process.
        LogManager& manager = bxtest::programContext().logManager();
        // The source is set before the level is initialised, so that the policy can take part in
        // choosing it.
        manager.setPolicySource(std::make_shared<PolicyLogSource>());
        manager.initializeLevel();
        say("LEVEL " + manager.logLevel().value_or("(none)") + " " + manager.persistenceLevel() + " " +
            manager.logLevelSource());
    } else {
        return false;
    }
    return true;
}

// Call this from inside a catch block: it rethrows the current exception to learn its type, and
// with none in flight the bare throw would end the process. Handlers are tried in order, so the
// general CException comes last, where it cannot take over a more specific type. Exceptions that
// match none of the four leave this function again.
std::string PolicyCommandFailure() {
    try {
        throw;
    } catch (const pk::COpcException& e) {
        return "Opc " + e.GetErrorMessage();
    } catch (const pk::CInvalidOperationException& e) {
        return "InvalidOperation " + e.GetErrorMessage();
    } catch (const pk::CArgumentException& e) {
        return "Argument " + e.GetErrorMessage();
    } catch (const pk::CException& e) {
        return e.what();
    }
}

}  // namespace policytest
