// Drives the agent download from the program of a test bundle, one command per stdin line (fields separated
// by tabs): the policy test client's commands, and
//   addresses <address>...     this machine's addresses for "sources" (a facts double) → "OK"
//   sources        → "SOURCE <name>|<type>|<extended name>" each
//   get <cache 0|1> <sources> (<name> <url> <folder>)...   CAgentDownload::GetFiles; <sources> is "policy" or
//                  a ","-list of "peer", "vendor" and "server:<id>" (the policy's server of that id)
//   manifest       → "MANIFEST <items>" or "NONE" (DownloadManifest)
//   update         → the same of UpdateAndGetManifest
//   concurrent <n> [update]  n DownloadManifest (or UpdateAndGetManifest) calls at once: "GOT <calls that
//                  returned a manifest>"
//   item <manifest xml file> <key> <strategy> <folder> <file name or ->   DownloadAgentManagedFile
//   diag           → "DIAG <name> <value>" per diagnostic
//   default <key> [value]      a user default of the manufacturer's suite set to the text, or removed → "OK"
//   branding       → "BRANDING <platform manifest key> <platform version>"
// Results: "RESULT <name>|<code as 8 hex digits>|<downloaded file>|<source index>" each.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/download/AgentDownloads.h"
#include "Common/PlatformKit/build/BuildInfo.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/PlatformFacts.h"
#include "Common/PlatformKit/environment/Environment.h"
#include "Common/PlatformKit/io/File.h"
#include "Frameworks/Foundation/UserDefaults.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"
#include "tests/support/PolicyTestCommands.h"

namespace {

using bxtest::say;
using namespace ak::download;

// Pads with zeros to eight digits, so 42 becomes "0000002a"; with the terminator that takes 9 of
// the 16 characters.
std::string Hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", code);
    return text;
}

// A double in which the addresses alone are variable; the other facts are fixed or empty, so the
// sources chosen from a policy do not depend on the machine running the test.
class Facts final : public pk::IPlatformFacts {
public:
    explicit Facts(std::vector<std::string> addresses) : m_addresses(std::move(addresses)) {}
    std::string HostName() const override { return "host"; }
    std::string ComputerName() const override { return "host"; }
    std::string PlatformUUID() const override { return {}; }
    pk::COSVersionFacts OSVersion() const override { return {}; }
    std::string Model() const override { return {}; }
    std::string PreferredLanguage() const override { return {}; }
    std::optional<int64_t> BootTime() const override { return std::nullopt; }
    std::vector<std::string> IpAddresses() const override { return m_addresses; }
    std::string ConsoleLogins() const override { return {}; }
    std::optional<std::string> UserShell(const std::string&) const override { return std::nullopt; }
    uint32_t EffectiveUserId() const override { return 0; }
    std::string UserName(uint32_t) const override { return {}; }
    pk::CIntegerQuery ProcessTranslated() const override { return {}; }
    std::string Machine() const override { return {}; }

private:
    std::vector<std::string> m_addresses;
};

// Loopback until an "addresses" command replaces it; the new list then holds for later commands of
// the same process. Facts gets a copy each time the sources are computed.
std::vector<std::string> g_addresses = {"127.0.0.1"};

