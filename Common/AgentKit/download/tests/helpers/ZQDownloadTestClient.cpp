// Drives the peer download backend, its client of the download service and the backend factory from the
// program of a test bundle, one command per stdin line (fields separated by tabs): the policy test client's
// commands, and
//   default <key> <remove|string|bool|date> [value]   a user default of the manufacturer's suite → "OK"
//   settings       → "SETTINGS <share> <from peers> <lan> <wan> <port> <cache>|<log>|<verbose>|<proxy>" or "NONE"
//   peer           → "PEER <v4>|<v6>|<cache>|<vpn>|<port>|<share>|<from peers>|<verbose>" or "NONE"
//   enabled        → "ENABLED <IsEnabled> <IsPeerDownloadEnabled>"
//   configure      → "DONE" (the backend's ConfigurePeerDownloadService)
//   configure-daemon → "DONE" (the daemon's configurePeerDownloadService)
//   clean          → "DONE" (the factory's CleanExpiredCacheFiles)
//   factory <type>...          → "BACKEND <name>"
//   impl <request id> <source type> <count> [throw]   ZQDownloadBackendImpl::StartDownload of <count> requests
//   get <source type> <cache 0|1> (<name> <url> <folder> <sha256 hex or ->)...   CZQDownloadBackend::GetFiles
//   start <request id> <cache 0|1> (<name> <url> <folder> <sha256 hex or ->)...  the operation on a thread
//   wait           → the started operation's results
//   cancel <request id>        → "CANCEL <0|1>"
// Results: "RESULT <name>|<code as 8 hex digits>|<downloaded file>|<source index>" each, then "CALLS <n>".
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/AgentKit/download/DownloadBackendFactory.h"
#include "Common/AgentKit/download/ZQDownload/ZQDownloadBackend.h"
#include "Common/AgentKit/download/ZQDownload/ZQDownloadBackendImpl.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Foundation/UserDefaults.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/Download/ConfigurePeerDownloadService.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"
#include "tests/support/PolicyTestCommands.h"

namespace {

using bxtest::say;
using namespace ak::download;
using namespace ak::download::zqdownload;

// Pads to eight lowercase digits, so an error code of 42 prints as "0000002a". The buffer needs
// nine bytes for this, the digits and the terminator.
std::string Hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", code);
    return text;
}

// A source of any type number, its requests as given.
class AnySource final : public CDownloadSource {
public:
    // The number is cast without a check against the enumerators, so a test can hand the backend a
    // source type that none of them names.
    explicit AnySource(uint32_t type) : CDownloadSource("any", static_cast<DownloadSourceType>(type)) {}
};

// Takes two digits per byte: "0aff" gives 10 and 255. The loop needs a full pair, so empty text
// gives no bytes, and a pair that does not start with a hex digit makes std::stoul throw.
std::vector<uint8_t> FromHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Reads groups of four fields from index first on: name, URL, folder, digest. A group counts only
// when its fourth field exists: with first 2 and six fields, i = 2 passes (5 < 6) and i = 6 ends
// the loop, giving one request.
std::vector<pk::CDownloadRequest> RequestsFrom(const std::vector<std::string>& args, size_t first) {
    std::vector<pk::CDownloadRequest> requests;
    for (size_t i = first; i + 3 < args.size(); i += 4) {
        qvstd::optional<pk::crypto::CDigest> digest;
        // The digest stays an empty optional for "-", which is how a test asks for a download
        // without a SHA-256 to compare.
        if (args[i + 3] != "-") digest = pk::crypto::CDigest(pk::crypto::SHA256, FromHex(args[i + 3]));
        requests.emplace_back(args[i], pk::CUrl(args[i + 1]), args[i + 2], digest, qvstd::zeromemory_string(),
                              qvstd::zeromemory_string());
    }
    return requests;
}

// CALLS is printed last and also when there are no results, so a reader can take it as the end of
// the answer.
void SayResults(const std::vector<pk::CDownloadResult>& results, int calls) {
    for (const auto& r : results)
        say("RESULT " + r.requestedFilename + "|" + Hex(r.errorCode) + "|" + r.downloadedFile + "|" +
            std::to_string(r.downloadSourceIndex));
    say("CALLS " + std::to_string(calls));
}

