// The control protocol's task handlers: the task table, dispatch by index and by identifiers, job status.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/Task.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "qvagentd/ControlService/AgentCtlTasks.h"
#include "qvagentd/ControlService/tests/AgentCtlTestSupport.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/MemoryConfigurationStore.h"

namespace {

// Tests the task handlers in two layers. The first calls the reply functions with seams that stand
// in for the task list, the dispatcher and the job history, so list contents, failures and job ids
// can be set per test. The second sends calls through a control object to a real daemon core whose
// dispatcher is replaced by a recorder, which shows that a peer's request arrives there as a job.
// Both layers check the reply text as well as what was dispatched, since a refused request must
// leave no job behind.
constexpr const char* kTasksUpdater = "B443F8A1-8AF5-4F43-8537-467648FECC4C";
constexpr const char* kTasksCheckIn = "9D77C15B-2685-4223-8C50-17E989367EB0";

// The values are name, task data id, operation and engine. The last two entries share operation
// and engine and differ only in name and task data id, so the id is what shows that the right
// index was taken.
std::vector<ak::policy::TaskParameter> TasksRegisteredList() {
    return {{"Uninstall", "tasks/F6FE3FEC-61D1-48A3-BA0E-C2B7039FD4A9.txt", "AB88C5A0-D945-4374-BB4E-B06921E70315",
             kTasksUpdater, true},
            {"Checkin", "tasks/3AE8D7B3-AFBD-4124-8CBE-E8B90C8B3064.txt", kTasksCheckIn, kTasksUpdater, true},
            {"Checkin and Update all", "tasks/3B71457B-43E3-41F9-ABED-C7D44435DC0E.txt", kTasksCheckIn, kTasksUpdater,
             true}};
}

// Seams that record what was dispatched and answer a fixed job id (none: dispatch stopped).
class TasksSeamsTest : public ::testing::Test {
protected:
    // One of taskDataId and taskData is set, depending on which seam was called. The caller type
    // starts at -1, a value that no test passes, so a field left unwritten shows up.
    struct Dispatched {
        ns::UUID engine;
        ns::UUID operation;
        std::optional<std::string> taskDataId;
        std::optional<ns::Data> taskData;
        bool localOnly = false;
        int32_t callerType = -1;
    };

    // The functions capture the fixture and read its members when they run, so a test can change
    // the list, the failures or the job id between calls. They must not outlive the fixture.
    agentctl::TaskSeams Seams() {
        agentctl::TaskSeams seams;
        seams.availableTasks = [this] {
            if (listFailure_) listFailure_();
            return list_;
        };
        seams.dispatchTaskDataId = [this](const ns::UUID& e, const ns::UUID& o, const std::string& id, bool local,
                                          int32_t caller) {
            // The attempt is recorded before the failure is thrown, so a dispatch that throws is
            // still counted.
            dispatched_.push_back({e, o, id, std::nullopt, local, caller});
            if (dispatchFailure_) dispatchFailure_();
            return jobId_;
        };
        seams.dispatchTaskData = [this](const ns::UUID& e, const ns::UUID& o, const ns::Data& data, bool local,
                                        int32_t caller) {
            dispatched_.push_back({e, o, std::nullopt, data, local, caller});
            if (dispatchFailure_) dispatchFailure_();
            return jobId_;
        };
        // Only known_ has a record; any other id gets an empty history, not an error.
        seams.jobHistory = [this](const ns::UUID& id) {
            return id == known_ ? std::vector<ns::Dictionary>{{{"taskID", ns::Value(id)}}}
                                : std::vector<ns::Dictionary>{};
        };
        seams.formatHistory = [](const std::vector<ns::Dictionary>& records) {
            return "table of " + std::to_string(records.size());
        };
        return seams;
    }

    static std::string Text(const ns::Dictionary& reply) { return bxtest::agentCtlDescription(reply).value_or("?"); }

