// The peer download backend, its client of the download service and the backend factory, driven from the
// program of a test bundle against a committed signed policy: with a scripted service published under the
// download service's name (the answers no real service gives on demand), with none, and with our own
// service downloading from the local HTTPS server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Common/PlatformKit/crypto/Hash.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/IPC/AgentCtlProtocol.h"
#include "Mac/Common/IPC/AgentXPCConnection.h"
#include "tests/support/PolicyContainerTest.h"
#include "tests/support/TestHttpsServer.h"
#include "tests/support/Wait.h"

namespace zqdownload_tests {
namespace {

namespace fs = std::filesystem;
using namespace policytest;

// Kept relative because InstallService joins it to the test bundle with "/"; an absolute path
// would replace the bundle part. Whatever program is copied here answers under the download
// service's name.
const fs::path kServiceInBundle =
    "Contents/XPCServices/com.brellix.DownloadService.xpc/Contents/MacOS/com.brellix.DownloadService";

// Tests send text commands to the client program. Run gives back all lines, log lines included,
// while Result and Results give the answers. Many tests call Run and then Result with the same
// command, which executes it twice, so a test that counts calls or requests has to allow for that.
class ZQDownloadTest : public PolicyContainerTest {
protected:
    ZQDownloadTest() : PolicyContainerTest(ZQDOWNLOAD_TEST_CLIENT) {}

    // The base SetUp goes first because the paths below are built from its m_root and m_data.
    // m_cache is only composed here, not created, so tests can check whether the code under test
    // creates or removes the folder.
    void SetUp() override {
        PolicyContainerTest::SetUp();
        m_logs = m_root / "logserver";
        Run("set\tlogServerDirectory\t" + m_logs.string());
        Run("reset");
        m_cache = m_data / "zqdownload" / "cache";
    }

    // Call it before the first command that needs the service. A test that skips it gets the
    // connection's failure instead of an answer.
    void InstallService(const std::string& program) {
        bxtest::copyProgram(program, m_bundle.bundle() / kServiceInBundle);
    }

    // A policy whose agent communications carry these attributes.
    void CommitCommunications(const std::string& attributes) {
        // The attributes are pasted into the XML as they are, so callers must quote the values
        // themselves.
        Commit(MandatoryParts("", "", "<agentCommunications " + attributes + "/>"));
    }

    // Returns the index of the first log line holding the text, or lines.size() when there is
    // none. A missing line therefore sorts after every present one: "a before b" also holds when b
    // is missing, so order checks need one more check that the last position is below
    // lines.size().
    static size_t Position(const std::vector<std::string>& lines, const std::string& text) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind("LOG ", 0) == 0 && lines[i].find(text) != std::string::npos) return i;
        return lines.size();
    }

    fs::path m_logs;
    fs::path m_cache;
};

// ---- settings from the policy ----

TEST_F(ZQDownloadTest, PeerControlSetsTheTwoFlagsAndThePolicyTheRest) {
    // The part that stays the same in all four cases: cache folder, log folder, debug switch off,
    // and an empty last field.
    const std::string tail = " " + m_cache.string() + "|" + m_logs.string() + "|0|";
    struct Case {
        const char* control;
        const char* settings;
        const char* peer;  // shared, from peers
    };
    // ClientAndServer has to stay last: the debug checks after the loop use the policy committed
    // by the final pass and expect "1 1" and non-empty peer settings. ServerOnly gives "1 0", so
    // the first flag is sharing and the second is downloading from peers.
    for (const Case& c :
         {Case{"Disabled", "SETTINGS 0 0 40 60 5000", "NONE"}, Case{"ClientOnly", "SETTINGS 0 1 40 60 5000", "0|1"},
          Case{"ServerOnly", "SETTINGS 1 0 40 60 5000", "1|0"},
          Case{"ClientAndServer", "SETTINGS 1 1 40 60 5000", "1|1"}}) {
        CommitCommunications(std::string("peerDownload=\"") + c.control +
                             "\" allowedLanUtilizationPercent=\"40\" allowedWanUtilizationPercent=\"60\" "
                             "multicastPort=\"5000\" ipv4MulticastAddress=\"224.0.0.251\"");
        EXPECT_EQ(Result("settings"), c.settings + tail) << c.control;
        const std::string peer = Result("peer");
        if (std::string(c.peer) == "NONE") {
            // With peer downloading disabled there are no peer settings at all, although the
            // service settings above are still derived, with both flags 0.
            EXPECT_EQ(peer, "NONE") << c.control;
        } else {
            // The IPv6 address is the one the policy reader derived from the IPv4 address alone.
            EXPECT_EQ(peer, "PEER 224.0.0.251|ff12::8000:fb|" + m_cache.string() +
                                "|vpn:Vpn:VPN:Cisco AnyConnect|5000|" + c.peer + "|0")
                << c.control;
        }
    }
    // The debug switch reaches both settings.
    ASSERT_EQ(Result("default\tZQDownloadDebug\tstring\tYES"), "OK");
    // Only the field between the log folder and the empty last field changes, from 0 to 1.
    EXPECT_EQ(Result("settings"), "SETTINGS 1 1 40 60 5000 " + m_cache.string() + "|" + m_logs.string() + "|1|");
    // The debug switch is the last peer field, so the last two characters, a bar and the digit,
    // are enough to check it.
    EXPECT_EQ(Result("peer").substr(Result("peer").size() - 2), "|1");
}

