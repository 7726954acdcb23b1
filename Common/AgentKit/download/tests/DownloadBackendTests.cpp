// The download backends: which sources the file backend serves, the checks of StartDownload, a source
// without its credential, the completion's one call, and GetFiles over downloader doubles.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/AgentKit/credentials/CredentialStore.h"
#include "Common/AgentKit/download/DownloadBackend.h"
#include "Common/AgentKit/download/DownloadSource.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/FixedLog.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/TextShape.h"
#include "tests/support/TraceLines.h"

namespace {

using ak::download::CDistributionServerDownloadSource;
using ak::download::CDownloadBackend;
using ak::download::CDownloadSource;
using ak::download::CFileDownloadBackend;
using ak::download::CPeerDownloadSource;
using ak::download::CVendorDownloadSource;
using ak::download::DownloadCompletionCallback;
using ak::download::DownloadSourceType;

// Carries whatever type value it is given, so the support check can be tried with a value outside
// the named ones, such as the 7 in the case table below.
class TypedSource final : public CDownloadSource {
public:
    explicit TypedSource(DownloadSourceType type) : CDownloadSource("typed", type) {}
};

// The three empty braces leave the digest, user name and password unset, so only the file name and
// URL differ between requests.
pk::CDownloadRequest BackendRequest(const std::string& filename, const std::string& url) {
    return pk::CDownloadRequest(filename, pk::CUrl(url), "/tmp/target", {}, {}, {});
}

// The read credential id is "7" in both variants. With authenticate set and nothing stored under
// that id, the source fails; with it clear, the same server works, because the id is then not
// looked up.
ak::policy::CDistributionServer BackendServer(bool authenticate) {
    ak::policy::CDistributionServer server;
    server.id = 7;
    server.name = "Lab server";
    server.uri = pk::CUrl("https://ds.example.com/files");
    server.flat = true;
    server.authenticate = authenticate;
    server.readCredentialId = "7";
    return server;
}

// Downloader doubles: each records the URL it received; names starting with "fail" fail.
struct BackendRecorder {
    std::vector<std::string> urls;
    // Filled together with urls, so both vectors hold one entry per downloader call, in call
    // order.
    std::vector<std::thread::id> threads;

    pk::CFileDownloaders Downloaders() {
        // The lambda captures this, so the recorder must outlive the returned downloaders and must
        // not be moved or copied away while they are in use.
        const auto record = [this](const pk::CDownloadRequest& request) {
            urls.push_back(request.downloadUrl.ToString());
            threads.push_back(std::this_thread::get_id());
            // rfind with position 0 can match only at the start, which makes this a prefix test:
            // "fail-a.bin" gets the error code, while a name such as "a-fail.bin" would get 0.
            const uint32_t code = request.filename.rfind("fail", 0) == 0 ? 0xC0000022u : 0u;
            return pk::CDownloadResult(request.filename, request.downloadUrl, "/tmp/target/" + request.filename, code,
                                       0);
        };
        // The same double fills all three slots, so a call is recorded whichever downloader the
        // backend picks for a URL.
        return pk::CFileDownloaders{record, record, record};
    }
};

class DownloadBackendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Verbose lines reach the recorder.
        bxtest::useFixedLog(std::string("com.example.download"), 4, false);
    }
    // Fresh for each test, and no test here adds a credential to it, so a lookup of id "7" finds
    // nothing.
    bxtest::MemoryConfigurationStore m_store;
    BackendRecorder m_recorder;
    // Must stay declared after m_recorder: its initializer calls Downloaders() on that member, and
    // destruction in reverse order drops the backend while the captured recorder still exists.
    CFileDownloadBackend m_backend{m_recorder.Downloaders()};
};