// Both the key and the kind are required; at() throws std::out_of_range when one is absent. A kind
// outside the four leaves done false and answers "FAILED", as does a store operation that reports
// failure.
void SetDefault(const std::vector<std::string>& args) {
    const auto defaults =
        ns::UserDefaults::initWithSuiteName(bxtest::programContext().configuration().manufacturerID().value());
    const std::string& key = args.at(0);
    const std::string& kind = args.at(1);
    // The value may be left out: "string" then stores empty text and "bool" stores false, since
    // only "1" counts as true. "date" ignores it and stores the current time.
    const std::string value = args.size() > 2 ? args[2] : std::string();
    bool done = false;
    if (kind == "remove")
        done = defaults->removeObjectForKey(key);
    else if (kind == "string")
        done = defaults->setObject(ns::Value(value), key);
    else if (kind == "bool")
        done = defaults->setObject(ns::Value(value == "1"), key);
    else if (kind == "date")
        done = defaults->setObject(ns::Value(ns::Date::now()), key);
    say(done ? "OK" : "FAILED");
}

std::string Flag(bool value) { return value ? "1" : "0"; }

// The operation started by "start", finished by "wait".
struct Started {
    // Assigning to a std::thread that is still joinable ends the process, so a second "start" must
    // follow a "wait".
    std::thread thread;
    // Guards results, calls and failure, which the operation's side writes and "wait" reads. The
    // thread handle is not covered by it.
    std::mutex mutex;
    std::vector<pk::CDownloadResult> results;
    // Not reset by "start", so it counts the completions of every operation started so far: two
    // operations with one completion each end in "CALLS 2".
    int calls = 0;
    std::string failure;
};

// Global because the operation outlives the run call that starts it, and a later run call collects
// its outcome.
Started g_started;