// The scripted service is installed on purpose: if a call were sent despite the absent policy, its
// answer or its error would show up in the output.
TEST_F(ZQDownloadTest, WithoutAPolicyNothingIsDerivedOrSent) {
    InstallService(SCRIPTED_DOWNLOAD_SERVICE);
    EXPECT_EQ(Result("settings"), "NONE");
    // The second number stays 1 here because no switch is set; in the table of the next test it is
    // 0 just in the cases where the switch says no.
    EXPECT_EQ(Result("enabled"), "ENABLED 0 1");
    const auto peer = Run("peer");
    EXPECT_TRUE(Logged(peer, "Peer downloading disabled because there isn't a policy."));
    EXPECT_EQ(Result("peer"), "NONE");
    // The operation refuses before the service is asked: no result, no call.
    EXPECT_EQ(Results("get\t0\t0\tf\thttps://files.example.com/f\t" + m_root.string() + "\t-"),
              std::vector<std::string>{"THROW InvalidOperation no policy"});
    // The scripted service fails every cleaning; without a policy none is sent.
    const auto clean = Run("clean");
    EXPECT_FALSE(Logged(clean, "Error cleaning cache"));
    // The switch never makes the service carry downloads without a policy.
    ASSERT_EQ(Result("default\tUseZQDownload\tstring\ttrue"), "OK");
    EXPECT_EQ(Result("enabled"), "ENABLED 0 1");
}

// Without a switch, a percentage below 100 (99 is enough) or any peer mode but Disabled turns the
// service on. A switch then decides alone, in both directions.
TEST_F(ZQDownloadTest, TheServiceCarriesDownloadsWhenThePolicyThrottlesOrSharesAndTheSwitchOverrides) {
    struct Case {
        const char* attributes;     // "" for no policy
        const char* useZQDownload;  // text of the switch, nullptr for none
        const char* enabled;
    };
    // The switch is read as text: "true" and " 1", with its leading space, turn the service on,
    // while "false" and "NO" turn it off even for ClientAndServer.
    const std::vector<Case> cases = {
        {"peerDownload=\"Disabled\"", nullptr, "ENABLED 0 1"},
        {"peerDownload=\"Disabled\" allowedWanUtilizationPercent=\"50\"", nullptr, "ENABLED 1 1"},
        {"peerDownload=\"Disabled\" allowedLanUtilizationPercent=\"99\"", nullptr, "ENABLED 1 1"},
        {"peerDownload=\"ClientOnly\"", nullptr, "ENABLED 1 1"},
        {"peerDownload=\"Disabled\" allowedWanUtilizationPercent=\"50\"", "false", "ENABLED 0 0"},
        {"peerDownload=\"ClientAndServer\"", "false", "ENABLED 0 0"},
        {"peerDownload=\"Disabled\"", "true", "ENABLED 1 1"},
        {"peerDownload=\"Disabled\"", " 1", "ENABLED 1 1"},
        {"peerDownload=\"ClientAndServer\"", "NO", "ENABLED 0 0"},
    };
    for (const Case& c : cases) {
        CommitCommunications(c.attributes);
        // The switch is set or removed in each pass, so no case inherits the one before. This is
        // an ASSERT because a leftover switch would make the results that follow meaningless.
        ASSERT_EQ(Result(c.useZQDownload ? std::string("default\tUseZQDownload\tstring\t") + c.useZQDownload
                                         : std::string("default\tUseZQDownload\tremove")),
                  "OK");
        const auto lines = Run("enabled");
        EXPECT_EQ(Result("enabled"), c.enabled) << c.attributes << " / " << (c.useZQDownload ? c.useZQDownload : "-");
        if (c.useZQDownload) {
            EXPECT_TRUE(Logged(lines, "Found an ZQDownload defaults override. Forcing ZQDownload to be"))
                << c.useZQDownload;
        }
    }
    // Switched off locally: no peer settings, whatever the policy says.
    CommitCommunications("peerDownload=\"ClientAndServer\"");
    ASSERT_EQ(Result("default\tUseZQDownload\tstring\tfalse"), "OK");
    const auto peer = Run("peer");
    EXPECT_TRUE(Logged(peer, "Peer downloading force-disabled by local settings."));
    EXPECT_EQ(Result("peer"), "NONE");
}