// The row with 7 shows that support comes from a list of served types. A check that merely
// excluded Peer would accept 7 and fail this test.
TEST_F(DownloadBackendTest, TheFileBackendServesEverySourceButPeers) {
    const struct {
        DownloadSourceType type;
        bool supported;
    } cases[] = {
        {DownloadSourceType::Vendor, true},
        {DownloadSourceType::FlatDistributionServer, true},
        {DownloadSourceType::HierarchicalDistributionServer, true},
        {DownloadSourceType::Peer, false},
        {static_cast<DownloadSourceType>(7), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m_backend.IsDownloadSourceSupported(TypedSource(c.type)), c.supported)
            << static_cast<uint32_t>(c.type);
    EXPECT_EQ(m_backend.GetName(), "FileDownloadBackend");
}

TEST_F(DownloadBackendTest, TheFileBackendCannotCancel) {
    // Created before the calls, since the lines it counts are written while they run.
    bxtest::TraceLines lines;
    EXPECT_FALSE(m_backend.CancelDownload("any id"));
    EXPECT_FALSE(m_backend.CancelDownload(""));
    // Two calls give two lines: the empty id takes the same path as any other id and is not
    // filtered out earlier.
    EXPECT_EQ(lines.Count("CFileDownloadBackend doesn't support cancelling downloads."), 2u);
}

// Each row breaks one precondition and keeps the other valid, so the parameter name in the
// exception shows which check fired.
TEST_F(DownloadBackendTest, StartDownloadRefusesAMissingCallbackAndAnUnservedSource) {
    const struct {
        const char* name;
        std::shared_ptr<CDownloadSource> source;
        bool callback;
        const char* parameter;
        const char* message;
    } cases[] = {
        {"no callback", std::make_shared<CVendorDownloadSource>(), false, "completionCallback",
         "no completion callback"},
        {"peer source", std::make_shared<CPeerDownloadSource>(), true, "source", "unsupported download source: peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool called = false;
        DownloadCompletionCallback callback;
        // Without the assignment the callback stays default-constructed, which is the missing
        // callback of the first row.
        if (c.callback) callback = [&](const std::vector<pk::CDownloadResult>&) { called = true; };
        // Caught by hand because the test reads the parameter name and the message, which
        // EXPECT_THROW alone would not give it.
        try {
            m_backend.StartDownload({BackendRequest("a.bin", "https://v.example.com/a.bin")}, *c.source, false,
                                    callback);
            // Reached only when StartDownload returns normally; without it, a lost check would
            // skip the catch block and its expectations unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const pk::CArgumentException& e) {
            EXPECT_EQ(e.GetParameterName(), c.parameter);
            EXPECT_EQ(e.GetMessage(), c.message);
        }
        // A refused start leaves no trace: neither the callback nor a downloader has run by the
        // time the exception arrives.
        EXPECT_FALSE(called);
        EXPECT_TRUE(m_recorder.urls.empty());
    }
    // GetFiles takes no callback, so only the source check applies. The empty request list shows
    // that the check does not depend on having something to download.
    EXPECT_THROW(m_backend.GetFiles({}, CPeerDownloadSource(), false), pk::CArgumentException);
}

TEST_F(DownloadBackendTest, ASourceWithoutItsCredentialFailsEveryRequestWithoutRaising) {
    // The store is empty, yet building the source does not raise; the missing credential shows up
    // when the source is used.
    const CDistributionServerDownloadSource source(BackendServer(true), &m_store.High());
    const std::vector<pk::CDownloadRequest> requests = {BackendRequest("a.bin", "https://v.example.com/x/a.bin"),
                                                        BackendRequest("b.bin", "https://v.example.com/y/b.bin?t=1")};
    bxtest::TraceLines lines;
    // Keeps the results of every call instead of overwriting them, so a second completion would
    // show in the count.
    std::vector<std::vector<pk::CDownloadResult>> calls;
    // The callback has already run when StartDownload returns, which is why calls can be read
    // without waiting. The empty id goes with a batch for which no download was started.
    const std::string id = m_backend.StartDownload(
        requests, source, false, [&](const std::vector<pk::CDownloadResult>& results) { calls.push_back(results); });
    EXPECT_EQ(id, "");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), requests.size());
    // Results match requests index by index and carry the URL as requested, query included ("?t=1"
    // on the second), not one rewritten for the server.
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(calls[0][i].requestedFilename, requests[i].filename);
        EXPECT_EQ(calls[0][i].requestedDownloadUrl.ToString(), requests[i].downloadUrl.ToString());
        EXPECT_EQ(calls[0][i].downloadedFile, "");
        EXPECT_EQ(calls[0][i].errorCode, 0xA00025C3u);
        EXPECT_EQ(calls[0][i].downloadSourceIndex, 0u);
    }
    // One line for the batch of two: the credential problem is reported per source, not per
    // request.
    EXPECT_EQ(lines.Count("Download source 'Lab server' is invalid - specified credentials could not be loaded: "
                          "Credential with id '7' is missing."),
              1u);
    EXPECT_TRUE(m_recorder.urls.empty());

    // The same failure comes back as ordinary results here too, and the flag, now true, makes no
    // difference to the error code.
    const auto results = m_backend.GetFiles(requests, source, true);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].errorCode, 0xA00025C3u);
}

