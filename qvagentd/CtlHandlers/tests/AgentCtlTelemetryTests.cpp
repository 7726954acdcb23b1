// The control protocol's telemetry work against a telemetry file of the test's own and a local ingestion
// server. Requests reach the server through a test sender (libcurl), which refuses like the web client:
// only a 2xx answer returns.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/AgentKit/AppInsightsEvent.h"
#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/PlatformKit/io/AtomicDataCache.h"
#include "Common/PlatformKit/web/WebImpl.h"
#include "Common/PlatformKit/web/WebRequest.h"
#include "Mac/Common/Telemetry/TelemetryQueue.h"
#include "qvagentd/CtlHandlers/AgentCtlTelemetry.h"
#include "tests/support/Child.h"
#include "tests/support/HttpServer.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"

namespace {

using ak::diagnostics::CAppInsightsEvent;

struct IngestedPost {
    std::string path;
    std::string contentType;
    std::string body;
};

size_t telemetryTestDiscard(char*, size_t size, size_t count, void*) { return size * count; }

class AgentCtlTelemetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.http().Post(
            "/(ok|ok2|fail)/v2/track", [this](const bxtest::http::Request& request, bxtest::http::Response& response) {
                std::lock_guard lock(mutex_);
                posts_.push_back({request.path, request.get_header_value("Content-Type"), request.body});
                response.status = request.matches.at(1) == "fail" ? 500 : 200;
                response.set_content("{}", "application/json");
            });
        server_.start();
    }
    void TearDown() override { server_.stop(); }

    std::string uri(const std::string& group) const { return server_.url("/" + group + "/v2/track"); }

    void store(const std::string& name, const std::string& group) {
        ak::diagnostics::CTelemetryDataManager(queue_).Add(
            CAppInsightsEvent(name, {{"k", name}}, CAppInsightsEvent::ConnectionString{uri(group), "key-" + group}));
    }

    // The names of the stored events, in file order, without removing them.
    std::vector<std::string> storedNames() {
        std::vector<std::string> names;
        for (const auto& line : queue_.read(false)) {
            const auto value = agentctl::telemetryJsonValue(line);
            names.push_back(value && value->stringForKey("name") ? *value->stringForKey("name") : "<unreadable>");
        }
        return names;
    }

    // Posts through libcurl; a status outside 2xx throws as the web client does.
    agentctl::TelemetrySender sender() {
        return [](const pk::web::CWebRequest& request) {
            const auto& platform = request.GetImpl().request;
            const ns::Data body = platform.HTTPBody().value_or(ns::Data{});
            CURL* curl = curl_easy_init();
            ASSERT_NE(curl, nullptr);
            curl_slist* headers = nullptr;
            headers = curl_slist_append(
                headers, ("Content-Type: " + platform.valueForHTTPHeaderField("Content-Type").value_or("")).c_str());
            const std::string url = request.GetUrl().ToString();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, telemetryTestDiscard);
            const CURLcode result = curl_easy_perform(curl);
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            curl_slist_free_all(headers);
            curl_easy_cleanup(curl);
            if (result != CURLE_OK) throw std::runtime_error(curl_easy_strerror(result));
            if (status < 200 || status > 299) throw std::runtime_error("HTTP " + std::to_string(status));
        };
    }

    std::vector<IngestedPost> posts() {
        std::lock_guard lock(mutex_);
        return posts_;
    }

    static ns::Data target(const std::string& text) { return ns::Data(text.begin(), text.end()); }

    bxtest::TempDir folder_{"ctl-telemetry"};
    TelemetryQueue queue_{(folder_.path() / "Telemetry.txt").string()};
    bxtest::http::Server server_;
    std::mutex mutex_;
    std::vector<IngestedPost> posts_;
};