    std::vector<ak::policy::TaskParameter> list_ = TasksRegisteredList();
    std::function<void()> listFailure_;
    std::function<void()> dispatchFailure_;
    // Written in lower case, while the replies are expected to show the id in upper case.
    std::optional<ns::UUID> jobId_ = ns::UUID::fromString("0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9");
    ns::UUID known_ = ns::UUID::random();
    std::vector<Dispatched> dispatched_;
};

TEST(XPCAgentCtlTasks, IndexTextsAreReadAsTheScannerReadsThem) {
    struct Case {
        const char* text;
        std::optional<size_t> index;
    };
    // With three tasks the valid indexes are 0 to 2, so "3" is the first one out of range. White
    // space around the number and a leading sign are accepted, which makes "-0" a valid 0, but
    // trailing text is not. The last text is larger than a 64-bit number can hold and must give no
    // index instead of a clamped or wrapped one.
    const Case cases[] = {{"0", 0},
                          {" 2", 2},
                          {"2\n", 2},
                          {"+1", 1},
                          {"-0", 0},
                          {"1x", std::nullopt},
                          {"-1", std::nullopt},
                          {"", std::nullopt},
                          {" ", std::nullopt},
                          {"3", std::nullopt},
                          {"x1", std::nullopt},
                          {"1 2", std::nullopt},
                          {"99999999999999999999", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(agentctl::taskIndex(c.text, 3), c.index) << "'" << c.text << "'";
}

TEST_F(TasksSeamsTest, TablesNumberTheTasksFromZero) {
    // The name column is as wide as the longest name plus one space: "Checkin and Update all" has
    // 22 characters, so "Uninstall" with its 9 is followed by 14 spaces. Every row ends with a
    // carriage return and a line feed.
    const ns::Dictionary plain = agentctl::availableTasksReply(Seams(), false);
    EXPECT_EQ(bxtest::agentCtlStatus(plain), 0);
    EXPECT_EQ(Text(plain),
              "0. Uninstall              \r\n1. Checkin                \r\n2. Checkin and Update all \r\n");
    // Here the columns are three spaces apart, so the name column grows to 25 characters, and a
    // header row comes first.
    const ns::Dictionary verbose = agentctl::availableTasksReply(Seams(), true);
    EXPECT_EQ(bxtest::agentCtlStatus(verbose), 0);
    EXPECT_EQ(Text(verbose),
              "Index   Name                     Policy Name                                      Operation Id       "
              "                    Engine Id                              \r\n"
              "0       Uninstall                tasks/F6FE3FEC-61D1-48A3-BA0E-C2B7039FD4A9.txt   "
              "AB88C5A0-D945-4374-BB4E-B06921E70315   B443F8A1-8AF5-4F43-8537-467648FECC4C   \r\n"
              "1       Checkin                  tasks/3AE8D7B3-AFBD-4124-8CBE-E8B90C8B3064.txt   "
              "9D77C15B-2685-4223-8C50-17E989367EB0   B443F8A1-8AF5-4F43-8537-467648FECC4C   \r\n"
              "2       Checkin and Update all   tasks/3B71457B-43E3-41F9-ABED-C7D44435DC0E.txt   "
              "9D77C15B-2685-4223-8C50-17E989367EB0   B443F8A1-8AF5-4F43-8537-467648FECC4C   \r\n");
}

TEST_F(TasksSeamsTest, TaskListFailuresAnswerTheirTexts) {
    struct Case {
        const char* name;
        std::function<void()> failure;
        const char* tasksText;
        const char* dispatchText;
    };
    // Only the platform exception's own message reaches the caller; other exceptions get a fixed
    // text. The thrown int does not derive from std::exception, so it needs a catch-all handler.
    // Listing and dispatching word the same failure differently.
    const Case cases[] = {
        {"the policy part's invalid operation",
         [] {
             throw pk::CInvalidOperationException("No serialization information available", "f", __FILE__, __LINE__);
         },
         "Unable to get available tasks because: No serialization information available",
         "Unable to dispatch the task because: No serialization information available"},
        {"another standard exception", [] { throw std::runtime_error("disk"); }, "Unknown error gathering data.",
         "Unknown error occurred collecting data"},
        {"anything else", [] { throw 7; }, "Unknown error gathering data.", "Unknown error occurred collecting data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        listFailure_ = c.failure;
        const ns::Dictionary tasks = agentctl::availableTasksReply(Seams(), true);
        EXPECT_EQ(bxtest::agentCtlStatus(tasks), 1);
        EXPECT_EQ(Text(tasks), c.tasksText);
        // Index "0" would be valid if the list could be read, so the reply must come from the
        // list's failure and not from the index.
        const ns::Dictionary dispatch = agentctl::dispatchIndexReply(Seams(), "0", false, 1);
        EXPECT_EQ(bxtest::agentCtlStatus(dispatch), 1);
        EXPECT_EQ(Text(dispatch), c.dispatchText);
    }
    EXPECT_TRUE(dispatched_.empty());
}

TEST_F(TasksSeamsTest, DispatchByIndexStartsThatTaskForTheCaller) {
    // The refusal repeats the text exactly as it was given, even when it is empty, and nothing is
    // dispatched.
    for (const char* refused : {"1x", "-1", "", "3"}) {
        const ns::Dictionary reply = agentctl::dispatchIndexReply(Seams(), refused, false, 1);
        EXPECT_EQ(bxtest::agentCtlStatus(reply), 1);
        EXPECT_EQ(Text(reply),
                  "Unable to dispatch the job because the available job list does not contain the index '" +
                      std::string(refused) + "'.");
    }
    EXPECT_TRUE(dispatched_.empty());

    // The leading space is skipped and index 2 picks the third entry. Local-only true and caller
    // type 0 differ from the recorder's initial values, so the checks below prove that both were
    // passed on.
    const ns::Dictionary reply = agentctl::dispatchIndexReply(Seams(), " 2", true, 0);
    EXPECT_EQ(bxtest::agentCtlStatus(reply), 0);
    EXPECT_EQ(Text(reply), "Dispatched job:0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
    ASSERT_EQ(dispatched_.size(), 1u);
    EXPECT_EQ(dispatched_[0].taskDataId, std::optional<std::string>("tasks/3B71457B-43E3-41F9-ABED-C7D44435DC0E.txt"));
    EXPECT_EQ(dispatched_[0].engine, *ns::UUID::fromString(kTasksUpdater));
    EXPECT_EQ(dispatched_[0].operation, *ns::UUID::fromString(kTasksCheckIn));
    EXPECT_TRUE(dispatched_[0].localOnly);
    EXPECT_EQ(dispatched_[0].callerType, 0);

    // Without a job id the dispatch counts as stopped: the reply is status 1 although nothing was
    // thrown.
    jobId_.reset();
    const ns::Dictionary stopped = agentctl::dispatchIndexReply(Seams(), "0", false, 2);
    EXPECT_EQ(bxtest::agentCtlStatus(stopped), 1);
    EXPECT_EQ(Text(stopped), "Unable to start job");
}

TEST_F(TasksSeamsTest, DispatchByIdentifiersTellsIdentifiersFromInlineData) {
    const std::string engine = "11111111-2222-4333-8444-555555555555";
    const std::string operation = "AAAAAAAA-2222-4333-8444-555555555555";
    // Each pair has one bad identifier, first the engine and then the operation, so both are shown
    // to be checked before anything is dispatched.
    for (const auto& [e, o] : {std::pair{std::string("not-a-uuid"), operation}, std::pair{engine, std::string("")}}) {
        const ns::Dictionary reply = agentctl::dispatchTaskReply(Seams(), e, o, "tasks/x", false, 1);
        EXPECT_EQ(bxtest::agentCtlStatus(reply), 1);
        EXPECT_EQ(Text(reply), "Unable to start job: invalid engine or operation ID");
    }
    EXPECT_TRUE(dispatched_.empty());

    struct Case {
        std::string taskData;
        bool identifier;
    };
    // A full task path goes out as an identifier. The bare word "tasks", a JSON text and an empty
    // text go out as inline bytes, and the empty one is still dispatched, with empty data.
    for (const Case& c : {Case{"tasks/3AE8D7B3-AFBD-4124-8CBE-E8B90C8B3064.txt", true}, Case{"tasks", false},
                          Case{"{ \"sendResultsDirect\" : true }", false}, Case{"", false}}) {
        SCOPED_TRACE(c.taskData);
        dispatched_.clear();
        const ns::Dictionary reply = agentctl::dispatchTaskReply(Seams(), engine, operation, c.taskData, true, 2);
        EXPECT_EQ(Text(reply), "Dispatched job:0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
        ASSERT_EQ(dispatched_.size(), 1u);
        EXPECT_EQ(dispatched_[0].taskDataId.has_value(), c.identifier);
        if (!c.identifier) {
            EXPECT_EQ(dispatched_[0].taskData, ns::Data(c.taskData.begin(), c.taskData.end()));
        }
        EXPECT_EQ(dispatched_[0].callerType, 2);
    }

    // This form ends its text with a full stop and the form by index does not; callers see two
    // different strings.
    jobId_.reset();
    EXPECT_EQ(Text(agentctl::dispatchTaskReply(Seams(), engine, operation, "tasks/x", false, 1)),
              "Unable to start job.");
    // The failure is thrown before the seam returns its job id, so the id cleared above plays no
    // part in this reply.
    dispatchFailure_ = [] { throw pk::CInvalidOperationException("bridge gone", "f", __FILE__, __LINE__); };
    const ns::Dictionary failed = agentctl::dispatchTaskReply(Seams(), engine, operation, "tasks/x", false, 1);
    EXPECT_EQ(bxtest::agentCtlStatus(failed), 1);
    EXPECT_EQ(Text(failed), "Unable to dispatch the task because: bridge gone");
}

// An empty history is reported as status 1; the formatter's text is used only when there are
// records.
TEST_F(TasksSeamsTest, JobStatusNeedsTheJobsRecords) {
    const ns::Dictionary unknown = agentctl::jobStatusReply(Seams(), ns::UUID::random());
    EXPECT_EQ(bxtest::agentCtlStatus(unknown), 1);
    EXPECT_EQ(Text(unknown), "No information for matching job Id");
    const ns::Dictionary known = agentctl::jobStatusReply(Seams(), known_);
    EXPECT_EQ(bxtest::agentCtlStatus(known), 0);
    EXPECT_EQ(Text(known), "table of 1");
}

// The handlers against a daemon object whose dispatcher records the jobs.
class TasksDaemonTest : public ::testing::Test {
protected:
    // The agent environment is the one of this test's (empty) store: no agent id.
    void SetUp() override {
        // The default environment is shared by the whole process, so it is set from this test's
        // store before the daemon is built on the same store.
        ak::CAgentEnvironment::ResetDefault(ak::CAgentEnvironment::Read(store_.Low()));
        auto services = doubles_.services();
        services.stores = store_.Stores();
        daemon_ = std::make_unique<qvagentd::qvagentd>(recorder_.Bind(services));
    }

    // Each call gets a new control object with the given peer, while the daemon stays the same, so
    // whatever lasts from one call to the next is held by the daemon.
    ns::Dictionary Call(bxtest::AgentCtlPeer peer,
                        const std::function<void(XPCAgentCtl&, AgentCtlProtocol::DictionaryReply)>& call) {
        const auto ctl = bxtest::makeAgentCtl(peer, daemon_.get());
        return bxtest::callAgentCtlDictionary([&](AgentCtlProtocol::DictionaryReply r) { call(*ctl, r); });
    }

    // The daemon is declared last and so destroyed first, while the store, recorder and doubles it
    // was built with still exist.
    bxtest::MemoryConfigurationStore store_;
    bxtest::DispatchRecorder recorder_;
    bxtest::CoreServiceDoubles doubles_;
    std::unique_ptr<qvagentd::qvagentd> daemon_;
};

TEST_F(TasksDaemonTest, AnUnregisteredAgentOffersOnlyUninstallAndStartsIt) {
    // Listing is open to a peer that is not an administrator. The only name has 9 characters, so
    // the column rule leaves a single space after it.
    const ns::Dictionary tasks =
        Call(bxtest::AgentCtlPeer::OtherUser, [](XPCAgentCtl& c, auto r) { c.availableTasks(false, r); });
    EXPECT_EQ(bxtest::agentCtlStatus(tasks), 0);
    EXPECT_EQ(bxtest::agentCtlDescription(tasks), std::string("0. Uninstall \r\n"));

    // With one task in the list, index 1 is already out of range.
    const ns::Dictionary outOfList =
        Call(bxtest::AgentCtlPeer::Administrator, [](XPCAgentCtl& c, auto r) { c.dispatch("1", false, r); });
    EXPECT_EQ(bxtest::agentCtlStatus(outOfList), 1);

    const ns::Dictionary started =
        Call(bxtest::AgentCtlPeer::Administrator, [](XPCAgentCtl& c, auto r) { c.dispatch("0", true, r); });
    ASSERT_EQ(bxtest::agentCtlStatus(started), 0) << bxtest::agentCtlDescription(started).value_or("");
    const std::string text = bxtest::agentCtlDescription(started).value_or("");
    ASSERT_EQ(text.rfind("Dispatched job:", 0), 0u);
    // The prefix "Dispatched job:" is 15 characters long, so the job id starts at position 15.
    const auto jobId = ns::UUID::fromString(text.substr(15));
    ASSERT_TRUE(jobId);
    // Writing the parsed id out again must give the same text, which shows that the reply uses the
    // standard spelling.
    EXPECT_EQ(jobId->UUIDString(), text.substr(15));
    // The reply alone does not show that the recorder has received the job, so the test waits for
    // it before reading the list.
    ASSERT_TRUE(recorder_.WaitForJobs(1));
    const auto jobs = recorder_.Jobs();
    ASSERT_EQ(jobs.back().tasks.size(), 1u);
    // The reply carries a native UUID and the recorder holds the platform kit's GUID, so the id is
    // converted before the two are compared.
    EXPECT_EQ(jobs.back().jobId, convertNativeToX(*jobId));
    EXPECT_EQ(jobs.back().tasks[0].engineId, pk::CGuid(kTasksUpdater));
    EXPECT_EQ(jobs.back().tasks[0].operationId, pk::CGuid("AB88C5A0-D945-4374-BB4E-B06921E70315"));
    EXPECT_TRUE(jobs.back().tasks[0].localOnly);
}

TEST_F(TasksDaemonTest, StoppedDispatchAnswersBothForms) {
    // Switched off on the daemon itself, so it stops both dispatch forms, whichever peer calls.
    daemon_->setTaskDispatchAllowed(false);
    EXPECT_EQ(bxtest::agentCtlDescription(
                  Call(bxtest::AgentCtlPeer::Administrator, [](XPCAgentCtl& c, auto r) { c.dispatch("0", false, r); })),
              std::string("Unable to start job"));
    // The form by identifiers does not look up the task list, so engine and operation are given
    // directly; its text differs from the one above by the full stop.
    EXPECT_EQ(bxtest::agentCtlDescription(
                  Call(bxtest::AgentCtlPeer::MqttService,
                       [](XPCAgentCtl& c, auto r) { c.dispatch(kTasksUpdater, kTasksCheckIn, "tasks", false, r); })),
              std::string("Unable to start job."));
    EXPECT_TRUE(recorder_.Jobs().empty());
}

// The task is named by its identifiers, so it is dispatched although an unregistered agent's own
// list offers only the uninstall task. The status query uses a fresh random id, which therefore
// matches no job.
TEST_F(TasksDaemonTest, IdentifiedTasksAreDispatchedAndUnknownJobsHaveNoStatus) {
    const ns::Dictionary started = Call(bxtest::AgentCtlPeer::MqttService, [](XPCAgentCtl& c, auto r) {
        c.dispatch(kTasksUpdater, kTasksCheckIn, "tasks/3AE8D7B3-AFBD-4124-8CBE-E8B90C8B3064.txt", false, r);
    });
    ASSERT_EQ(bxtest::agentCtlStatus(started), 0) << bxtest::agentCtlDescription(started).value_or("");
    ASSERT_TRUE(recorder_.WaitForJobs(1));
    EXPECT_EQ(recorder_.Jobs().back().tasks.at(0).engineId, pk::CGuid(kTasksUpdater));
    EXPECT_EQ(bxtest::agentCtlDescription(Call(bxtest::AgentCtlPeer::OtherUser,
                                               [](XPCAgentCtl& c, auto r) { c.getJobStatus(ns::UUID::random(), r); })),
              std::string("No information for matching job Id"));
}

}  // namespace
