// Runs the managed content manager from a test bundle (the REST service beside it) over the platform's
// transport and a real cache, one command per stdin line, fields separated by tabs; prints the outcome and
// every log and trace line ("LOG <category> <line>"), then "END".
//   start <cache folder>                    makes the manager (its transport's custom folder: that one)
//   source <id> <http|blob|N> <url> <ttl s> <ttd s> <header>...   adds a content source → "OK"
//   policy <id> <version> <max MiB> | policy -   the cache settings, then UpdateAvailableContentFromPolicy
//   token <text> | token - | tokenservice <url>  the bearer token: given, none, or from the token service
//   timeout <seconds>                       the cache request time-out (else the transport's)
//   get <id>                                → "RESULT <state> <managed|unmanaged> <path> <content date>
//                                              <expiration>" then "BYTES <content>", or
//                                              "ERROR <kind> <code as 8 hex digits> <message>"
//   parallel <id>...                        one thread per id at once; one result line per id, in order
//   the store commands (StoreCommands.h), and for a provisional agent: csr <agent id>, setnew <certificate>,
//   agentcert, setconsole <PEM with "|" for line ends>
// A header is "<name>: <value>"; a date is its round-trip text or "-".
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "Common/AgentKit/managedcontent/AgentManagedContent.h"
#include "Common/AgentKit/web/JwtClient.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LineClient.h"
#include "tests/support/StoreCommands.h"

namespace {

using namespace ak::ManagedContent;
using bxtest::say;

// Written by the commands and read back by the transport, the configuration and Token, possibly
// from several download threads at once. Every access takes the mutex.
struct Settings {
    std::mutex mutex;
    std::string folder;
    // Held in ticks, not seconds; unset means the platform's own value applies.
    qvstd::optional<int64_t> timeout;
    // At most one entry per content id, since "source" removes an earlier one before adding.
    std::vector<ak::policy::CManagedContentSource> sources;
    qvstd::optional<CGlobalCachePolicy> policy;
    std::string token;
    // Takes precedence over token while it is not empty.
    std::string tokenService;
};
// Lives apart from the manager, so sources, policy and token survive a second "start".
Settings g_settings;

// The platform's transport with the test's folder and time-out.
class TestTransport final : public CManagedContentDownloadImpl {
public:
    // Forwarded unchanged, so the real transport does the download; only the time-out and the
    // folder are the test's.
    HttpContentDownloadResult DownloadContentFileFromHTTPServer(const pk::CUrl& url,
                                                                const pk::web::HttpHeaders& headers,
                                                                const std::string& targetPath) override {
        return m_platform->DownloadContentFileFromHTTPServer(url, headers, targetPath);
    }
    AzureBlobContentDownloadResult DownloadContentFileFromAzureBlobStorage(const pk::CUrl& sourceUrl,
                                                                           const pk::web::HttpHeaders& headers,
                                                                           const qvstd::optional<std::string>& eTag,
                                                                           const std::string& targetPath) override {
        return m_platform->DownloadContentFileFromAzureBlobStorage(sourceUrl, headers, eTag, targetPath);
    }
    bool ShouldTraceCacheAccess() const override { return m_platform->ShouldTraceCacheAccess(); }
    // Read afresh on each call, so a "timeout" command also takes effect on a manager that is
    // already running.
    int64_t GetCacheRequestTimeout() const override {
        std::lock_guard lock(g_settings.mutex);
        return g_settings.timeout ? *g_settings.timeout : m_platform->GetCacheRequestTimeout();
    }
    // Returns a value in every case, never an empty optional, so "start" must store the folder
    // before it builds the manager.
    qvstd::optional<std::string> GetCustomCacheFolderPath() const override {
        std::lock_guard lock(g_settings.mutex);
        return g_settings.folder;
    }

private:
    std::unique_ptr<CManagedContentDownloadImpl> m_platform = CManagedContentDownloadImpl::CreateDefault();
};

// Answers the manager from g_settings instead of the agent's policy. Both methods return copies
// made under the lock, so a later command cannot change what the manager is already holding.
class TestConfiguration final : public ConfigProvider {
public:
    qvstd::optional<CGlobalCachePolicy> GetSettings() const override {
        std::lock_guard lock(g_settings.mutex);
        return g_settings.policy;
    }
    qvstd::optional<ak::policy::CManagedContentSource> ReadContentSource(const pk::CGuid& contentId) const override {
        std::lock_guard lock(g_settings.mutex);
        for (const auto& source : g_settings.sources)
            if (source.contentId == contentId) return source;
        // An unknown id is reported as an empty optional, not as an exception.
        return {};
    }
};

// The token callback handed to the manager. A token service wins over a given token, and with
// neither the call throws, which is how a test provokes a missing credential.
std::string Token() {
    std::string token, service;
    {
        // Copies both values and lets go of the lock before the request to the token service,
        // which would otherwise hold up every other user of the settings.
        std::lock_guard lock(g_settings.mutex);
        token = g_settings.token;
        service = g_settings.tokenService;
    }
    if (!service.empty()) return ak::web::CJwtClient::RequestToken(pk::CUrl(service), "agent_support");
    if (token.empty())
        throw CManagedContentException(static_cast<int32_t>(0xC0000022), "No auth token", __func__, __FILE__, __LINE__);
    return token;
}

// Null until "start" runs, so "policy", "get" and "parallel" must come after it.
std::unique_ptr<CAgentManagedContent> g_manager;

// Pads to eight digits, so 0x5b4 becomes "000005b4"; with the terminator that fits easily in the
// buffer.
std::string hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", code);
    return text;
}

