// The result report handler in process over a temporary folder: starting with and without a policy, what
// each route queues, instance ids it refuses, and results that arrive while no queue runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "Common/AgentKit/results/ResultHeader.h"
#include "Common/AgentKit/results/ResultReportHandler.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/FakeTimers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceLines.h"
#include "tests/support/Wait.h"

namespace handler_tests {

namespace fs = std::filesystem;
using namespace ak::results;
using Bytes = std::vector<uint8_t>;

// Drives CResultReportHandler in process, with its outside dependencies replaced by the fixture's
// lambdas. ReportResult and ReportError put .dat files below FTQ in a temporary folder, and a
// running queue passes them to CountingClient, which counts or fails them. The tests steer this
// through shared state (policy flag, failure flag, route list) and judge the outcome by folder
// contents, trace lines, the number of timer runners and the send count. Uploads run alongside the
// test body, so their effects are awaited rather than read at once.
const pk::CGuid kEngine("00112233-4455-6677-8899-AABBCCDDEEFF");
const pk::CGuid kType("6F9619FF-8B86-D011-B42D-00CF4FC964FF");

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files of a folder (none when it does not exist) by content.
std::vector<std::string> DatContents(const fs::path& folder) {
    std::vector<fs::path> paths;
    // Iterating a folder that does not exist would throw, and a route's folder may not have been
    // made yet.
    if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".dat") paths.push_back(entry.path());
    // Directory order is unspecified. Sorting by path gives the same order of contents on each
    // run.
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> contents;
    for (const auto& path : paths) contents.push_back(ReadText(path));
    return contents;
}

// Both values are shared with the fixture, because the handler gets its clients from makeClient:
// the count adds up over all clients of a test, and a change of the flag reaches those that
// already exist.
class CountingClient final : public IResultImportClient {
public:
    CountingClient(std::shared_ptr<std::atomic<int>> sent, std::shared_ptr<std::atomic<bool>> fail)
        : sent_(std::move(sent)), fail_(std::move(fail)) {}
    void SendResult(const std::string&, const std::string&) override {
        // The flag is read at each send, and the throw comes before the increment, so the count
        // holds successful sends only.
        if (*fail_) throw CResultImportTransientError("Failed to send result", "SendResult", __FILE__, __LINE__);
        ++*sent_;
    }

private:
    std::shared_ptr<std::atomic<int>> sent_;
    std::shared_ptr<std::atomic<bool>> fail_;
};

class ResultReportHandlerTest : public ::testing::Test {
protected:
    // The lambdas capture the fixture by pointer, so a handler built from these services must not
    // outlive it. The tests keep their handlers as locals of the test body, which end before the
    // fixture does.
    CResultReportHandlerServices Services() {
        CResultReportHandlerServices services;
        services.hasPolicy = [this] { return m_hasPolicy.load(); };
        services.makeConfig = [this] {
            return CFileTransferQueueConfig({}, kAgentDispatchQueue, 30, 30, (m_dir.path() / "FTQ").string());
        };
        services.queue.customRoutes = [this] {
            // The list is returned as a copy made under the lock, so a caller can go on using it
            // while a test adds a route.
            std::lock_guard lock(m_routesMutex);
            return m_routes;
        };
        services.queue.wrapForUpload = [](const pk::CGuid&, const pk::CGuid& type, const std::string& instance,
                                          const Bytes& data) {
            // Puts type and instance id in front of the data, which lets a test see from the file
            // which values were passed: type kType and id inst give
            // QVBHDR01[6F9619FF-8B86-D011-B42D-00CF4FC964FF|inst] and then the data.
            const std::string head = "QVBHDR01[" + type.ToString('D') + "|" + instance + "]";
            Bytes document(head.begin(), head.end());
            document.insert(document.end(), data.begin(), data.end());
            return document;
        };
        services.queue.makeClient = [this](const CFileTransferQueueConfig&, const ak::policy::CCustomResultRoute*,
                                           pk::mqtt::IMqttClient*) -> std::unique_ptr<IResultImportClient> {
            return std::make_unique<CountingClient>(m_sent, m_fail);
        };
        // The tests count the runners this factory makes to tell how many queues were created.
        services.queue.timerRunner = m_timers.Factory();
        services.queue.now = [] { return pk::CUtcDateTime::Now(); };
        services.queue.counter = std::make_shared<std::atomic<int64_t>>(0);
        return services;
    }
    fs::path DefaultFolder() const { return m_dir.path() / "FTQ" / kAgentDispatchQueue; }
    // A custom route's folder bears the document type's id, while results without a route share
    // the folder named after the dispatch queue.
    fs::path RouteFolder() const { return m_dir.path() / "FTQ" / kType.ToString('D'); }
    void AddHttpRoute() {
        // The mutex is not recursive, so callers must not hold it when they call this.
        std::lock_guard lock(m_routesMutex);
        m_routes.push_back(std::make_shared<ak::policy::CCustomUrlResultRoute>(
            kType, std::vector<ak::policy::CRelyingParty>{}, pk::web::HTTPVerb::PUT, ak::policy::RouteHeaders{}));
    }
    static std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