// A date cannot be read as a yes or no. The switch is reported and then treated as absent, so the
// ClientOnly policy decides and the answer is "ENABLED 1 1".
TEST_F(ZQDownloadTest, ASwitchOfAnotherKindIsReportedAndIgnored) {
    CommitCommunications("peerDownload=\"ClientOnly\"");
    ASSERT_EQ(Result("default\tUseZQDownload\tdate"), "OK");
    const auto lines = Run("enabled");
    EXPECT_TRUE(Logged(lines, "Found a UseZQDownload prefs value of type NSDate, but it's not convertible to Bool"));
    EXPECT_EQ(Result("enabled"), "ENABLED 1 1");
    ASSERT_EQ(Result("default\tZQDownloadDebug\tdate"), "OK");
    // The debug flag stands between two bars, so "|1|" would appear if the date had been taken as
    // yes.
    EXPECT_EQ(Result("settings").find("|1|"), std::string::npos);
}

TEST_F(ZQDownloadTest, PeerSettingsLogOneLineForEachAnswer) {
    CommitCommunications("peerDownload=\"Disabled\"");
    auto lines = Run("peer");
    EXPECT_TRUE(Logged(lines, "The policy disabled peer downloading."));
    // ServerOnly gives "1|0" for sharing and fetching, so the expected line ends in "7000|1|0|0",
    // the last 0 being the debug switch.
    CommitCommunications("peerDownload=\"ServerOnly\" multicastPort=\"7000\"");
    lines = Run("peer");
    EXPECT_TRUE(Logged(lines, "The policy enabled peer downloading."));
    // No multicast address: both texts empty.
    EXPECT_EQ(Result("peer"), "PEER ||" + m_cache.string() + "|vpn:Vpn:VPN:Cisco AnyConnect|7000|1|0|0");
}

// ---- the peer cache folder ----

