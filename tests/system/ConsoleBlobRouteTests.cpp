// A registered agent whose console policy routes a document type to blob storage: the console hands out
// write signatures for the blob storage emulator (its authority trusted by the agent through the admin
// trust folder, as the console's is), and a result of that type published by the daemon becomes a blob.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/Azurite.h"
#include "tests/support/Child.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/TestHttpsServer.h"
#include "tests/support/Wait.h"
#include "tests/system/ConsoleAgentSuite.h"

namespace {

using namespace std::chrono_literals;

// The console gets this text as a registration cookie and the control tool gets it on standard
// input, so both sides have to use the same constant.
const char* const kEnrolmentKey = "enrol-Blob-Route-3Jd8Kq2Lm5";
// Errors that name no document type go out with the dispatcher's.
const char* const kDispatcherDocumentType = "544E7F39-2DFC-4371-9C18-2CF2DF72FC43";
// Names the container twice: as the last part of the route's address and in the read signature the
// test makes for itself. The two have to agree or the blob cannot be read back.
const char* const kContainer = "results";

// Members are destroyed in reverse order, so the agent and console in `suite` end before the
// storage emulator, and the emulator before the `pki` it was built from. `azurite` stays null
// until the set-up, where an exception from its constructor can be caught.
struct BlobRouteState {
    std::unique_ptr<httpstest::Pki> pki = std::make_unique<httpstest::Pki>();
    std::unique_ptr<bxtest::Azurite> azurite;
    systest::ConsoleAgent suite{"blob-route-console", {"--checkin-interval", "60"}};
    std::string failure;
};

class ConsoleBlobRouteTest : public systest::SuiteTest<BlobRouteState> {
protected:
    // Runs once for the suite. `state_` must be set before startAndRegister(), which works through
    // it. The error text is kept, not asserted here, so that SetUp() reports it for each test.
    static void SetUpTestSuite() {
        state_ = new BlobRouteState;
        state_->failure = startAndRegister();
    }

    // Returns an empty text or the first failure. The order matters: trust before start(), console
    // settings once the console answers, and registration once the daemon's control service
    // exists.
    static std::string startAndRegister() {
        try {
            state_->azurite = std::make_unique<bxtest::Azurite>(*state_->pki);
        } catch (const std::exception& e) {
            return e.what();
        }
        // start() copies the trusted certificates into the installation, so an authority added
        // after it would not reach the agent.
        state_->suite.addTrusted(state_->azurite->caFile());
        // A skip also ends the set-up, with an empty error; SetUp() looks at the skip text before
        // the failure.
        if (auto error = state_->suite.start(); !error.empty() || !state_->suite.skip().empty()) return error;
        const auto offered =
            state_->suite.consoleControl("POST", "/registration", nlohmann::json{{"cookies", {kEnrolmentKey}}}.dump());
        if (offered.status != 200) return "the console refused its settings: " + offered.error + offered.body;
        const auto writes = state_->suite.consoleControl(
            "POST", "/settings/blob-writes",
            nlohmann::json{{"storage", "https://127.0.0.1:" + std::to_string(state_->azurite->port())},
                           {"caFile", state_->azurite->caFile()}}
                .dump());
        if (writes.status != 200) return "the console refused the blob storage: " + writes.body;
        if (auto error = state_->suite.startDaemon(); !error.empty()) return error;
        if (auto error = state_->suite.registerAgent(kEnrolmentKey); !error.empty()) return error;
        return {};
    }