TEST(AgentCtlTelemetryAnonymize, PrivateValuesAreCutAndTheRestKept) {
    struct Case {
        const char* file;
        const char* expected;
    };
    const Case cases[] = {
        {"/Users/a/b.cfg", "{Private}/b.cfg"}, {"b.cfg", "b.cfg"},           {"a/b.cfg", "{Private}/b.cfg"},
        {"/b.cfg", "{Private}/b.cfg"},         {"/Users/a/", "{Private}/a"}, {"", ""},
    };
    for (const auto& c : cases) {
        const ns::Dictionary properties{
            {"--passphrase", "s3cret words"}, {"--file", c.file}, {"Command", "register"}, {"--other", "/x/y"}};
        const ns::Dictionary cleaned = agentctl::anonymizeTelemetry(properties);
        EXPECT_EQ(cleaned.at("--passphrase"), ns::Value("{Private}")) << c.file;
        EXPECT_EQ(cleaned.at("--file"), ns::Value(c.expected)) << c.file;
        EXPECT_EQ(cleaned.at("Command"), ns::Value("register"));
        EXPECT_EQ(cleaned.at("--other"), ns::Value("/x/y"));
        EXPECT_EQ(cleaned.size(), properties.size());
    }
    EXPECT_EQ(agentctl::anonymizeTelemetry({{"Command", "x"}}), (ns::Dictionary{{"Command", "x"}}));
}

TEST_F(AgentCtlTelemetryTest, AWrittenEventIsStoredAnonymised) {
    const ns::Dictionary event{{"name", "qvagentctl Process Start"},
                               {"properties", ns::Dictionary{{"Command", "register"},
                                                             {"--passphrase", "s3cret"},
                                                             {"--file", "/Users/a/b.cfg"},
                                                             {"--count", int64_t{3}}}}};
    const ns::Dictionary reply = agentctl::writeTelemetry(event, queue_);
    EXPECT_EQ(reply.at("status"), ns::Value(0));
    EXPECT_EQ(reply.at("description"), ns::Value("write-telemetry task completed"));

    const auto lines = queue_.read(false);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);
    const CAppInsightsEvent stored{pk::CJsonObject(lines[0])};
    EXPECT_EQ(stored.GetName(), "qvagentctl Process Start");
    std::map<std::string, std::string> properties(stored.GetProperties().begin(), stored.GetProperties().end());
    EXPECT_EQ(properties["Command"], "register");
    EXPECT_EQ(properties["--passphrase"], "{Private}");
    EXPECT_EQ(properties["--file"], "{Private}/b.cfg");
    EXPECT_EQ(properties.count("--count"), 0u);  // not text: left out
}

TEST_F(AgentCtlTelemetryTest, AnEventWithoutANameIsRefusedAndNothingStored) {
    for (const ns::Value& event : {ns::Value(ns::Dictionary{{"properties", ns::Dictionary{}}}),
                                   ns::Value(ns::Dictionary{{"name", int64_t{5}}}), ns::Value("text")}) {
        const ns::Dictionary reply = agentctl::writeTelemetry(event, queue_);
        EXPECT_EQ(reply.at("status"), ns::Value(1));
        EXPECT_TRUE(reply.at("description").string());
    }
    EXPECT_TRUE(queue_.read(false).empty());
}

TEST_F(AgentCtlTelemetryTest, FetchShowsTheSameEventsTwiceAndAReportEmptiesTheStore) {
    EXPECT_EQ(agentctl::fetchTelemetry(queue_).at("description"), ns::Value("No pending telemetry"));
    store("first", "ok");
    store("second", "ok");
    const ns::Dictionary once = agentctl::fetchTelemetry(queue_);
    EXPECT_EQ(once.at("status"), ns::Value(0));
    ASSERT_TRUE(once.at("description").array());
    ASSERT_EQ(once.at("description").array()->size(), 2u);
    EXPECT_EQ(once.at("description").array()->at(0).stringForKey("name"), "first");
    EXPECT_EQ(once.at("description").array()->at(1).stringForKey("name"), "second");
    EXPECT_EQ(agentctl::fetchTelemetry(queue_), once);

    const ns::Dictionary reply = agentctl::reportTelemetry(target("Direct"), sender(), queue_);
    EXPECT_EQ(reply.at("description"), ns::Value("send-telemetry task completed (2 events sent)"));
    EXPECT_EQ(agentctl::fetchTelemetry(queue_).at("description"), ns::Value("No pending telemetry"));
}