std::string dateText(const std::optional<pk::CUtcDateTime>& date) {
    return date ? date->ToDotNetRoundTripString() : "-";
}

// Returns one line for an error and two for a success. It is never empty, which "parallel" relies
// on when it takes front().
std::vector<std::string> describe(const CManagedContentResult& r) {
    if (r.errorDetails)
        return {"ERROR " + std::to_string(r.errorDetails->errorKind) + " " + hex(r.errorDetails->platformErrorCode) +
                " " + r.errorDetails->message};
    std::vector<std::string> lines{"RESULT " + std::to_string(static_cast<int>(r.state)) + " " +
                                   (r.managedFile ? "managed" : "unmanaged") + " " + r.contentFilePath + " " +
                                   dateText(r.contentDateTime) + " " + dateText(r.expirationDateTime)};
    // The content is read from the returned path at this point, so it shows what is on disk now.
    // An empty or unreadable file gives a bare "BYTES ".
    std::ifstream in(r.contentFilePath, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    lines.push_back("BYTES " + bytes.str());
    return lines;
}

// Fields are id, kind, URL, the two lifetimes and then headers from index 5 on. at() throws when a
// required field is missing.
ak::policy::CManagedContentSource sourceFrom(const std::vector<std::string>& args) {
    const std::string& kind = args.at(1);
    // A kind that is neither word is read as a number and cast unchecked, so a test can pass a
    // type other than the two named ones. Text that is not a number makes stoi throw.
    const auto type = kind == "http"   ? ak::policy::ManagedContentSourceType::Http
                      : kind == "blob" ? ak::policy::ManagedContentSourceType::AzureBlob
                                       : static_cast<ak::policy::ManagedContentSourceType>(std::stoi(kind));
    std::vector<std::pair<std::string, std::string>> headers;
    for (size_t i = 5; i < args.size(); ++i) {
        const size_t colon = args[i].find(": ");
        // Splits at the first ": ", so "A: b: c" gives the name "A" and the value "b: c". A field
        // without the separator is skipped.
        if (colon != std::string::npos) headers.emplace_back(args[i].substr(0, colon), args[i].substr(colon + 2));
    }
    return ak::policy::CManagedContentSource(type, pk::CGuid(args.at(0)), pk::CUrl(args.at(2)),
                                             std::stoll(args.at(3)) * pk::CUtcDateTime::TicksPerSecond,
                                             std::stoll(args.at(4)) * pk::CUtcDateTime::TicksPerSecond, headers);
}

void run(const std::string& command, const std::vector<std::string>& args) {
    if (command == "start") {
        {
            // Released before the manager is built: the transport's getters take the same
            // non-recursive mutex and would deadlock if called during construction.
            std::lock_guard lock(g_settings.mutex);
            g_settings.folder = args.at(0);
        }
        // Destroys the old manager first. The assignment alone would build the new one while the
        // old was still alive, possibly on the same cache folder.
        g_manager.reset();
        g_manager = std::make_unique<CAgentManagedContent>(std::make_unique<TestTransport>(),
                                                           std::make_unique<TestConfiguration>(), Token);
        say("OK");
    } else if (command == "source") {
        // Parsed before the lock is taken and the list touched, so a malformed command leaves the
        // sources as they were.
        auto source = sourceFrom(args);
        std::lock_guard lock(g_settings.mutex);
        std::erase_if(g_settings.sources, [&](const auto& s) { return s.contentId == source.contentId; });
        g_settings.sources.push_back(std::move(source));
        say("OK");
    } else if (command == "policy") {
        {
            std::lock_guard lock(g_settings.mutex);
            if (args.at(0) == "-") {
                g_settings.policy.reset();
            } else {
                // Filled in as a local and stored only when complete; a number that fails to parse
                // leaves the previous policy in place.
                CGlobalCachePolicy policy;
                policy.policyId = pk::CGuid(args.at(0));
                policy.policyVersion = std::stoull(args.at(1));
                policy.maxCacheSizeMB = static_cast<uint32_t>(std::stoul(args.at(2)));
                g_settings.policy = policy;
            }
        }
        // Called after the block has released the lock, because the manager reads the policy back
        // through GetSettings, which takes it again.
        g_manager->UpdateAvailableContentFromPolicy();
        say("OK");
    } else if (command == "token") {
        std::lock_guard lock(g_settings.mutex);
        g_settings.token = args.at(0) == "-" ? std::string() : args.at(0);
        // Needed because Token prefers the service; a token set here would otherwise be ignored
        // after an earlier "tokenservice".
        g_settings.tokenService.clear();
        say("OK");
    } else if (command == "tokenservice") {
        std::lock_guard lock(g_settings.mutex);
        g_settings.tokenService = args.at(0);
        say("OK");
    } else if (command == "timeout") {
        std::lock_guard lock(g_settings.mutex);
        g_settings.timeout = std::stoll(args.at(0)) * pk::CUtcDateTime::TicksPerSecond;
        say("OK");
    } else if (command == "get") {
        for (const auto& line : describe(g_manager->DownloadContentFile(pk::CGuid(args.at(0))))) say(line);
    } else if (command == "parallel") {
        // Sized before any thread starts, so each one writes only its own element. That needs no
        // lock, and the output follows the order of the ids, not the order of completion.
        std::vector<CManagedContentResult> results(args.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < args.size(); ++i)
            threads.emplace_back([&, i] { results[i] = g_manager->DownloadContentFile(pk::CGuid(args[i])); });
        // All threads must have ended before the results are read.
        for (auto& thread : threads) thread.join();
        // Prints the first line of each description only, so "parallel" reports no "BYTES" line.
        for (const auto& result : results) say(describe(result).front());
    } else if (command == "csr") {
        say("CSR " + pk::crypto::CCertificateStore().CreateAgentCertificationRequest(args.at(0), false));
    } else if (command == "setnew") {
        // With no field the store is given an empty string, while the other certificate commands
        // that take an argument throw when it is absent.
        pk::crypto::CCertificateStore().SetNewAgentCertificate(args.empty() ? std::string() : args[0]);
    } else if (command == "agentcert") {
        say("CERT " + pk::crypto::CCertificateStore().GetAgentCertificate().ToString());
    } else if (command == "setconsole") {
        // A command is a single line, so the PEM arrives with bars for its line breaks. The bar is
        // not in the Base64 alphabet, so turning it back cannot damage the encoded data.
        std::string pem = args.at(0);
        for (char& c : pem)
            if (c == '|') c = '\n';
        pk::crypto::CCertificateStore().SetConsoleCertificate(pem);
    } else if (!bxtest::serveStoreCommand(command, args)) {
        say("UNKNOWN " + command);
    }
}

// Rethrows the exception being handled to find its type, so it may only be called from within a
// catch block. Other types, such as the std::out_of_range of a missing field, pass through to the
// caller.
std::string failure() {
    try {
        throw;
    } catch (const pk::CException& e) {
        return "pk " + e.GetErrorMessage();
    }
}

}  // namespace

static int runProgram() {
    bxtest::forwardLogLines(6, true);
    const int status = bxtest::serveCommands(run, failure);
    // Destroyed here, while the AgentContext in main still exists. Left to static destruction, the
    // global manager would outlive it.
    g_manager.reset();
    return status;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    // Created before runProgram, so logging is set up by the time the first command runs.
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