    static bxtest::Launch ctlLaunch(std::vector<std::string> arguments) {
        return agent().inside(
            bxtest::Launch::program((agent().agentFolder() / "bin/qvagentctl").string(), std::move(arguments)),
            agent().adminUid());
    }
    static bxtest::Result ctl(std::vector<std::string> arguments) {
        return bxtest::run(ctlLaunch(std::move(arguments)), {}, 300s);
    }
    // Parsing runs without exceptions: output that is not JSON, or lacks the topic, becomes an
    // empty object. A polling caller then simply tries again.
    static nlohmann::json resultQueues() {
        const auto state = nlohmann::json::parse(ctl({"agent-state", "--topics", "resultQueues"}).out, nullptr, false);
        return state.is_object() && state.contains("resultQueues") ? state["resultQueues"] : nlohmann::json::object();
    }
    // Gives the first queue record of the blob type, or an empty object. Callers can therefore use
    // empty() as "not there yet" and value() with a default without checking further.
    static nlohmann::json blobEntry(const nlohmann::json& queues) {
        if (queues.contains("values") && queues["values"].is_array())
            for (const auto& entry : queues["values"])
                if (entry.value("resultType", "") == "AzureBlob") return entry;
        return nlohmann::json::object();
    }
};

TEST_F(ConsoleBlobRouteTest, APublishedResultOfTheRoutedTypeBecomesABlob) {
    const std::string engine = "7B2C4D6E-8F01-4A23-9B45-C6D7E8F9A0B1";
    const std::string operation = "8C3D5E7F-9012-4B34-8C56-D7E8F9A0B1C2";
    const std::string route = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<route type=\"AzureBlob\" documentId=\"" +
                              std::string(kDispatcherDocumentType) + "\" uri=\"" + state_->suite.cloudURI() +
                              "/rs/sas/" + kContainer + "\"/>\n";
    // The engine's package is one the agent does not have, so dispatching its operation yields an
    // error document without running a program. The one-second retry waits keep a repeated upload
    // within the test's time limits.
    const nlohmann::json policy{
        {"defaults", true},
        {"checkInIntervalSeconds", 60},
        {"minRetryWait", 1},
        {"maxRetryWait", 1},
        {"engines", "<engine id=\"" + engine +
                        "\" description=\"Missing\" executionType=\"CommandLine\"><packages><package "
                        "platformId=\"{platform}\" tag=\"missing\"/></packages><operations><engineOperation id=\"" +
                        operation + "\" description=\"Run\"/></operations></engine>"},
        {"parts", {{"customResultRoutes/blob.xml", route}}}};
    const auto posted = state_->suite.consoleControl("POST", "/agentsupport/policy", policy.dump());
    ASSERT_EQ(posted.status, 200) << posted.body;
    ASSERT_EQ(ctl({"update", "--checkin"}).status, 0);
    nlohmann::json queues;
    // A finished check-in does not yet prove that the route is in force; the blob queue's record
    // in the agent state does. The lambda stores the last answer in `queues` for the message and
    // the check below.
    ASSERT_TRUE(bxtest::waitUntilPaced([&] { return !blobEntry(queues = resultQueues()).empty(); }, 120s))
        << queues.dump();
    EXPECT_EQ(blobEntry(queues).value("destination", ""), "/rs");

    state_->suite.consoleControl("DELETE", "/requests");
    const auto dispatched = ctl({"dispatch", "--engine", engine, "--operation", operation});
    ASSERT_EQ(dispatched.status, 0) << dispatched.out << dispatched.err;

    // The dispatcher's error document, as it was queued, in a blob the console signed for. The agent's own
    // scheduled tasks send documents of the same type by the same route, so the blob is the one about this job.
    std::string blob;
    const std::string refusal = "was not runnable because Invalid engine execution path";
    EXPECT_TRUE(bxtest::waitUntil(
        [&] {
            // The list is fetched anew on each pass, because the console may sign for further
            // blobs while the test waits.
            const auto issued =
                nlohmann::json::parse(state_->suite.consoleControl("GET", "/blob-writes").body, nullptr, false);
            if (!issued.is_object() || !issued["issued"].is_array()) return false;
            for (const auto& signedUri : issued["issued"]) {
                const std::string uri = signedUri;
                // Cuts off scheme, host and port. An address ending in
                // /devstoreaccount1/results/abc gives that path, and the text after its last
                // slash, abc, is the blob name for the read signature.
                const std::string path = uri.substr(uri.find("/devstoreaccount1/"));
                const auto reply = state_->azurite->request(
                    "GET", path + "?" + bxtest::Azurite::readSas(kContainer, path.substr(path.rfind('/') + 1)));
                // A signature may be issued before its blob is written, and other tasks write
                // blobs too. Both cases move on to the next address and do not end the wait.
                if (reply.status != 200 || reply.body.find(refusal) == std::string::npos) continue;
                blob = reply.body;
                return true;
            }
            return false;
        },
        90s));
    EXPECT_NE(blob.find("<error number=\""), std::string::npos) << blob;

    // At least one, not exactly one, since scheduled tasks can send through the same queue.
    EXPECT_TRUE(bxtest::waitUntilPaced([&] { return blobEntry(queues = resultQueues()).value("sent", 0) >= 1; }, 30s))
        << queues.dump();
    const auto entry = blobEntry(queues);
    EXPECT_EQ(entry.value("destination", ""), "/rs");
    // The default of 1 makes an absent field fail the check, where a default of 0 would let it
    // pass.
    EXPECT_EQ(entry.value("queued", 1), 0);
    EXPECT_EQ(entry.value("removed", 1), 0);
    EXPECT_TRUE(entry.value("success", false));
}

}  // namespace