TEST_F(ZQDownloadTest, ConfiguringWithoutThePeerBackendRemovesTheCacheButNeverALinksTarget) {
    // The scripted service answers the configuration notice with an error, and the logged error is
    // what proves that the notice was sent.
    InstallService(SCRIPTED_DOWNLOAD_SERVICE);
    const fs::path outside = m_root / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "kept.txt") << "kept";
    // Fills the cache with a plain file, a subfolder and links to a folder and a file outside it.
    // Errors from create_symlink are ignored because the cache survives the ClientOnly step, so
    // the links already exist when the loop plants again; the throwing overload would end the test
    // there.
    const auto plant = [&] {
        fs::create_directories(m_cache / "sub");
        std::ofstream(m_cache / "file") << "cached";
        std::error_code ignored;
        fs::create_symlink(outside, m_cache / "folder-link", ignored);
        fs::create_symlink(outside / "kept.txt", m_cache / "sub" / "file-link", ignored);
    };
    plant();
    // In use: the cache stays, and the service is told.
    CommitCommunications("peerDownload=\"ClientOnly\"");
    auto lines = Run("configure");
    EXPECT_TRUE(Logged(lines, "Error notifying download service about configuration:"));
    EXPECT_TRUE(fs::exists(m_cache / "file"));

    // Both commands must remove the cache, so it is planted afresh in each pass; otherwise the
    // second would find nothing to remove.
    for (const char* command : {"configure", "configure-daemon"}) {
        plant();
        CommitCommunications("peerDownload=\"Disabled\"");
        lines = Run(command);
        EXPECT_TRUE(Logged(lines, "Error notifying download service about configuration:")) << command;
        // symlink_status does not follow links, so even a dangling link left at the cache path
        // would count as existing and fail the check.
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_cache))) << command;
        // Just the cache folder goes; its parent stays.
        EXPECT_TRUE(fs::exists(m_data / "zqdownload")) << command;
        // The file behind the links survives, so the removal took the links themselves and did not
        // walk through them.
        EXPECT_TRUE(fs::exists(outside / "kept.txt")) << command;
    }
    // Nothing to remove is no error.
    lines = Run("configure");
    EXPECT_FALSE(Logged(lines, "Error removing download cache"));
}

// ---- the factory ----

TEST_F(ZQDownloadTest, OneBackendServesTheBatch) {
    struct Case {
        const char* attributes;  // nullptr: no policy
        const char* useZQDownload;
        const char* types;
        const char* backend;
    };
    // Cases without a policy come first because a committed policy stays in force and a nullptr
    // does not withdraw it. A 3 among the types selects ZQDownloadBackend whatever the policy or
    // the switch says, as in "1, 3" with the switch at "false"; otherwise the choice follows
    // whether the service carries downloads, for an empty batch too.
    const std::vector<Case> cases = {
        {nullptr, nullptr, "2\t1\t0", "FileDownloadBackend"},
        {nullptr, nullptr, "", "FileDownloadBackend"},
        {nullptr, nullptr, "0\t3", "ZQDownloadBackend"},
        {"peerDownload=\"Disabled\"", nullptr, "2\t1\t0", "FileDownloadBackend"},
        {"peerDownload=\"Disabled\" allowedWanUtilizationPercent=\"50\"", nullptr, "0", "ZQDownloadBackend"},
        {"peerDownload=\"ClientAndServer\"", "false", "2\t1\t0", "FileDownloadBackend"},
        {"peerDownload=\"ClientAndServer\"", "false", "1\t3", "ZQDownloadBackend"},
        {"peerDownload=\"ClientAndServer\"", nullptr, "", "ZQDownloadBackend"},
    };
    for (const Case& c : cases) {
        // A nullptr leaves the state as it is, which means "no policy" only until the first
        // commit.
        if (c.attributes) CommitCommunications(c.attributes);
        ASSERT_EQ(Result(c.useZQDownload ? std::string("default\tUseZQDownload\tstring\t") + c.useZQDownload
                                         : std::string("default\tUseZQDownload\tremove")),
                  "OK");
        EXPECT_EQ(Result(std::string("factory\t") + c.types), std::string("BACKEND ") + c.backend)
            << (c.attributes ? c.attributes : "no policy") << " [" << c.types << "]";
    }
}

// ---- the client, against the scripted service ----

class ScriptedServiceTest : public ZQDownloadTest {
protected:
    void SetUp() override {
        ZQDownloadTest::SetUp();
        InstallService(SCRIPTED_DOWNLOAD_SERVICE);
    }
};

// The code 42 appears as hex 0000002a on each of the three requests, with no file and source 0.
// The missing "Error calling" line separates an error the service answered with from a connection
// that failed.
TEST_F(ScriptedServiceTest, AFailedDownloadFailsEveryRequestWithItsCode) {
    const auto lines = Run("impl\terror42\t0\t3");
    EXPECT_EQ(Results("impl\terror42\t0\t3"),
              (std::vector<std::string>{"RESULT f0|0000002a||0", "RESULT f1|0000002a||0", "RESULT f2|0000002a||0",
                                        "CALLS 1"}));
    EXPECT_TRUE(Logged(lines, "Error in download service: "));
    EXPECT_FALSE(Logged(lines, "Error calling the download service"));
}