// Handles one command and answers through say. Names not matched here go to the policy commands,
// and "UNKNOWN" is said only when those decline the name too.
void run(const std::string& command, const std::vector<std::string>& args) {
    if (command == "default") {
        SetDefault(args);
    } else if (command == "settings") {
        const auto s = CZQDownloadBackend::CreateDownloadSettingsFromPolicy();
        if (!s) return say("NONE");
        // Spaces separate the flags and numbers, while bars separate the texts from the cache
        // directory on, so a folder name with a space in it stays one field.
        say("SETTINGS " + Flag(s->shareWithPeers) + " " + Flag(s->downloadFromPeers) + " " +
            std::to_string(s->percentLanUtilization) + " " + std::to_string(s->percentWanUtilization) + " " +
            std::to_string(s->multicastPort) + " " + s->cacheDirectory + "|" + s->logStatsDirectory + "|" +
            Flag(s->verboseLogging) + "|" + s->httpProxy);
    } else if (command == "peer") {
        const auto s = CZQDownloadBackend::GetPeerDownloadServiceSettings();
        if (!s) return say("NONE");
        say("PEER " + s->multicastAddressIPv4 + "|" + s->multicastAddressIPv6 + "|" + s->cacheDirectory + "|" +
            s->detectVpnKeywords + "|" + std::to_string(s->multicastPort) + "|" + Flag(s->shareWithPeers) + "|" +
            Flag(s->downloadFromPeers) + "|" + Flag(s->verboseLogging));
    } else if (command == "enabled") {
        say("ENABLED " + Flag(CZQDownloadBackend::IsEnabled()) + " " +
            Flag(CZQDownloadBackend::IsPeerDownloadEnabled()));
    } else if (command == "configure") {
        CZQDownloadBackend::ConfigurePeerDownloadService();
        say("DONE");
    } else if (command == "configure-daemon") {
        configurePeerDownloadService();
        say("DONE");
    } else if (command == "clean") {
        CDownloadBackendFactory::CleanExpiredCacheFiles();
        say("DONE");
    } else if (command == "factory") {
        std::vector<DownloadSourceType> types;
        for (const auto& type : args) types.push_back(static_cast<DownloadSourceType>(std::stoul(type)));
        say("BACKEND " + CDownloadBackendFactory::Create(types)->GetName());
    } else if (command == "impl") {
        std::vector<pk::CDownloadRequest> requests;
        // A count of 0 leaves the list empty and still calls StartDownload; a count of 2 asks for
        // "f0" and "f1".
        for (int i = 0; i < std::stoi(args.at(2)); ++i) {
            const std::string name = "f" + std::to_string(i);
            requests.emplace_back(name, pk::CUrl("https://files.example.com/" + name), "/nonexistent/target",
                                  qvstd::optional<pk::crypto::CDigest>(), qvstd::zeromemory_string(),
                                  qvstd::zeromemory_string());
        }
        CZQDownloadSettings settings;
        settings.cacheDirectory = "/nonexistent/cache";
        const bool throwing = args.size() > 3 && args[3] == "throw";
        // Both locals are captured by reference and read right after StartDownload returns, so
        // this command relies on the completion having run by then.
        int calls = 0;
        std::vector<pk::CDownloadResult> results;
        ZQDownloadBackendImpl::StartDownload(
            requests, AnySource(static_cast<uint32_t>(std::stoul(args.at(1)))), args.at(0), settings, false,
            [&](const std::vector<pk::CDownloadResult>& r) {
                // Counted and stored before the throw, so the output shows the delivered results
                // and whether the completion was called a second time after failing.
                ++calls;
                results = r;
                if (throwing)
                    throw pk::CInvalidOperationException("the caller failed", "completion", __FILE__, __LINE__);
            });
        SayResults(results, calls);
    } else if (command == "get") {
        CZQDownloadBackend backend;
        const auto results = backend.GetFiles(
            RequestsFrom(args, 2), AnySource(static_cast<uint32_t>(std::stoul(args.at(0)))), args.at(1) == "1");
        // GetFiles returns its results instead of calling back, so the count is a fixed 1 that
        // keeps the answer in the common form.
        SayResults(results, 1);
    } else if (command == "start") {
        // The id, flag and requests become values owned by the thread, because args belongs to
        // this command and the operation may run on after it.
        const std::string requestId = args.at(0);
        const bool cache = args.at(1) == "1";
        auto requests = RequestsFrom(args, 2);
        // Running on its own thread leaves the command loop free to take a "cancel" while the
        // download is in progress.
        g_started.thread = std::thread([requestId, cache, requests = std::move(requests)] {
            try {
                CZQDownloadBackend().StartDownloadOperation(requestId, requests, AnySource(0), cache,
                                                            [](const std::vector<pk::CDownloadResult>& r) {
                                                                std::lock_guard lock(g_started.mutex);
                                                                ++g_started.calls;
                                                                g_started.results = r;
                                                            });
            } catch (const std::exception& e) {
                // An exception leaving a thread's function would terminate the process, so its
                // text is kept for "wait" to report.
                std::lock_guard lock(g_started.mutex);
                g_started.failure = e.what();
            }
        });
        say("STARTED");
    } else if (command == "wait") {
        // Join before locking: the operation needs the mutex to deliver its results, so holding it
        // here while joining would deadlock. The joinable check lets a repeated "wait" print the
        // stored results again.
        if (g_started.thread.joinable()) g_started.thread.join();
        std::lock_guard lock(g_started.mutex);
        if (!g_started.failure.empty()) say("FAILED " + g_started.failure);
        SayResults(g_started.results, g_started.calls);
    } else if (command == "cancel") {
        // This is a new backend object, not the one running the operation, so the request id is
        // all that links the cancellation to it.
        say("CANCEL " + Flag(CZQDownloadBackend().CancelDownload(args.at(0))));
    } else if (!policytest::RunPolicyCommand(command, args)) {
        say("UNKNOWN " + command);
    }
}

int runProgram() {
    bxtest::forwardLogLines(6, true);
    const int status = bxtest::serveCommands(run, policytest::PolicyCommandFailure);
    // Input may end without a "wait". Destroying the global thread while it is joinable would
    // terminate the process, so it is joined here.
    if (g_started.thread.joinable()) g_started.thread.join();
    return status;
}

}  // namespace

// The program and context objects are built before the first command and stay in scope until
// runProgram has joined any started operation.
int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