TEST_F(AgentCtlTelemetryTest, FetchSkipsALineThatIsNotJson) {
    store("before", "ok");
    queue_.write("{not json");
    queue_.write(std::string(40, '[') + std::string(40, ']'));  // too deep for an event
    store("after", "ok");
    const ns::Dictionary reply = agentctl::fetchTelemetry(queue_);
    ASSERT_TRUE(reply.at("description").array());
    ASSERT_EQ(reply.at("description").array()->size(), 2u);
    EXPECT_EQ(reply.at("description").array()->at(0).stringForKey("name"), "before");
    EXPECT_EQ(reply.at("description").array()->at(1).stringForKey("name"), "after");
}

TEST_F(AgentCtlTelemetryTest, NoStoredEventsSendNothing) {
    const ns::Dictionary reply = agentctl::reportTelemetry(target("Direct"), sender(), queue_);
    EXPECT_EQ(reply.at("status"), ns::Value(0));
    EXPECT_EQ(reply.at("description"), ns::Value("send-telemetry task completed (0 events sent)"));
    EXPECT_TRUE(posts().empty());
}

TEST_F(AgentCtlTelemetryTest, EachIngestionUriGetsOnePostOfItsOwnEvents) {
    store("a1", "ok");
    store("b1", "ok2");
    store("a2", "ok");
    const ns::Dictionary reply =
        agentctl::reportTelemetry(target("{ \"sendResultsDirect\" : true }"), sender(), queue_);
    EXPECT_EQ(reply.at("status"), ns::Value(0));
    EXPECT_EQ(reply.at("description"), ns::Value("send-telemetry task completed (3 events sent)"));
    std::map<std::string, std::vector<std::string>> names;
    for (const auto& post : posts()) {
        EXPECT_EQ(post.contentType, "application/json");
        const auto body = agentctl::telemetryJsonValue(post.body);
        ASSERT_TRUE(body && body->array()) << post.body;
        for (const auto& track : *body->array()) {
            const ns::Value* data = track.find("data");
            const ns::Value* base = data ? data->find("baseData") : nullptr;
            names[post.path].push_back(base && base->stringForKey("name") ? *base->stringForKey("name") : "?");
        }
    }
    EXPECT_EQ(posts().size(), 2u);
    EXPECT_EQ(names["/ok/v2/track"], (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(names["/ok2/v2/track"], (std::vector<std::string>{"b1"}));
    EXPECT_TRUE(storedNames().empty());
}

TEST_F(AgentCtlTelemetryTest, ARefusedGroupGoesBackIntoTheStore) {
    store("kept1", "fail");
    store("sent", "ok");
    store("kept2", "fail");
    const ns::Dictionary reply = agentctl::reportTelemetry(target("Direct"), sender(), queue_);
    EXPECT_EQ(reply.at("status"), ns::Value(int64_t{2147500037}));
    EXPECT_EQ(reply.at("description"),
              ns::Value("send-telemetry task failed for some events (1 out of 3 events sent)"));
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"kept1", "kept2"}));

    // Nothing accepted at all.
    const ns::Dictionary again = agentctl::reportTelemetry(target("Direct"), sender(), queue_);
    EXPECT_EQ(again.at("status"), ns::Value(int64_t{2147500037}));
    EXPECT_EQ(again.at("description"), ns::Value("send-telemetry task failed"));
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"kept1", "kept2"}));
}

TEST_F(AgentCtlTelemetryTest, AnUnreachableEndpointKeepsItsEvents) {
    ak::diagnostics::CTelemetryDataManager(queue_).Add(
        CAppInsightsEvent("lost?", {}, CAppInsightsEvent::ConnectionString{"http://127.0.0.1:1/v2/track", "key"}));
    const ns::Dictionary reply = agentctl::reportTelemetry(target(""), sender(), queue_);
    EXPECT_EQ(reply.at("description"), ns::Value("send-telemetry task failed"));
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"lost?"}));
    // The reply says why: the transport's error, after the URI.
    const ns::Array* errors = reply.count("errors") ? reply.at("errors").array() : nullptr;
    ASSERT_TRUE(errors && errors->size() == 1u);
    const std::string* why = errors->front().string();
    ASSERT_TRUE(why);
    EXPECT_EQ(why->rfind("Failed to send telemetry data to 'http://127.0.0.1:1/v2/track': ", 0), 0u) << *why;
    EXPECT_GT(why->size(), std::string("Failed to send telemetry data to 'http://127.0.0.1:1/v2/track': ").size());
}

