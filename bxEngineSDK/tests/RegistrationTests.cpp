// Engine registration and jobs in process against the engine SDK test daemon (its real registration,
// dispatcher and job manager), whose services the framework finds by name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bxEngineSDK/EngineRegistration.h"
#include "bxEngineSDK/tests/RegistrationSupport.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "tests/support/Child.h"
#include "tests/support/Stranger.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using bxEngineSDK::JobPtr;
using bxEngineSDK::OCEngineRegistration;
using sdktest::completions;
using sdktest::eventually;

// Joins a real registration to the daemon's registration, dispatcher and job manager in one
// process. A test either holds a real task running and registers with that task's id, or registers
// as "Service" and plays the daemon through AgentSide. The daemon stands before the services
// because they are built from its delegates.
class Registration : public ::testing::Test {
protected:
    // Started before each test body, so that a handler's published result has a queue to go to.
    void SetUp() override { daemon_.core().startResultQueue(); }

    enginesdktest::EngineSDKTestDaemon daemon_;
    sdktest::PublishedServices services_{sdktest::registrationServices(daemon_)};
};

// Makes the other spelling of a UUID, to tell comparisons by value from comparisons by text. The
// cast to unsigned char is needed because std::tolower is undefined for negative values.
std::string lower(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

}  // namespace