// Builds the sources in the order of the list. "policy" leaves the choice to the agent code, an
// empty text gives no sources, and unknown names or server ids missing from the policy are skipped
// silently.
DownloadSources SourcesFrom(const std::string& spec) {
    if (spec == "policy")
        return CAgentDownload::GetDownloadSources(pk::CEnvironment(std::make_shared<Facts>(g_addresses)));
    const auto communications = CAgentDownload::GetCommunicationSettings();
    DownloadSources sources;
    size_t start = 0;
    // The empty check is needed because 0 <= 0 would let an empty text into the loop. Otherwise
    // the loop normally ends at the break, once no comma is left.
    while (start <= spec.size() && !spec.empty()) {
        const size_t comma = spec.find(',', start);
        // For "peer,vendor" the comma is at 4, so the first name is the four characters from 0;
        // start becomes 5, no further comma is found, and npos takes the rest, "vendor".
        const std::string name = spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (name == "peer") {
            sources.push_back(std::make_unique<CPeerDownloadSource>());
        } else if (name == "vendor") {
            sources.push_back(std::make_unique<CVendorDownloadSource>());
        } else if (name.rfind("server:", 0) == 0) {
            ak::policy::CDistributionServer server;
            // The 7 skips "server:", so "server:12" asks for id 12. Text that is not a number
            // makes std::stoi throw.
            if (communications.GetDistributionServer(server, std::stoi(name.substr(7))))
                sources.push_back(std::make_unique<CDistributionServerDownloadSource>(server));
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return sources;
}

void SayResult(const pk::CDownloadResult& r) {
    say("RESULT " + r.requestedFilename + "|" + Hex(r.errorCode) + "|" + r.downloadedFile + "|" +
        std::to_string(r.downloadSourceIndex));
}

void SayManifest(const std::optional<ak::manifest::CManifest>& manifest) {
    say(manifest ? "MANIFEST " + std::to_string(manifest->items.size()) : std::string("NONE"));
}

void run(const std::string& command, const std::vector<std::string>& args) {
    if (command == "addresses") {
        g_addresses = args;
        say("OK");
    } else if (command == "sources") {
        for (const auto& source : SourcesFrom("policy"))
            say("SOURCE " + source->GetName() + "|" + std::to_string(static_cast<uint32_t>(source->GetType())) + "|" +
                source->GetExtendedName());
    } else if (command == "get") {
        std::vector<pk::CDownloadRequest> requests;
        // The first two arguments are the cache flag and the sources, so requests start at 2 and
        // take three each. An incomplete last group is dropped: with 7 arguments, i = 2 gives a
        // request, and i = 5 stops because 5 + 2 is not below 7.
        for (size_t i = 2; i + 2 < args.size(); i += 3)
            requests.emplace_back(args[i], pk::CUrl(args[i + 1]), args[i + 2], qvstd::optional<pk::crypto::CDigest>(),
                                  qvstd::zeromemory_string(), qvstd::zeromemory_string());
        for (const auto& result : CAgentDownload::GetFiles(requests, SourcesFrom(args.at(1)), args.at(0) == "1"))
            SayResult(result);
    } else if (command == "manifest") {
        SayManifest(CAgentDownload::DownloadManifest());
    } else if (command == "update") {
        SayManifest(CAgentDownload::UpdateAndGetManifest());
    } else if (command == "concurrent") {
        // Atomic because all the threads add to it; it is read only after they have been joined.
        std::atomic<int> got{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < std::stoi(args.at(0)); ++i)
            threads.emplace_back([&got, update = args.size() > 1 && args[1] == "update"] {
                if (update ? CAgentDownload::UpdateAndGetManifest() : CAgentDownload::DownloadManifest()) ++got;
            });
        // Joined before the count is reported, since the threads hold a reference to the local
        // counter.
        for (auto& thread : threads) thread.join();
        say("GOT " + std::to_string(got.load()));
    } else if (command == "item") {
        const auto manifest = ak::manifest::CManifest::Create(pk::io::CFile::Read(args.at(0)));
        const auto strategy = static_cast<DownloadStrategy>(std::stoul(args.at(2)));
        // "-" stands for an empty file name, which lets the caller state explicitly that no name
        // is given.
        SayResult(CAgentDownload::DownloadAgentManagedFile(args.at(1), manifest, strategy, args.at(3),
                                                           args.at(4) == "-" ? std::string() : args.at(4)));
    } else if (command == "diag") {
        for (const auto& [name, code, value] : ak::diagnostics::AgentStatus::GetDiagnosticValues())
            say("DIAG " + name + " " + value);
    } else if (command == "default") {
        // Opens the suite named by the manufacturer's id in the program's configuration, so the
        // value lands where code using that suite reads it. It is stored as text; leaving it out
        // removes the key.
        const auto defaults =
            ns::UserDefaults::initWithSuiteName(bxtest::programContext().configuration().manufacturerID().value());
        const bool done = args.size() > 1 ? defaults->setObject(ns::Value(args[1]), args.at(0))
                                          : defaults->removeObjectForKey(args.at(0));
        say(done ? "OK" : "FAILED");
    } else if (command == "branding") {
        const auto branding = pk::CBrandingInfo::GetDefault();
        say("BRANDING " + branding.GetPlatformManifestKey() + " " + branding.GetPlatformVersion());
    } else if (!policytest::RunPolicyCommand(command, args)) {
        say("UNKNOWN " + command);
    }
}

// Turns the exception being handled into one line of text. It rethrows with a bare throw, so it
// must be called from within a catch block; elsewhere that would terminate the program. The
// specific kinds are caught before std::exception so that the general handler cannot take them
// first.
std::string Failure() {
    try {
        throw;
    } catch (const pk::CNotFoundException& e) {
        return "NotFound " + e.GetErrorMessage();
    } catch (const pk::CArgumentException& e) {
        return "Argument " + e.GetErrorMessage();
    } catch (const pk::CInvalidOperationException& e) {
        return "InvalidOperation " + e.GetErrorMessage();
    } catch (const std::exception& e) {
        return std::string("std ") + e.what();
    }
}

}  // namespace

// The program and context are set up before commands are served, because commands such as
// "default" read the program's configuration. The result of serveCommands becomes the exit status.
int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    bxtest::forwardLogLines(6, true);
    program.exit(bxtest::serveCommands(run, Failure));
}
