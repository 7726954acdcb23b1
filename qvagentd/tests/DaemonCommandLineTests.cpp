// The daemon object's own jobs in this process: the uninstall flag that overrides every command line, and
// the daemon's record in the operation history.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Mac/Common/Utility/LogManager.h"
#include "qvagentd/Daemon.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/MemoryConfigurationStore.h"

namespace {

// Answers that the flag is set from the first query on. The setter and the watcher calls do
// nothing, so a daemon given this double can learn of the flag only by asking.
class SetUninstallFlagDouble final : public ak::update::IUninstallFlag {
public:
    bool isUninstallFlagSet() override { return true; }
    void uninstallFlagSet() override {}
    void uninstallFlagWatcherStart() override {}
    void uninstallFlagWatcherStop() override {}
};

class DaemonCommandLine : public ::testing::Test {
protected:
    // Starts from the doubles' services and swaps in the fixture's memory store, so the settings a
    // daemon works on end with the test.
    qvagentd::CoreServices Services() {
        auto services = doubles_.services();
        services.stores = store_.Stores();
        return services;
    }

    bxtest::MemoryConfigurationStore store_;
    bxtest::CoreServiceDoubles doubles_;
};

const std::string kNilTaskGuid = "00000000-0000-0000-0000-000000000000";

// The daemon's own records: engine id all zero.
std::vector<OperationHistory::Record> daemonRecords(qvagentd::qvagentd& daemon) {
    // A record lacking the engineID key is left out by the lookup, where at() would throw.
    return daemon.dispatcher().operationHistory().getHistoriesMatching([](const OperationHistory::Record& record) {
        const auto engine = record.find("engineID");
        return engine != record.end() && engine->second == ns::Value(kNilTaskGuid);
    });
}

}  // namespace

// Whatever the command line, a set flag runs the uninstallation, prints nothing, answers 0 and leaves no
// core object behind.
TEST_F(DaemonCommandLine, TheUninstallFlagOverridesEveryCommandLine) {
    const std::vector<std::vector<std::string>> lines{
        {"qvagentd", "--help"}, {"qvagentd", "agent"}, {"qvagentd", "bogus"}, {"qvagentd"}};
    // The doubles are shared by the four lines, so their uninstall count adds up: 1 after the
    // first line, 4 after the last.
    int expectedUninstalls = 0;
    for (const auto& line : lines) {
        auto services = doubles_.services();
        services.stores = store_.Stores();
        services.makeUninstallFlag = qvagentd::given(std::make_shared<SetUninstallFlagDouble>());
        services.makeUninstall = qvagentd::given(doubles_.uninstall());
        qvagentd::Daemon daemon(qvagentd::DaemonOptions{.services = services});
        // Capture begins after the daemon is built, so just the output of run() is compared. Both
        // captures must be fetched before the next round, as gtest allows one capturer per stream.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = daemon.run(line);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << line.back();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << line.back();
        EXPECT_EQ(status, 0) << line.back();
        EXPECT_EQ(doubles_.counts().uninstalls, ++expectedUninstalls) << line.back();
        EXPECT_THROW(daemon.core().getSchedules(0), pk::CInvalidOperationException) << line.back();
    }
}

// Start adds a running record of the daemon, stop ends that same record; after re-registration's reset a
// stop changes nothing.
TEST_F(DaemonCommandLine, TheDaemonsRecordRunsFromStartToStop) {
    qvagentd::qvagentd daemon(Services());
    // Empties the history so that the records counted below come from this test's calls. The stop
    // that follows finds no running record and must not create one.
    daemon.dispatcher().operationHistory().reset();
    daemon.recordSystemStop();
    EXPECT_TRUE(daemonRecords(daemon).empty());

    daemon.recordSystemStart();
    auto records = daemonRecords(daemon);
    ASSERT_EQ(records.size(), 1u);
    // A copy, because records is assigned anew after the stop and a reference into it would
    // dangle.
    const OperationHistory::Record started = records.front();
    EXPECT_EQ(started.size(), 10u);
    EXPECT_EQ(started.at("status"), ns::Value("Running"));
    EXPECT_EQ(started.at("groupID"), ns::Value(kNilTaskGuid));
    EXPECT_EQ(started.at("operationID"), ns::Value(kNilTaskGuid));
    // A running record has no end yet and carries the far future until the stop writes a real
    // time.
    EXPECT_EQ(started.at("endTime"), ns::Value(ns::Date::distantFuture()));
    const std::string engine = *started.at("engine").string();
    EXPECT_EQ(started.at("taskDescription"), ns::Value(engine + ": started"));

    daemon.recordSystemStop();
    records = daemonRecords(daemon);
    ASSERT_EQ(records.size(), 1u);
    // The same taskID shows that the stop updated the existing record instead of adding another.
    EXPECT_EQ(records.front().at("taskID"), started.at("taskID"));
    EXPECT_EQ(records.front().at("status"), ns::Value("Succeeded"));
    EXPECT_LE(*records.front().at("endTime").date(), ns::Date::now());

    daemon.prepareForReRegistration();
    daemon.recordSystemStop();
    EXPECT_TRUE(daemonRecords(daemon).empty());
}