// The scripted service reports the source type it was sent and numbers its results from 1, so the
// lines show both that the type arrived and that the results came back unchanged and in order.
TEST_F(ScriptedServiceTest, ResultsPassAsTheServiceGaveThem) {
    EXPECT_EQ(Results("impl\tplain\t3\t3"),
              (std::vector<std::string>{"RESULT f0|00000000|source=3|1", "RESULT f1|00000000|source=3|2",
                                        "RESULT f2|00000000|source=3|3", "CALLS 1"}));
    // Fewer results than requests are passed on as they are.
    EXPECT_EQ(Results("impl\tfewer\t0\t3"),
              (std::vector<std::string>{"RESULT f0|00000000|source=0|1", "RESULT f1|00000000|source=0|2", "CALLS 1"}));
    // An empty batch still completes, once and without results.
    EXPECT_EQ(Results("impl\tnone\t0\t0"), std::vector<std::string>{"CALLS 1"});
}

// Numbers 0 to 3 are sent as they are; 4 and 7, beyond that range, are sent as 0.
TEST_F(ScriptedServiceTest, TheSourceTypeIsItsNumberOrTheVendors) {
    for (const auto& [type, sent] : std::vector<std::pair<std::string, std::string>>{
             {"0", "0"}, {"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "0"}, {"7", "0"}}) {
        EXPECT_EQ(Result("impl\tplain\t" + type + "\t1"), "RESULT f0|00000000|source=" + sent + "|1") << type;
    }
}

// The completion throws while handling good results. The exception is logged and must not lead to
// a second completion that reports a failure.
TEST_F(ScriptedServiceTest, ACompletionThatThrowsIsCalledOnce) {
    const auto lines = Run("impl\tplain\t0\t2\tthrow");
    EXPECT_EQ(Results("impl\tplain\t0\t2\tthrow").back(), "CALLS 1");
    EXPECT_TRUE(Logged(lines, "Error processing results: "));
}

// The exact code of a connection lost mid-call is left open; it has to be non-zero and the same
// for both requests.
TEST_F(ScriptedServiceTest, AServiceThatEndsMidCallStillCompletesOnce) {
    const auto lines = Run("impl\tcrash\t0\t2");
    const auto results = Results("impl\tcrash\t0\t2");
    // An ASSERT, since the lines below index into the results.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2], "CALLS 1");
    // Ten characters from the first bar take in the bar, the eight hex digits and the closing bar,
    // for comparison with "|00000000|".
    const std::string code = results[0].substr(results[0].find('|'), 10);
    EXPECT_NE(code, "|00000000|");
    EXPECT_EQ(results[1].substr(results[1].find('|'), 10), code);
    EXPECT_LT(Position(lines, "Error calling the download service: "), Position(lines, "Error in download service: "));
    // Needed besides the order check, which would also pass if the second message were missing, as
    // Position then returns lines.size().
    EXPECT_LT(Position(lines, "Error in download service: "), lines.size());
}

// The scripted service accepts the id "known" and refuses "other" with an error, so the answer and
// the log line must both follow it.
TEST_F(ScriptedServiceTest, CancellationAnswersAsTheServiceDid) {
    auto lines = Run("cancel\tknown");
    EXPECT_EQ(Result("cancel\tknown"), "CANCEL 1");
    EXPECT_TRUE(Logged(lines, "requestId known - True"));
    EXPECT_TRUE(Logged(lines, "requestId known - success"));
    lines = Run("cancel\tother");
    EXPECT_EQ(Result("cancel\tother"), "CANCEL 0");
    EXPECT_TRUE(Logged(lines, "Error returned by download service: "));
    EXPECT_TRUE(Logged(lines, "requestId other - False"));
}

TEST_F(ScriptedServiceTest, TheOtherCallsLogTheServicesErrors) {
    // Cleaning is not sent without a policy, so one is committed before the service's error can be
    // expected.
    CommitCommunications("peerDownload=\"ClientOnly\"");
    EXPECT_TRUE(Logged(Run("clean"), "Error cleaning cache: "));
    EXPECT_TRUE(Logged(Run("configure"), "Error notifying download service about configuration: "));
}

// Uses the plain fixture, so nothing is installed under the service's name. Each request fails
// with the connection's code, 0x1003 or 4099, and the call error is logged before the general
// download error.
TEST_F(ZQDownloadTest, WithoutTheServiceEveryRequestFailsWithTheConnectionsCode) {
    const auto lines = Run("impl\tplain\t0\t2");
    EXPECT_EQ(Results("impl\tplain\t0\t2"),
              (std::vector<std::string>{"RESULT f0|00001003||0", "RESULT f1|00001003||0", "CALLS 1"}));
    const size_t calling = Position(lines, "Error calling the download service: ");
    ASSERT_LT(calling, lines.size());
    EXPECT_LT(calling, Position(lines, "Error in download service: "));
    EXPECT_LT(Position(lines, "Error in download service: "), lines.size());
    EXPECT_EQ(Result("cancel\tknown"), "CANCEL 0");
    EXPECT_TRUE(Logged(Run("cancel\tknown"), "Error calling the download service: "));
    CommitCommunications("peerDownload=\"ClientOnly\"");
    EXPECT_TRUE(Logged(Run("clean"), "Error calling the download service: "));
}

// ---- our download service ----

constexpr const char* kPayload = "the file's bytes";
// Differs from kPayload, so two files swapped within a batch would show in their contents.
constexpr const char* kOther = "another file";

// Lower-case, as the service names its cache files.
std::string Sha256Hex(const std::string& text) {
    std::istringstream in(text);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // The byte is unsigned so that the shift gives an index from 0 to 15; a negative signed char
    // would index before the table. The high half comes first: 0x2f becomes "2f".
    for (unsigned char byte : pk::crypto::Hash::Compute(in, pk::crypto::SHA256)) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0xf];
    }
    return hex;
}