    bxtest::TraceLines m_lines;
    bxtest::TempDir m_dir{"rrh"};
    bxtest::FakeTimers m_timers;
    std::atomic<bool> m_hasPolicy{true};
    std::shared_ptr<std::atomic<int>> m_sent = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> m_fail = std::make_shared<std::atomic<bool>>(false);
    std::mutex m_routesMutex;
    CFileTransferQueueServices::Routes m_routes;
};

TEST_F(ResultReportHandlerTest, WithoutAPolicyNothingStartsAndResultsAreRefused) {
    m_hasPolicy = false;
    CResultReportHandler handler(nullptr, Services());
    EXPECT_FALSE(handler.Start());
    EXPECT_FALSE(fs::exists(m_dir.path() / "FTQ"));
    EXPECT_EQ(m_lines.Count("Skipping result queue initialization because there is no policy."), 1u);
    EXPECT_TRUE(handler.GetResultQueues().values.empty());
    // With no queue running there is no start time, and the minimum date stands in for it.
    EXPECT_EQ(handler.GetResultQueues().startTime, pk::CUtcDateTime::MinValue());
    for (const bool error : {false, true}) {
        try {
            if (error)
                handler.ReportError(kEngine, kType, "", 5, "failed");
            else
                handler.ReportResult(kEngine, kType, "", Bytes{'r'});
            ADD_FAILURE() << "accepted";
        } catch (const pk::CInvalidOperationException& e) {
            EXPECT_EQ(e.GetMessage(), "Result queue is not running");
        }
    }
    // Looked at again after the reports: a refused result must not create the folder either.
    EXPECT_FALSE(fs::exists(m_dir.path() / "FTQ"));
}

TEST_F(ResultReportHandlerTest, TwoStartsMakeOneQueue) {
    CResultReportHandler handler(nullptr, Services());
    EXPECT_TRUE(handler.Start());
    const auto first = handler.GetResultQueues();
    EXPECT_TRUE(handler.Start());
    EXPECT_EQ(m_lines.Count("Initializing the result queue."), 1u);
    EXPECT_EQ(m_lines.Count("Result queue is already running. Skipping start."), 1u);
    // The second Start returned true as well, so the single runner and the unchanged start time
    // are what show that no second queue replaced the first.
    EXPECT_EQ(m_timers.Runners().size(), 1u);
    ASSERT_EQ(handler.GetResultQueues().values.size(), 1u);
    EXPECT_EQ(handler.GetResultQueues().startTime, first.startTime);
    EXPECT_EQ(handler.GetResultQueues().values[0].queueName, DefaultFolder().string());
}

TEST_F(ResultReportHandlerTest, ANewQueueSendsWhatTheOldOneLeft) {
    *m_fail = true;
    CResultReportHandler handler(nullptr, Services());
    ASSERT_TRUE(handler.Start());
    for (int i = 0; i < 3; ++i) handler.ReportResult(kEngine, kType, "", Bytes{'r'});
    // Waits for a traced upload, so that the stop happens after sending was tried and not before
    // the queue got to work.
    ASSERT_TRUE(bxtest::waitUntil([&] { return m_lines.CountContaining("Upload of file") >= 1; }));
    handler.Stop();
    EXPECT_TRUE(handler.GetResultQueues().values.empty());
    EXPECT_EQ(DatContents(DefaultFolder()).size(), 3u);

    *m_fail = false;
    ASSERT_TRUE(handler.Start());
    // The three files were written before the stop and nothing is reported after it, so these
    // sends can come only from what was left on disk.
    ASSERT_TRUE(bxtest::waitUntil([&] { return *m_sent == 3; }));
    // The count rises inside SendResult, before the queue can act on its return, so the emptied
    // folder needs a wait of its own.
    ASSERT_TRUE(bxtest::waitUntil([&] { return DatContents(DefaultFolder()).empty(); }));
}

TEST_F(ResultReportHandlerTest, EachRouteQueuesItsOwnForm) {
    struct Case {
        bool httpRoute;
        bool error;
        std::string expected;
    };
    // The expected text comes from the same WrapError the product offers. The check for the error
    // number below makes sure it really carries the 5.
    const std::string errorDocument = Text(CResultHeader::WrapError(5, "engine failed"));
    const std::string wrapped = "QVBHDR01[" + kType.ToString('D') + "|inst]";
    const std::vector<Case> cases = {
        {false, false, wrapped + "<result/>"},
        {false, true, wrapped + errorDocument},
        {true, false, "<result/>"},
        {true, true, errorDocument},
    };
    ASSERT_NE(errorDocument.find("<error number=\"5\">"), std::string::npos);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.httpRoute) + std::to_string(c.error));
        {
            // The inner block releases the lock before AddHttpRoute takes it again. Holding it
            // across that call would deadlock.
            std::lock_guard lock(m_routesMutex);
            m_routes.clear();
        }
        if (c.httpRoute) AddHttpRoute();
        *m_fail = true;  // keep the file to look at it
        CResultReportHandler handler(nullptr, Services());
        ASSERT_TRUE(handler.Start());
        if (c.error)
            handler.ReportError(kEngine, kType, "inst", 5, "engine failed");
        else
            handler.ReportResult(kEngine, kType, "inst", Bytes{'<', 'r', 'e', 's', 'u', 'l', 't', '/', '>'});
        handler.Stop();
        const fs::path folder = c.httpRoute ? RouteFolder() : DefaultFolder();
        // Comparing with a one-element list checks the number of files along with the content.
        EXPECT_EQ(DatContents(folder), std::vector<std::string>{c.expected});
        // The next case may use the same folder, and a file left here would show up among its
        // contents.
        fs::remove_all(m_dir.path() / "FTQ");
    }
}