TEST_F(Registration, AFailedRegistrationSaysWhyAndWaitingForJobsReturnsAtOnce) {
    // One way to fail per row, with the code and text that lastError must then hold.
    struct Case {
        const char* name;
        std::optional<ns::UUID> engineId;
        std::vector<std::string> arguments;
        bool daemonStopped;
        int64_t code;
        const char* description;
    };
    // The first two rows fail before any task is looked up and give 87. The last two reach the
    // lookup and give -34: an option without a value yields the instance id "BAD INSTANCE ID", for
    // which no task exists.
    const Case cases[] = {
        {"no engine id", std::nullopt, {"e", "--rpc_endpoint", "Service"}, false, 87, "Invalid Engine Id"},
        {"daemon stopped",
         ns::UUID::random(),
         {"e", "--rpc_endpoint", "Service"},
         true,
         87,
         "Unable to connect to the agent."},
        {"no such task",
         ns::UUID::random(),
         {"e", "--rpc_endpoint", ns::UUID::random().UUIDString()},
         false,
         -34,
         "No job found for Instance Id"},
        {"option without a value",
         ns::UUID::random(),
         {"e", "--rpc_endpoint"},
         false,
         -34,
         "No job found for Instance Id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An optional, so that the services stop for one row only. It ends with the loop's turn,
        // and the next row finds the daemon again.
        std::optional<sdktest::PublishedServices::Stopped> stopped;
        if (c.daemonStopped) stopped.emplace(services_);
        std::atomic<int> handled{0};
        auto registration = OCEngineRegistration::create(c.engineId, {ns::UUID::random()},
                                                         [&](const JobPtr&) { ++handled; }, {c.arguments, {}});
        EXPECT_FALSE(registration->registerEngine());
        EXPECT_FALSE(registration->registered());
        ASSERT_TRUE(registration->lastError());
        EXPECT_EQ(registration->lastError()->domain(), "com.brellix.agent");
        EXPECT_EQ(registration->lastError()->code(), c.code);
        EXPECT_EQ(registration->lastError()->localizedDescription(), c.description);
        // waitForJobs has to return although no job will ever come. The five seconds are a
        // generous bound for "at once" on a slow machine.
        const auto start = std::chrono::steady_clock::now();
        registration->waitForJobs();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(handled.load(), 0);
    }
}

// The option must match exactly, dashes included, and may stand anywhere in the list. An option in
// last place, a name without dashes and an empty list all give the same fallback text instead of
// an error.
TEST_F(Registration, TheInstanceIdIsTheArgumentAfterTheOption) {
    const struct {
        std::vector<std::string> arguments;
        const char* instance;
    } cases[] = {
        {{"e", "--rpc_endpoint", "ABC"}, "ABC"},
        {{"e", "--other", "x", "--rpc_endpoint", "Service", "tail"}, "Service"},
        {{"e", "--rpc_endpoint"}, "BAD INSTANCE ID"},
        {{"e", "rpc_endpoint", "ABC"}, "BAD INSTANCE ID"},
        {{}, "BAD INSTANCE ID"},
    };
    for (const auto& c : cases) EXPECT_EQ(OCEngineRegistration::helperExtractInstanceId(c.arguments), c.instance);
}

TEST_F(Registration, ARunningTasksJobRunsTheHandlerWhichPublishesAndCompletesBeforeTheFrameworkDoes) {
    // The task must be running before the registration, since the daemon looks it up by the
    // instance id that the engine passes.
    sdktest::RunningTask running(daemon_, "the job's data");
    // Collected inside the handler and checked after it, so the test's thread does the comparing.
    struct Seen {
        std::string jobId, operationId, data;
        bool published = false;
        bool completed = false;
        size_t jobsWhileRunning = 0;
    };
    std::promise<Seen> seen;
    // The handler needs the registration that it is itself an argument of. It captures this
    // variable by reference, which is filled in before registerEngine lets a job arrive, and a
    // weak pointer avoids a registration that keeps itself alive.
    std::weak_ptr<OCEngineRegistration> weak;
    const std::string resultType = ns::UUID::random().UUIDString();
    auto registration = OCEngineRegistration::create(
        *running.task()->engineId(), {running.operationId()},
        [&](const JobPtr& job) {
            Seen s;
            s.jobId = job->jobId();
            s.operationId = job->operationId();
            s.data.assign(job->operationData().begin(), job->operationData().end());
            s.published = job->publishJobResult(resultType, ns::Data{1, 2, 3});
            s.completed = job->completeJob();
            // The handler has already completed the job here, yet it is still counted. A job
            // leaves the registration only after its handler has returned.
            s.jobsWhileRunning = weak.lock()->jobCount();
            seen.set_value(s);
        },
        sdktest::instance(running.taskId()));
    weak = registration;
    // The counter belongs to the whole process and includes earlier tests, so only the difference
    // is meaningful.
    const int64_t before = completions();
    ASSERT_TRUE(registration->registerEngine()) << registration->lastError()->description();
    EXPECT_FALSE(registration->lastError());
    // The store finds the registration by its engine id and returns the same object, not a copy.
    EXPECT_EQ(bxEngineSDK::RegistrationStore::shared().find(*running.task()->engineId()), registration);

    // Returns once the one job is done, because the instance has no service type.
    registration->waitForJobs();
    auto future = seen.get_future();
    // A wait of zero seconds: the handler must have finished by the time waitForJobs returned, not
    // some time later.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const Seen s = future.get();
    EXPECT_EQ(s.jobId, running.taskId());
    EXPECT_EQ(s.operationId, running.operationId().UUIDString());
    EXPECT_EQ(s.data, "the job's data");
    EXPECT_TRUE(s.published);
    EXPECT_TRUE(s.completed);
    EXPECT_EQ(s.jobsWhileRunning, 1u);
    // The handler's completion and the framework's after it.
    EXPECT_EQ(completions() - before, 2);
    // With the framework's own completion the job is forgotten, by count and by id.
    EXPECT_EQ(registration->jobCount(), 0u);
    EXPECT_FALSE(registration->findJob(running.taskId()));

    const auto published = daemon_.doubles().published();
    ASSERT_EQ(published.size(), 1u);
    // The bytes must arrive at the daemon unchanged and once.
    EXPECT_EQ(published[0].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(published[0].instance, "");
}

// Registered with the instance id "Service" (which the daemon takes without a task) but no service type,
// so waitForJobs returns after the one job the test hands it as the daemon would.
TEST_F(Registration, OnlyARegisteredOperationRunsTheHandlerButEveryJobIsCompleted) {
    // Shared by all rows. What varies is the list the engine registers and the text the daemon
    // sends.
    const ns::UUID operation = ns::UUID::random();
    struct Case {
        const char* name;
        std::vector<ns::UUID> operations;
        std::string sent;
        bool handled;
    };
    // The lower case row shows that operations are compared as UUIDs and not as text. "CANCELLED"
    // is no UUID and so matches nothing, although the registration has an operation.
    const Case cases[] = {
        {"registered", {ns::UUID::random(), operation}, operation.UUIDString(), true},
        {"registered, in lower case", {operation}, lower(operation.UUIDString()), true},
        {"not registered", {ns::UUID::random()}, operation.UUIDString(), false},
        {"no operations at all", {}, operation.UUIDString(), false},
        {"no UUID", {operation}, "CANCELLED", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> handled{0};
        auto registration = OCEngineRegistration::create(
            ns::UUID::random(), c.operations, [&](const JobPtr&) { ++handled; }, sdktest::instance("Service"));
        ASSERT_TRUE(registration->registerEngine());
        const int64_t before = completions();
        // Plays the daemon over the engine's real listener, so the job takes the same way in as
        // one that was dispatched.
        sdktest::AgentSide agent(registration->endpoint());
        agent.engine().doOperation(c.sent, ns::UUID::random().UUIDString(), ns::Data{7});
        registration->waitForJobs();
        EXPECT_EQ(handled.load(), c.handled ? 1 : 0);
        // One completion in every row: the handler never completes a job here, so the framework
        // does it, also for an operation nobody handles. Otherwise the daemon would wait for that
        // job.
        EXPECT_EQ(completions() - before, 1);
        // The store keeps a registration after this call, and its handler refers to this turn's
        // counter. Ending the listener stops further jobs from reaching it.
        registration->unregisterEngine();
    }
}

TEST_F(Registration, ACancelEventMarksItsRunningJobOnly) {
    const ns::UUID operation = ns::UUID::random();
    const std::string jobId = ns::UUID::random().UUIDString();
    std::promise<void> started;
    std::atomic<bool> sawCancel{false};
    auto registration = OCEngineRegistration::create(
        ns::UUID::random(), {operation},
        [&](const JobPtr& job) {
            // Tells the test that the job is running, then keeps it running until the cancel is
            // seen or the polling gives up.
            started.set_value();
            sawCancel = eventually([&] { return job->isCancelRequested(); });
        },
        sdktest::instance("Service"));
    ASSERT_TRUE(registration->registerEngine());
    sdktest::AgentSide agent(registration->endpoint());
    agent.engine().doOperation(operation.UUIDString(), jobId, std::nullopt);
    // The cancel applies to a job that the registration knows, so the events below must not be
    // sent before the handler has started.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    JobPtr job = registration->findJob(jobId);
    ASSERT_TRUE(job);

    // Other events, and a cancel of another job, change nothing.
    for (const ns::Dictionary& other : {
             // Each event is wrong in one point: another job's id, type 1004 instead of 1005, the
             // type as text, and the job id in lower case. The last shows that job ids are
             // compared as text, unlike operation ids.
             ns::Dictionary{{"eventType", int64_t(1005)}, {"requestorId", ns::UUID::random().UUIDString()}},
             ns::Dictionary{{"eventType", int64_t(1004)}, {"requestorId", jobId}},
             ns::Dictionary{{"eventType", "1005"}, {"requestorId", jobId}},
             ns::Dictionary{{"eventType", int64_t(1005)}, {"requestorId", lower(jobId)}},
         })
        registration->doNotification(other);
    // A value that is no dictionary is ignored and does not fail.
    registration->doNotification(ns::Value("not a dictionary"));
    EXPECT_FALSE(job->isCancelRequested());

    // The matching event comes over the connection this time, with an unsigned number as its type,
    // so both the signed and the unsigned form of 1005 must be understood.
    agent.engine().doNotification(ns::Dictionary{{"eventType", uint64_t(1005)},
                                                 {"engineId", registration->engineId()->UUIDString()},
                                                 {"operationId", operation.UUIDString()},
                                                 {"requestorId", jobId}});
    // Returns after the handler has, so both sawCancel and the job's own flag are final here.
    registration->waitForJobs();
    EXPECT_TRUE(sawCancel.load());
    EXPECT_TRUE(job->isCancelRequested());
}

TEST_F(Registration, UnregisteringEndsTheListenerAndASecondRegistrationDoesNothing) {
    auto registration = OCEngineRegistration::create(
        ns::UUID::random(), {}, [](const JobPtr&) {}, sdktest::instance("Service"));
    ASSERT_TRUE(registration->registerEngine());
    // A second call succeeds without asking the daemon again, as the one accepted connection below
    // shows.
    ASSERT_TRUE(registration->registerEngine());
    EXPECT_EQ(services_.acceptedFor("EngineSDKProtocolv1_1"), 1u);
    // Kept because the registration drops its endpoint when it unregisters, and the test still has
    // to try the old address.
    const auto endpoint = registration->endpoint();
    ASSERT_TRUE(endpoint);

    EXPECT_FALSE(registration->unregisterEngine());
    EXPECT_FALSE(registration->registered());
    EXPECT_FALSE(registration->endpoint());
    auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(endpoint);
    connection->resume();
    // A negative process id means there is no peer: nobody listens at the old endpoint any more.
    EXPECT_LT(connection->processIdentifier(), 0);
    connection->invalidate();
    // Still in the store: nobody told the daemon.
    EXPECT_EQ(bxEngineSDK::RegistrationStore::shared().find(*registration->engineId()), registration);

    // A new registration makes a new listener.
    ASSERT_TRUE(registration->registerEngine());
    EXPECT_EQ(services_.acceptedFor("EngineSDKProtocolv1_1"), 2u);
    ASSERT_TRUE(registration->endpoint());
    // The path differs from the first, so an endpoint kept from before the unregistering does not
    // lead to the new listener.
    EXPECT_NE(registration->endpoint()->socketPath(), endpoint->socketPath());
}

TEST_F(Registration, AJobCompletedTwiceLearnsTheDaemonsAnswerTheSecondTime) {
    sdktest::RunningTask running(daemon_);
    // Carries both answers out of the handler: first the completion while the task is known, then
    // the one after it has gone.
    std::promise<std::pair<bool, bool>> answers;
    auto registration = OCEngineRegistration::create(
        *running.task()->engineId(), {running.operationId()},
        [&](const JobPtr& job) {
            // The held operation keeps the task in the dispatcher, so this completion still finds
            // it.
            const bool first = job->completeJob();
            // The task leaves the dispatcher: the next completion hears "No matching task was found."
            running.release();
            // The release takes effect on the dispatcher's side in its own time. Without this wait
            // the second completion could still find the task and succeed.
            eventually([&] { return !daemon_.core().dispatcher().findTask(*running.task()->taskId()); });
            answers.set_value({first, job->completeJob()});
        },
        sdktest::instance(running.taskId()));
    ASSERT_TRUE(registration->registerEngine());
    registration->waitForJobs();
    auto future = answers.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto [first, second] = future.get();
    EXPECT_TRUE(first);
    // False must come back as the daemon's own answer: the job object does not remember that it
    // was completed and repeat true.
    EXPECT_FALSE(second);
}

TEST(RegistrationEngineType, TheEngineTypeIsTheBundlesOrTheFolderInfoOfTheProgramItNames) {
    bxtest::TempDir dir;
    const fs::path root = dir.path();
    // Writes a small property list and creates its folders first. The stream is a temporary that
    // closes at the end of the statement, so the file is complete before it is read.
    const auto plist = [](const fs::path& path, const std::string& entries) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << entries
                            << "</dict></plist>\n";
    };
    // A bundle: its Info.plist counts for whatever program lies in Contents/MacOS, even one it
    // does not name.
    plist(root / "Svc.app/Contents/Info.plist", "<key>BrellixEngineType</key><string>Service</string>");
    // A flat folder: the Info.plist beside the program counts only if CFBundleExecutable names
    // that program. So "flat/named" gets the type and "flat/other" gets none.
    plist(
        root / "flat/Info.plist",
        "<key>CFBundleExecutable</key><string>named</string><key>BrellixEngineType</key><string>CommandLine</string>");
    // Names its program but gives no type, which must read as no type and not as an empty one.
    plist(root / "untyped/Info.plist", "<key>CFBundleExecutable</key><string>p</string>");
    const struct {
        fs::path program;
        std::optional<std::string> type;
    } cases[] = {
        {root / "Svc.app/Contents/MacOS/anything", "Service"},
        {root / "flat/named", "CommandLine"},
        {root / "flat/other", std::nullopt},
        {root / "untyped/p", std::nullopt},
        {root / "none/p", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OCEngineRegistration::engineTypeForProgram(c.program.string()), c.type) << c.program;
}

TEST(RegistrationEngineType, AServiceTypeMakesWaitingEndlessAndACommandLineTypeIsOnlyLogged) {
    // The engine type is given directly here, so no bundle is read. The empty handler does not
    // matter, since nothing is registered.
    auto service = OCEngineRegistration::create(ns::UUID::random(), {}, {}, {{"e"}, "Service"});
    EXPECT_TRUE(service->serviceEngine());
    // The type is compared exactly: "service" in lower case and the empty string are not service
    // engines either.
    for (const char* other : {"CommandLine", "RPCV1", "service", ""}) {
        auto registration = OCEngineRegistration::create(ns::UUID::random(), {}, {}, {{"e"}, other});
        EXPECT_FALSE(registration->serviceEngine()) << other;
    }
}

TEST(RegistrationPeers, RootAndTheEnginesOwnUserMayConnectNobodyElse) {
    EXPECT_TRUE(OCEngineRegistration::peerMayConnect(0));
    // When the tests run as root this repeats the line above. It says something of its own only
    // for an ordinary user.
    EXPECT_TRUE(OCEngineRegistration::peerMayConnect(::geteuid()));
    EXPECT_FALSE(OCEngineRegistration::peerMayConnect(bxtest::strangerUid()));
    // An id of -1 is what an unknown user looks like, and it must not count as the engine's own.
    EXPECT_FALSE(OCEngineRegistration::peerMayConnect(uid_t(-1)));
}

// Hands the engine at the endpoint a job and a cancel, as whoever runs it; 0 when the messages went out
// without an error, 1 when the connection failed. One-way messages written before the listener refused
// fail nothing: the refusal shows as the connection's end.
BX_TEST_CHILD(HandEngineAJob) {
    auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(
        std::make_shared<ns::NSXPCListenerEndpoint>(arguments.at(0)));
    connection->setRemoteObjectInterface(OCAgentToEngineProtocolInterface());
    // Shared with the handlers, which may still run on the connection's queue after this returns.
    struct Outcome {
        std::promise<void> failed;
        // Both handlers may report the same end of the connection, and a promise can be set only
        // once.
        std::once_flag once;
        void fail() {
            std::call_once(once, [this] { failed.set_value(); });
        }
    };
    auto outcome = std::make_shared<Outcome>();
    // Set before resume, so that a refusal straight after connecting is caught.
    connection->setInvalidationHandler([outcome] { outcome->fail(); });
    connection->resume();
    auto proxy = connection->remoteObjectProxyWithErrorHandler<OCAgentToEngineProtocol>(
        [outcome](ns::ErrorPtr) { outcome->fail(); });
    // The operation and the job id come from the parent, so a message that got through would
    // really run the parent's handler.
    proxy->doOperation(arguments.at(1), arguments.at(2), ns::Data{1});
    proxy->doNotification(ns::Dictionary{{"eventType", int64_t(1005)}, {"requestorId", arguments.at(2)}});
    // Neither message has a reply, so five quiet seconds count as delivered. The child that is
    // served therefore takes at least that long.
    const bool refused = outcome->failed.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    connection->setInvalidationHandler(nullptr);  // our own invalidation below is no refusal
    connection->invalidate();
    return refused ? 1 : 0;
}

TEST_F(Registration, AnotherUsersConnectionToTheEnginesListenerIsRefusedRootsIsServed) {
    if (!bxtest::canDropToStranger()) GTEST_SKIP() << "only root can run a child as another user";
    const ns::UUID operation = ns::UUID::random();
    std::atomic<int> handled{0};
    auto registration = OCEngineRegistration::create(
        ns::UUID::random(), {operation}, [&](const JobPtr&) { ++handled; }, sdktest::instance("Service"));
    ASSERT_TRUE(registration->registerEngine());
    const std::string path = registration->endpoint()->socketPath();
    // Both children use the same job id and operation. The user they run as is the one difference
    // between the two runs.
    const std::string jobId = ns::UUID::random().UUIDString();

    const auto stranger = bxtest::run(
        bxtest::Launch::self("HandEngineAJob", {path, operation.UUIDString(), jobId}).as(bxtest::strangerUid()));
    EXPECT_EQ(stranger.status, 1) << stranger.err;
    EXPECT_EQ(handled.load(), 0);
    // The refused job must not have been recorded either, not merely kept from the handler.
    EXPECT_EQ(registration->jobCount(), 0u);

    // Runs without changing the user and so as root, which the skip above has made sure of.
    const auto root = bxtest::run(bxtest::Launch::self("HandEngineAJob", {path, operation.UUIDString(), jobId}));
    EXPECT_EQ(root.status, 0) << root.err;
    // Waits for the handler of root's job, so the count below is final.
    registration->waitForJobs();
    EXPECT_EQ(handled.load(), 1);
}