// Counts the control service's calls by selector; no call is answered.
class CountingCtl final : public AgentCtlProtocol {
public:
// Expanded once for each method in the protocol's list, so the class overrides the whole interface
// and a method added to that list is counted without a change here. forward_as_tuple merely uses
// the arguments, to avoid unused-parameter warnings.
#define ZQ_TEST_COUNT(name, types, selector, ...)                        \
    void name(XPCPROTOCOL_DETAIL_PARAMETERS types) override {            \
        (void)std::forward_as_tuple(XPCPROTOCOL_DETAIL_ARGUMENTS types); \
        count(selector);                                                 \
    }
    AGENTCTL_PROTOCOL_METHODS(ZQ_TEST_COUNT)
#undef ZQ_TEST_COUNT

    int calls(const std::string& selector) {
        // Calls arrive on the connection's thread while the test thread reads the counts, so each
        // access to m_calls takes the lock.
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (const auto& s : m_calls) n += s == selector;
        return n;
    }
    size_t total() {
        std::lock_guard lock(m_mutex);
        return m_calls.size();
    }

private:
    void count(const std::string& selector) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(selector);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// Hands the same counter to each accepted connection, so the counts cover all of them together.
class CountingDelegate final : public ns::NSXPCListenerDelegate {
public:
    explicit CountingDelegate(std::shared_ptr<CountingCtl> ctl) : m_ctl(std::move(ctl)) {}
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(AgentCtlProtocolInterface());
        connection->setExportedObject<AgentCtlProtocol>(m_ctl);
        // Comes after the interface and object are set, because messages are delivered once the
        // connection is resumed.
        connection->resume();
        return true;
    }

private:
    std::shared_ptr<CountingCtl> m_ctl;
};