TEST_F(ResultReportHandlerTest, UnfitInstanceIdsAreRefusedBeforeAnythingIsWritten) {
    CResultReportHandler handler(nullptr, Services());
    ASSERT_TRUE(handler.Start());
    *m_fail = true;
    // 1025 bytes is one over the accepted length; the others hold control characters, 0x7F
    // included. The zero byte is built by count, since a string made from the literal would end
    // before it and be empty, which is a valid id.
    for (const std::string& id : {std::string(1025, 'a'), std::string("a\nb"), std::string("a\rb"), std::string("\x7f"),
                                  std::string("tab\there"), std::string(1, '\0')}) {
        for (const bool error : {false, true}) {
            try {
                if (error)
                    handler.ReportError(kEngine, kType, id, 1, "x");
                else
                    handler.ReportResult(kEngine, kType, id, Bytes{'r'});
                ADD_FAILURE() << "accepted an id of " << id.size() << " bytes";
            } catch (const pk::CArgumentException& e) {
                EXPECT_EQ(e.GetParameterName(), "instanceId");
            }
        }
    }
    EXPECT_TRUE(DatContents(DefaultFolder()).empty());
    // Exactly 1024 bytes still passes. The next id shows that bytes above 0x7F, spaces and
    // brackets are accepted too.
    handler.ReportResult(kEngine, kType, std::string(1024, 'a') + "", Bytes{'r'});
    handler.ReportResult(kEngine, kType, "caf\xC3\xA9 [1]", Bytes{'r'});
    EXPECT_EQ(DatContents(DefaultFolder()).size(), 2u);
}

// Results between a reload's Stop and Start are written by one queue object (not one per result) for the
// next queue; a route the new policy brings meanwhile gets its folder.
TEST_F(ResultReportHandlerTest, AResultDuringAReloadIsSentByTheNextQueue) {
    CResultReportHandler handler(nullptr, Services());
    ASSERT_TRUE(handler.Start());
    handler.Stop();
    // Taken after the stop, so it already includes the runner of the first queue.
    const size_t queuesBefore = m_timers.Runners().size();
    handler.ReportResult(kEngine, kType, "", Bytes{'r'});
    handler.ReportError(kEngine, kType, "", 7, "late");
    for (int i = 0; i < 10; ++i) handler.ReportResult(kEngine, kType, "", Bytes{'n'});
    AddHttpRoute();
    handler.ReportResult(kEngine, kType, "", Bytes{'c'});
    EXPECT_EQ(m_timers.Runners().size(), queuesBefore + 1);
    // One result, one error and ten more results make 12. The thirteenth report has a route by
    // then and goes to the other folder.
    EXPECT_EQ(DatContents(DefaultFolder()).size(), 12u);
    EXPECT_EQ(DatContents(RouteFolder()), std::vector<std::string>{"c"});
    EXPECT_EQ(*m_sent, 0);
    ASSERT_TRUE(handler.Start());
    // 12 files from the default folder and 1 from the route's folder.
    ASSERT_TRUE(bxtest::waitUntil([&] { return *m_sent == 13; }));
}

TEST_F(ResultReportHandlerTest, AnUnknownRouteTypeIsReportedAndKeepsItsFiles) {
    {
        std::lock_guard lock(m_routesMutex);
        // A plain base-class route whose type value is forced by a cast, so that it matches no
        // kind of route the handler knows.
        m_routes.push_back(
            std::make_shared<ak::policy::CCustomResultRoute>(kType, static_cast<ak::policy::ResultRouteType>(9)));
    }
    CResultReportHandler handler(nullptr, Services());
    ASSERT_TRUE(handler.Start());
    handler.ReportResult(kEngine, kType, "", Bytes{'r'});
    ASSERT_TRUE(bxtest::waitUntil([&] {
        return m_lines.Count("Custom result type for document type " + kType.ToString('D') + " is unknown") >= 1;
    }));
    // Stopping waits for a current timer as well as the trace line. The at(0) refers to the runner
    // of the one queue started here.
    ASSERT_TRUE(bxtest::waitUntil([&] { return m_timers.Runners().at(0)->Current().has_value(); }));
    handler.Stop();
    EXPECT_EQ(DatContents(RouteFolder()), std::vector<std::string>{"r"});
    // The failure flag is off, so nothing but the unknown type holds the file back.
    EXPECT_EQ(*m_sent, 0);
}

}  // namespace handler_tests
