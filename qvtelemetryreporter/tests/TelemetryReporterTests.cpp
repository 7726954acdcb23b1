// The reporter's two operations in process: a job's data reaches the control service unchanged over a
// connection of its own, the failures are logged and end the job, and a registered engine serves the job the
// daemon hands it (the engine SDK test daemon's real registration and dispatcher).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Common/AgentKit/dispatch/Ids.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/EngineSDK/RunnableParameters.h"
#include "Mac/Common/IPC/AgentCtlProtocol.h"
#include "qvtelemetryreporter/TelemetryReporter.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/EngineServiceName.h"
#include "tests/support/OwnDomainListener.h"
#include "tests/support/TestBundle.h"
#include "tests/support/TraceLines.h"

namespace {

using namespace std::chrono_literals;

// Every call of the control protocol counted and never answered.
class UnansweredControl : public AgentCtlProtocol {
public:
#define REPORTER_TEST_CALL(name, types, selector, ...)                   \
    void name(XPCPROTOCOL_DETAIL_PARAMETERS types) override {            \
        (void)std::forward_as_tuple(XPCPROTOCOL_DETAIL_ARGUMENTS types); \
        ++others;                                                        \
    }
    AGENTCTL_PROTOCOL_METHODS(REPORTER_TEST_CALL)
#undef REPORTER_TEST_CALL

    std::atomic<int> others{0};
};

// The control service: records the data of every telemetry report and answers it; other calls are counted
// and never answered.
class ControlDouble final : public UnansweredControl,
                            public ns::NSXPCListenerDelegate,
                            public std::enable_shared_from_this<ControlDouble> {
public:
    void reportTelemetry(const ns::Data& target, DictionaryReply reply) override {
        {
            std::lock_guard lock(mutex_);
            reports_.push_back(target);
        }
        reply({{"status", ns::Value(0)}, {"description", ns::Value("send-telemetry task completed (0 events sent)")}});
    }

    std::vector<ns::Data> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    // The factory the reporter is given: records the names it is asked for and connects here.
    telemetryreporter::ConnectionFactory factory() {
        if (!listener_) {
            listener_ = ns::NSXPCListener::anonymousListener();
            listener_->setDelegate(shared_from_this());
            listener_->resume();
        }
        return [self = shared_from_this()](const std::string& name) {
            {
                std::lock_guard lock(self->mutex_);
                self->names_.push_back(name);
            }
            return ns::NSXPCConnection::connectionWithListenerEndpoint(self->listener_->endpoint());
        };
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }
    void stop() {
        if (listener_) listener_->invalidate();
    }

    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(AgentCtlProtocolInterface());
        connection->setExportedObject<AgentCtlProtocol>(shared_from_this());
        connection->resume();
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ns::Data> reports_;
    std::vector<std::string> names_;
    std::shared_ptr<ns::NSXPCListener> listener_;
};

ns::Data bytes(const std::string& text) { return ns::Data(text.begin(), text.end()); }

const std::string kService = "com.x.qvagentd.361F9E6E-E597-42D8-9D18-778CEFD9DBFA";

}  // namespace

TEST(TelemetryReporter, TheControlServiceIsNamedByTheManufacturerId) {
    EXPECT_EQ(telemetryreporter::controlServiceName("com.x"), kService);
    EXPECT_EQ(telemetryreporter::controlServiceName("com.brellix"),
              "com.brellix.qvagentd.361F9E6E-E597-42D8-9D18-778CEFD9DBFA");
}

TEST(TelemetryReporter, WithoutAManufacturerIdNothingIsCalled) {
    auto control = std::make_shared<ControlDouble>();
    for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>("")}) {
        bxtest::TraceLines lines;
        telemetryreporter::requestReport(bytes("data"), id, control->factory());
        EXPECT_EQ(lines.Count("Failed to extract a Manufacturer Id"), 1u);
    }
    EXPECT_TRUE(control->names().empty());
    EXPECT_TRUE(control->reports().empty());
    control->stop();
}

// The data crosses unread: empty, the console's task data and bytes that are no text arrive as they were,
// each over its own connection to the named service.
TEST(TelemetryReporter, AJobsDataReachesTheControlServiceUnchanged) {
    auto control = std::make_shared<ControlDouble>();
    const std::vector<ns::Data> cases{ns::Data(), bytes("tasks/D5D970F6-5384-4D3D-A5A4-560C0D26272B"),
                                      ns::Data{0x00, 0xff, 0x7b, 0x00, 0x22}};
    for (const auto& data : cases) telemetryreporter::requestReport(data, "com.x", control->factory());
    EXPECT_EQ(control->reports(), cases);
    EXPECT_EQ(control->names(), std::vector<std::string>(cases.size(), kService));
    EXPECT_EQ(control->others.load(), 0);
    control->stop();
}