class DownloadServiceTest : public ZQDownloadTest {
protected:
    // The routes are registered before the server starts, and the policy is committed last. Its
    // ClientOnly mode enables the peer backend, which cleaning and the configuration notice depend
    // on.
    void SetUp() override {
        ZQDownloadTest::SetUp();
        InstallService(DOWNLOAD_SERVICE_PROGRAM);
        m_pki.trustRootIn(m_root / "anchors");
        m_target = m_root / "target";
        fs::create_directories(m_target);
        m_server.http().Get("/(.*)", [this](const bxtest::http::Request& req, bxtest::http::Response& res) {
            // Counts each request that reaches this handler, the 404 ones too; tests compare the
            // count to tell a fetch from a copy out of the cache.
            ++m_requests;
            const std::string& path = req.matches[1];
            if (path == "file") {
                res.set_content(kPayload, "application/octet-stream");
            } else if (path == "other") {
                res.set_content(kOther, "application/octet-stream");
            } else if (path == "stall") {
                // Tells the test that the request has arrived, then holds the answer until
                // m_release is set or 600 waits of 50 ms, 30 seconds, have passed. That outlasts
                // the 20 seconds the cancellation test waits for m_stalled.
                m_stalled = true;
                for (int i = 0; i < 600 && !m_release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                res.set_content(kPayload, "application/octet-stream");
            } else {
                res.status = 404;
            }
        });
        m_server.start();
        CommitCommunications("peerDownload=\"ClientOnly\"");
    }

    void TearDown() override {
        // Set first so that a handler still holding "stall" ends at once rather than running out
        // its 30 seconds while the server is being stopped.
        m_release = true;
        ZQDownloadTest::TearDown();
        m_server.stop();
    }

    // Builds the four tab-separated fields of one request; a digest of "-" means none is given.
    std::string Request(const std::string& name, const std::string& path, const std::string& digest) {
        return name + "\t" + m_server.url("/" + path) + "\t" + m_target.string() + "\t" + digest;
    }

    // A missing file reads as an empty string, so comparing the result with a payload also checks
    // that the file exists.
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Declared before m_server, which is constructed from it and destroyed before it.
    httpstest::Pki m_pki;
    httpstest::Server m_server{m_pki};
    fs::path m_target;
    // These three are atomic because the server's handler threads and the test thread both use
    // them.
    std::atomic<int> m_requests{0};
    std::atomic<bool> m_stalled{false};
    std::atomic<bool> m_release{false};
};

// The second number of "get" is the caching flag. The request count tells the story: 2 after the
// uncached run, 4 after the first cached one, since nothing had been kept yet, and 5 after the
// second.
TEST_F(DownloadServiceTest, DownloadsTheBatchAndServesItAgainFromTheCache) {
    const std::string batch = "\t" + Request("one", "file", Sha256Hex(kPayload)) + "\t" + Request("two", "other", "-");
    const std::string one = (m_target / "one").string();
    const std::string two = (m_target / "two").string();
    EXPECT_EQ(Results("get\t0\t0" + batch), (std::vector<std::string>{"RESULT one|00000000|" + one + "|0",
                                                                      "RESULT two|00000000|" + two + "|0", "CALLS 1"}));
    EXPECT_EQ(Read(one), kPayload);
    EXPECT_EQ(Read(two), kOther);
    EXPECT_EQ(m_requests, 2);
    EXPECT_FALSE(fs::exists(m_cache)) << "nothing is cached without the flag";

    // With the flag: fetched once, kept under its digest, then copied from there.
    EXPECT_EQ(Results("get\t0\t1" + batch).back(), "CALLS 1");
    EXPECT_EQ(m_requests, 4);
    const std::string lower = Sha256Hex(kPayload);
    EXPECT_TRUE(fs::exists(m_cache / lower));
    // The cache folder must be open to its owner alone, mode 0700.
    EXPECT_EQ(fs::status(m_cache).permissions() & fs::perms::all, fs::perms::owner_all);
    // Both targets are deleted so that the contents read next can come only from the following
    // run.
    fs::remove(one);
    fs::remove(two);
    EXPECT_EQ(Results("get\t0\t1" + batch), (std::vector<std::string>{"RESULT one|00000000|" + one + "|0",
                                                                      "RESULT two|00000000|" + two + "|0", "CALLS 1"}));
    EXPECT_EQ(Read(one), kPayload);
    EXPECT_EQ(m_requests, 5) << "only the file without a digest is fetched again";

    // A cached file that no longer matches is not used: the file is fetched and the cache mended.
    std::ofstream(m_cache / lower, std::ios::trunc) << "tampered";
    fs::remove(one);
    EXPECT_EQ(Result("get\t0\t1\t" + Request("one", "file", Sha256Hex(kPayload))), "RESULT one|00000000|" + one + "|0");
    EXPECT_EQ(Read(one), kPayload);
    EXPECT_EQ(Read(m_cache / lower), kPayload);
}

// The failed result still names the target path, but no file may be there; the empty folder shows
// that no temporary file was left either.
TEST_F(DownloadServiceTest, ADigestMismatchLeavesNoFile) {
    EXPECT_EQ(Result("get\t0\t1\t" + Request("one", "file", Sha256Hex("something else"))),
              "RESULT one|e1640003|" + (m_target / "one").string() + "|0");
    EXPECT_FALSE(fs::exists(m_target / "one"));
    EXPECT_TRUE(fs::is_empty(m_target));
}

TEST_F(DownloadServiceTest, ACancelledBatchStopsAndLeavesNoPartialFile) {
    // "start" answers while the batch is still running, which lets "cancel" go out in between;
    // "wait" collects the results later.
    ASSERT_EQ(Result("start\tbatch-1\t0\t" + Request("slow", "stall", "-") + "\t" + Request("next", "file", "-")),
              "STARTED");
    // Cancelling before the service holds the batch could find its id unknown, so the test waits
    // until the server has the first request.
    ASSERT_TRUE(bxtest::waitUntil([&] { return m_stalled.load(); }, std::chrono::seconds(20)));
    EXPECT_EQ(Result("cancel\tbatch-1"), "CANCEL 1");
    // Both requests get the cancellation code, including "next", which was never fetched: the
    // server saw one request.
    EXPECT_EQ(Results("wait"),
              (std::vector<std::string>{"RESULT slow|800704c7||0", "RESULT next|800704c7||0", "CALLS 1"}));
    EXPECT_TRUE(fs::is_empty(m_target));
    EXPECT_EQ(m_requests, 1);
    // Once it ended, the id is unknown.
    const auto lines = Run("cancel\tbatch-1");
    EXPECT_EQ(Result("cancel\tbatch-1"), "CANCEL 0");
    EXPECT_TRUE(Logged(lines, "Error returned by download service: "));
}

TEST_F(DownloadServiceTest, CleaningRemovesFilesUnusedForAWeek) {
    fs::create_directories(m_cache);
    std::ofstream(m_cache / "old") << "old";
    std::ofstream(m_cache / "recent") << "recent";
    // Sets access and modification time alike to the given number of days ago. ASSERT_EQ returns
    // from the enclosing function, which must be void, so a failure here leaves just the lambda.
    const auto age = [&](const fs::path& file, int days) {
        const time_t when = ::time(nullptr) - days * 24 * 3600;
        const struct timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimes(file.c_str(), times), 0);
    };
    // Eight and six days lie on either side of the seven-day limit.
    age(m_cache / "old", 8);
    age(m_cache / "recent", 6);
    const auto lines = Run("clean");
    EXPECT_FALSE(Logged(lines, "Error cleaning cache"));
    EXPECT_FALSE(fs::exists(m_cache / "old"));
    EXPECT_TRUE(fs::exists(m_cache / "recent"));
}

