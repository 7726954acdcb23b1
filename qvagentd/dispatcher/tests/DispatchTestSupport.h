/*
 * Sets a real Dispatcher over a real JobManager and puts doubles at its edges, so that a test can
 * run jobs and look at what came out. A test makes records with task(), wraps them in operations
 * and starts them through run() or the dispatcher itself, then asks history(), eventsFor(),
 * logged() or the publisher for the outcome. Recording may happen on pool threads, so the
 * recorders take a mutex. SetUp hooks the log and subscribes before the test body runs.
 */
#pragma once

// What the dispatch tests share: recording doubles of the daemon's seams, tasks of the test engine, and a
// subscriber to the job events.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/PlatformKit/core/Exception.h"
#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/JobManager.h"
#include "qvagentd/dispatcher/DaemonServices.h"
#include "qvagentd/dispatcher/DispatchOperation.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "tests/support/EngineDoubles.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace dispatchtest {

struct Published {
    uint32_t number;
    std::string description;
    ns::UUID engineId;
};

class RecordingPublisher : public ErrorPublisher {
public:
    void publishError(uint32_t number, const std::string& description, const ns::UUID& engineId) override {
        std::lock_guard lock(mutex_);
        published_.push_back({number, description, engineId});
    }
    // Hands out a copy made under the lock, so a test can walk it while a pool thread publishes
    // more.
    std::vector<Published> published() const {
        std::lock_guard lock(mutex_);
        return published_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Published> published_;
};

// Answers one result code, or throws when none is set.
class ScriptedReboot : public RebootRequester {
public:
    explicit ScriptedReboot(std::optional<uint32_t> result) : result_(result) {}
    // The call is recorded before the result is looked at, so a double that throws still shows
    // what was asked of it. The time parameter stays as the caller passed it.
    uint32_t RequestRebootInternal(const std::string& reason, const std::string& commandLine, uint32_t criticality,
                                   pk::CUtcDateTime&) override {
        std::lock_guard lock(mutex_);
        calls.push_back({reason, commandLine, criticality});
        if (!result_) throw pk::CInvalidOperationException("reboot control failed", __func__, __FILE__, __LINE__);
        return *result_;
    }
    struct Call {
        std::string reason;
        std::string commandLine;
        uint32_t criticality;
    };
    // Filled under mutex_, which a reader outside cannot take: read it once the operations that
    // may ask for a reboot have finished.
    std::vector<Call> calls;

private:
    std::mutex mutex_;
    std::optional<uint32_t> result_;
};

// The fixture's reboot control: the double a test puts in, else none (a reboot request then fails as it
// does without reboot control).
class SwitchableReboot : public RebootRequester {
public:
    // Works after the Dispatcher has been built, because the Dispatcher was given this object and
    // not the target. A null target brings back the failing state.
    void use(std::shared_ptr<RebootRequester> target) {
        std::lock_guard lock(mutex_);
        target_ = std::move(target);
    }
    uint32_t RequestRebootInternal(const std::string& reason, const std::string& commandLine, uint32_t criticality,
                                   pk::CUtcDateTime& estimated) override {
        // Copied under the lock and called outside it: the target lives through the call even if
        // use() swaps it meanwhile, and a slow target does not block use().
        std::shared_ptr<RebootRequester> target;
        {
            std::lock_guard lock(mutex_);
            target = target_;
        }
        if (!target)
            throw pk::CInvalidOperationException("Reboot control is not available", __func__, __FILE__, __LINE__);
        return target->RequestRebootInternal(reason, commandLine, criticality, estimated);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<RebootRequester> target_;
};

// A missing key and a value that is no string both give the empty string, so compare with a text
// that is not empty.
inline std::string text(const ns::Dictionary& d, const std::string& key) {
    auto it = d.find(key);
    return it != d.end() && it->second.string() ? *it->second.string() : std::string();
}

inline int64_t number(const ns::Dictionary& d, const std::string& key) {
    auto it = d.find(key);
    return it != d.end() ? it->second.int64Value().value_or(-1) : -1;
}

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every level reaches the lines the tests read.
        bxtest::useFixedLog(std::string("test.dispatch"), 5, false);
        // The lines outlive the fixture: a pool thread's last log call may still be running when it ends.
        bxtest::programContext().log().setCustomLoggingFacility(
            [lines = lines_](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>,
                             std::string_view m) {
                std::lock_guard lock(lines->lock);
                lines->lines.emplace_back(m);
            });
        // A failed start ends SetUp here and the test body is then skipped, so no test meets a
        // null subscriber_.
        subscriber_ = bxtest::RecordingEngine::start();
        ASSERT_TRUE(subscriber_);
        // Both requests go to one endpoint, and eventsFor() tells the events apart by type. Their
        // random request ids match no task, so the clean-up after a finished job leaves them in
        // place.
        for (uint64_t type : {uint64_t(0), uint64_t(1005)})
            jobs().addEventRequest({{"eventType", ns::Value(int64_t(type))},
                                    {"requestID", ns::Value(ns::UUID::random().UUIDString())},
                                    {"engineEndpoint", subscriber_->endpoint()->encode()},
                                    {"engineManifestKey", ns::Value(std::string("SUBSCRIBER"))}});
    }
    void TearDown() override { bxtest::programContext().log().setCustomLoggingFacility(nullptr); }