// Nobody serves the name: the proxy's error is logged with its two blanks and the job ends.
TEST(TelemetryReporter, AMissingControlServiceIsLoggedAndTheJobEnds) {
    bxtest::TraceLines lines;
    const auto started = std::chrono::steady_clock::now();
    telemetryreporter::requestReport(bytes("data"), "com.nobody.serves", telemetryreporter::privilegedConnection);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    size_t logged = 0;
    for (const auto& line : lines.Take())
        logged += line.find("Could not connect to XPCservice. Error:  ") != std::string::npos;
    EXPECT_EQ(logged, 1u);
}

namespace {

// The test daemon's registration services published, in a domain of their own, under the names the
// framework looks them up by; the daemon publishes no other.
class FrameworkAtDaemon {
public:
    explicit FrameworkAtDaemon(const enginesdktest::EngineSDKTestDaemon& daemon) {
        for (const auto& [protocol, className] :
             {std::pair{"EngineSDKProtocolv1_0", "EngineSDKV1_0"}, std::pair{"EngineSDKProtocolv1_1", "EngineSDKV1_1"},
              std::pair{"EngineSDKProtocolv1_3", "EngineSDKV1_3"}})
            names_.push_back(std::make_unique<bxtest::OwnDomainListener>(bxtest::engineServiceName(protocol),
                                                                         daemon.delegate(className)));
    }

private:
    bxtest::TemporaryDomain domain_;
    std::vector<std::unique_ptr<bxtest::OwnDomainListener>> names_;
};

// The built-in telemetry task of the dispatcher, held Running until the test ends.
struct TelemetryTask {
    explicit TelemetryTask(enginesdktest::EngineSDKTestDaemon& daemon, const std::string& data)
        : task(enginesdktest::makeTask(RunnableParameters::kRPC, ns::UUID(ak::ids::AgentTelemetryEngineBytes), data)),
          held(std::make_shared<enginesdktest::HeldOperation>(task)) {
        task->update(
            [](RunnableParameters::Values& v) { v.operationId = ns::UUID(ak::ids::SendTelemetryDataOperationBytes); });
        daemon.dispatch({held}, *task->jobId());
        held->waitUntilHeld();
    }
    ~TelemetryTask() { held->release(); }
    RunnableParametersPtr task;
    std::shared_ptr<enginesdktest::HeldOperation> held;
};

telemetryreporter::Engine engineFor(const std::string& instance, telemetryreporter::ConnectionFactory connect) {
    telemetryreporter::Engine engine;
    engine.process = {{"/made-up/qvtelemetryreporter", "--rpc_endpoint", instance}, std::string("RPCV1")};
    engine.waits.forJob = 20s;
    engine.manufacturerId = "com.x";
    engine.connect = std::move(connect);
    return engine;
}

}  // namespace

// The daemon hands the registered engine its job; the job's data reaches the control service and the wait
// ends with the job. Also with no control service: the job still ends.
TEST(TelemetryReporter, ARegisteredEngineServesItsJobAndTheWaitEnds) {
    for (const bool serving : {true, false}) {
        SCOPED_TRACE(serving ? "control service present" : "control service absent");
        enginesdktest::EngineSDKTestDaemon daemon;
        FrameworkAtDaemon framework(daemon);
        TelemetryTask telemetry(daemon, "telemetry job");
        auto control = std::make_shared<ControlDouble>();
        auto factory = control->factory();
        if (!serving) control->stop();
        bxtest::TraceLines lines;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(telemetryreporter::registerAndServe(engineFor(telemetry.task->taskId()->UUIDString(), factory)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
        if (serving) {
            EXPECT_EQ(control->reports(), std::vector<ns::Data>{bytes("telemetry job")});
        } else {
            EXPECT_TRUE(control->reports().empty());
            const auto taken = lines.Take();
            size_t logged = 0;
            for (const auto& line : taken)
                logged += line.find("Could not connect to XPCservice. Error:  ") != std::string::npos;
            EXPECT_EQ(logged, 1u) << ::testing::PrintToString(taken);
        }
        EXPECT_EQ(lines.CountContaining("Engine registration failed"), 0u);
        control->stop();
    }
}

// A task the daemon does not know: the registration fails, nothing is served or called.
TEST(TelemetryReporter, AnUnknownTaskFailsTheRegistration) {
    enginesdktest::EngineSDKTestDaemon daemon;
    FrameworkAtDaemon framework(daemon);
    auto control = std::make_shared<ControlDouble>();
    bxtest::TraceLines lines;
    EXPECT_FALSE(telemetryreporter::registerAndServe(engineFor(ns::UUID::random().UUIDString(), control->factory())));
    EXPECT_EQ(lines.Count("Engine registration failed"), 1u);
    EXPECT_TRUE(control->names().empty());
    control->stop();
}