// The names b, fail-a, c are in neither ascending nor descending order, so sorting the batch would
// break the expectations. The third request starts with another scheme, yet ends up on the
// server's https URL.
TEST_F(DownloadBackendTest, GetFilesDownloadsTheRewrittenRequestsInOrderOnTheCallingThread) {
    const CDistributionServerDownloadSource source(BackendServer(false), &m_store.High());
    const auto results = m_backend.GetFiles({BackendRequest("b.bin", "https://v.example.com/b.bin"),
                                             BackendRequest("fail-a.bin", "https://v.example.com/a.bin"),
                                             BackendRequest("c.bin", "smb://v.example.com/share/c.bin")},
                                            source, false);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].requestedFilename, "b.bin");
    EXPECT_EQ(results[1].requestedFilename, "fail-a.bin");
    EXPECT_EQ(results[1].errorCode, 0xC0000022u);
    EXPECT_EQ(results[2].requestedFilename, "c.bin");
    // The failure of the second request does not end the batch; the third is still downloaded and
    // succeeds.
    EXPECT_EQ(results[2].errorCode, 0u);
    // The last path segment comes from the file name, not from the request URL: "fail-a.bin"
    // requested from ".../a.bin" becomes ".../files/fail-a.bin".
    EXPECT_EQ(m_recorder.urls,
              (std::vector<std::string>{"https://ds.example.com/files/b.bin", "https://ds.example.com/files/fail-a.bin",
                                        "https://ds.example.com/files/c.bin"}));
    // The loop cannot pass on an empty vector: the three URLs checked above were recorded by the
    // same calls that recorded the threads.
    for (const auto& thread : m_recorder.threads) EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST_F(DownloadBackendTest, EachStartHasItsOwnHyphenatedRequestId) {
    bxtest::TraceLines lines;
    std::vector<std::string> ids;
    // Both starts use the same backend and an identical request, so a difference between the ids
    // cannot come from the input. The do-nothing callback is needed because a missing one is
    // refused.
    for (int i = 0; i < 2; ++i)
        ids.push_back(m_backend.StartDownload({BackendRequest("a.bin", "https://v.example.com/a.bin")},
                                              CVendorDownloadSource(), false,
                                              [](const std::vector<pk::CDownloadResult>&) {}));
    for (const auto& id : ids) EXPECT_TRUE(bxtest::isUpperCaseGuid(id)) << id;
    EXPECT_NE(ids[0], ids[1]);
}

// A backend whose operation completes twice, with different results, as a service's reply path may.
class TwiceCompletingBackend final : public CDownloadBackend {
public:
    bool IsDownloadSourceSupported(const CDownloadSource&) const override { return true; }
    bool CancelDownload(const std::string&) override { return false; }
    std::string GetName() const override { return "Twice"; }
    // Completes twice on purpose and has no guard of its own, so any protection seen in the test
    // below comes from CDownloadBackend.
    void StartDownloadOperation(const std::string&, const std::vector<pk::CDownloadRequest>& requests,
                                const CDownloadSource&, bool, DownloadCompletionCallback completion) override {
        std::vector<pk::CDownloadResult> first, second;
        for (const auto& request : requests) {
            // The two result sets differ in path and error code, so the caller can tell which
            // completion it was given.
            first.emplace_back(request.filename, request.downloadUrl, "/first", 0, 0);
            second.emplace_back(request.filename, request.downloadUrl, "/second", 1, 0);
        }
        completion(first);
        // The second completion comes from another thread. Joining at once keeps the captured
        // references to completion and second valid and makes both completions finish before this
        // method returns.
        std::thread([&] { completion(second); }).join();
    }
};

TEST_F(DownloadBackendTest, ASecondCompletionIsDroppedWithAnErrorLine) {
    TwiceCompletingBackend backend;
    bxtest::TraceLines lines;
    const auto results =
        backend.GetFiles({BackendRequest("a.bin", "https://v.example.com/a.bin")}, CVendorDownloadSource(), false);
    ASSERT_EQ(results.size(), 1u);
    // The first completion wins; had the later one replaced it, the path would be "/second".
    EXPECT_EQ(results[0].downloadedFile, "/first");
    EXPECT_EQ(lines.CountContaining("completed more than once"), 1u);

    int calls = 0;
    // The same rule through StartDownload, with a callback that counts its calls: the second
    // completion never reaches it.
    backend.StartDownload({BackendRequest("a.bin", "https://v.example.com/a.bin")}, CVendorDownloadSource(), false,
                          [&](const std::vector<pk::CDownloadResult>&) { ++calls; });
    EXPECT_EQ(calls, 1);
    // The recorder spans both halves of the test, so the total is 2: one line from GetFiles and
    // one from StartDownload.
    EXPECT_EQ(lines.CountContaining("completed more than once"), 2u);
}

}  // namespace