    Dispatcher& dispatcher() { return *dispatcher_; }
    JobManager& jobs() { return *jobs_; }

    // A task of the test engine (or of another program) with its engine data.
    static RunnableParametersPtr task(const std::string& data, const std::string& program = BX_TEST_ENGINE,
                                      int64_t status = RunnableParameters::kPending) {
        RunnableParameters::Values v;
        v.jobId = ns::UUID::random();
        v.taskId = ns::UUID::random();
        v.engineId = ns::UUID::random();
        v.operationId = ns::UUID::random();
        // Splits the path for the record: /a/b/engine gives the folder /a/b and the name engine.
        const std::filesystem::path path(program);
        v.engineFolder = ns::URL::fileURLWithPath(path.parent_path().string());
        v.engineName = path.filename().string();
        v.engineData = ns::Data(data.begin(), data.end());
        v.status = status;
        v.taskDescription = "test task";
        return RunnableParameters::create(std::move(v));
    }

    // Runs one job to its end.
    void run(const std::vector<std::shared_ptr<DispatchOperation>>& operations,
             const ns::UUID& jobId = ns::UUID::random()) {
        dispatcher().dispatch(operations, jobId);
        // Waits for the operations, not for the dispatcher's clean-up of the job. A test of what
        // follows the last task has to poll for it.
        for (const auto& operation : operations) operation->waitUntilFinished();
    }

    // The history's records of one task.
    std::vector<ns::Dictionary> history(const RunnableParametersPtr& p) {
        const std::string id = p->taskId()->UUIDString();
        return dispatcher().operationHistory().getHistoriesMatching(
            [&](const ns::Dictionary& record) { return text(record, "taskID") == id; });
    }

    // The job events the subscriber got for a task, by type.
    std::vector<ns::Dictionary> eventsFor(const RunnableParametersPtr& p, int64_t type) const {
        std::vector<ns::Dictionary> out;
        for (const auto& e : subscriber_->events())
            if (text(e, "requestorId") == p->taskId()->UUIDString() && number(e, "eventType") == type) out.push_back(e);
        return out;
    }

    // Compares line ends, so whatever the log puts in front does not matter: "x Finished job: 1"
    // matches "Finished job: 1". The size is checked first because the subtraction would wrap for
    // a shorter line.
    bool logged(const std::string& line) {
        std::lock_guard lock(lines_->lock);
        for (const auto& l : lines_->lines)
            if (l.size() >= line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0) return true;
        return false;
    }

    std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
    std::shared_ptr<bxtest::RecordingEngine> subscriber_;
    bxtest::TempDir dir_;
    std::shared_ptr<JobManager> jobs_ = JobManager::create();
    std::shared_ptr<SwitchableReboot> reboot_ = std::make_shared<SwitchableReboot>();
    // Declared after the members its constructor uses, since members are built in this order. They
    // are destroyed in reverse, so the Dispatcher goes before the folder that holds its history
    // file.
    std::unique_ptr<Dispatcher> dispatcher_ =
        std::make_unique<Dispatcher>(jobs_, dir_.path() / std::string(OperationHistory::kFileName), publisher_, reboot_,
                                     TaskOperations::Places{std::nullopt, std::nullopt});
    struct LogLines {
        std::mutex lock;
        std::vector<std::string> lines;
    };
    std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
};

}  // namespace dispatchtest