TEST_F(AgentCtlTelemetryTest, TheConsoleTargetIsNotImplementedAndLeavesTheStore) {
    store("stays", "ok");
    const ns::Dictionary reply = agentctl::reportTelemetry(target(agentctl::kConsoleTelemetryTarget), sender(), queue_);
    EXPECT_EQ(reply.at("status"), ns::Value(int64_t{2147500033}));
    EXPECT_EQ(reply.at("description"), ns::Value("send-telemetry task failed: telemetry target not implemented"));
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"stays"}));
    EXPECT_TRUE(posts().empty());
}

// The daemon's own sender: the web client through the bundle's REST service, whose errors for a refused
// request must keep that group in the store.
class AgentCtlTelemetryBundleTest : public AgentCtlTelemetryTest {
protected:
    void SetUp() override {
        AgentCtlTelemetryTest::SetUp();
        ::setenv("BX_XPC_ROOT", xpcRoot_.path().c_str(), 1);
        ::setenv("BX_XPC_SERVICE_IDLE_EXIT", "2", 1);
        ::setenv("BX_FETCHLING_TEMP_DIR", (home_.path() / "downloads").c_str(), 1);
        const char* binary = std::getenv("BX_TEST_BINARY_DIR");
        bundleRoot_ = std::make_unique<bxtest::TempDir>(
            "telemetrybundle", 0700, binary ? std::filesystem::path(binary) : std::filesystem::temp_directory_path());
        const auto bundle = bundleRoot_->path() / "Agent.app";
        place(TELEMETRY_REPORT_CLIENT, bundle / "Contents/MacOS/client");
        place(FETCHLING_PROGRAM,
              bundle / "Contents/XPCServices/com.brellix.Fetchling.xpc/Contents/MacOS/com.brellix.Fetchling");
        client_ =
            std::make_unique<bxtest::Child>(bxtest::Launch::program((bundle / "Contents/MacOS/client").string())
                                                .set("BX_TEST_CONFIGURATION_HOME", (home_.path() / "home").string()));
    }
    void TearDown() override {
        client_.reset();
        bxtest::stopProgramsUnder(bundleRoot_->path());
        bundleRoot_.reset();
        AgentCtlTelemetryTest::TearDown();
    }

    static void place(const std::filesystem::path& from, const std::filesystem::path& to) {
        std::filesystem::create_directories(to.parent_path());
        std::error_code ec;
        std::filesystem::create_hard_link(from, to, ec);  // the same file, so its path lies inside the bundle
        if (ec) std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    }

    // The command's answer line (log lines and the closing "END" left out).
    std::string ask(const std::string& command) {
        std::string answer;
        for (const auto& line : client_->command(command))
            if (answer.empty() && line != "END" && line.rfind("LOG ", 0) != 0) answer = line;
        return answer;
    }

    bxtest::TempDir xpcRoot_{"telemetry-xpc"};
    bxtest::TempDir home_{"telemetry-home"};
    std::unique_ptr<bxtest::TempDir> bundleRoot_;
    std::unique_ptr<bxtest::Child> client_;
};

TEST_F(AgentCtlTelemetryBundleTest, ARefusedGroupStaysAndTheAcceptedOneIsSent) {
    EXPECT_EQ(ask("add\ta1\t" + uri("ok")), "ADDED");
    EXPECT_EQ(ask("add\tb1\t" + uri("fail")), "ADDED");
    EXPECT_EQ(ask("add\ta2\t" + uri("ok")), "ADDED");
    EXPECT_EQ(ask("report\tDirect"),
              "REPLY 2147500037 send-telemetry task failed for some events (2 out of 3 events sent)");
    EXPECT_EQ(ask("stored"), "STORED b1");
    std::map<std::string, size_t> bodies;
    for (const auto& post : posts()) {
        const auto body = agentctl::telemetryJsonValue(post.body);
        bodies[post.path] = body && body->array() ? body->array()->size() : 0;
    }
    EXPECT_EQ(bodies, (std::map<std::string, size_t>{{"/fail/v2/track", 1}, {"/ok/v2/track", 2}}));
}

}  // namespace