// The test process itself publishes the agent's control service, and the listener must be running
// before "configure" so that the download service finds it.
TEST_F(DownloadServiceTest, TheSettingsNoticeMakesTheServiceAskTheAgent) {
    auto ctl = std::make_shared<CountingCtl>();
    auto delegate = std::make_shared<CountingDelegate>(ctl);
    auto listener = ns::NSXPCListener::listenerWithMachServiceName(AgentXPCConnection::machName(".qvagentd") +
                                                                   std::string(kAgentCtlServiceNameSuffix));
    listener->setDelegate(delegate);
    ns::ErrorPtr error;
    ASSERT_TRUE(listener->resume(&error)) << (error ? error->description() : "");
    // Run once and not repeated for a result, because a second notice would bring a second call
    // and upset the counts below.
    const auto lines = Run("configure");
    EXPECT_FALSE(Logged(lines, "Error notifying download service"));
    // The service asks back on its own connection, possibly after the command has returned, so the
    // test waits for the call.
    ASSERT_TRUE(bxtest::waitUntil([&] { return ctl->total() > 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(ctl->calls("getPeerDownloadServiceSettings:"), 1);
    // Together with the check above, this shows that the settings request was the sole call
    // received so far.
    EXPECT_EQ(ctl->total(), 1u);
    listener->invalidate();
}

}  // namespace
}  // namespace zqdownload_tests
