// The updater tool against a double of the daemon's updater service.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/IPC/AgentXPCConnection.h"
#include "Mac/Common/IPC/UpdaterProtocol.h"
#include "qvagentupdater/QVAgentUpdater.h"
#include "tests/support/Child.h"

namespace {

// Stands in for the daemon: it accepts connections on an anonymous listener, records each protocol
// call as text and replies with `answer`. The mutex guards the recorded lists because calls can
// arrive on a connection's thread while the test reads them from its own.
class UpdaterDouble : public UpdaterProtocol,
                      public ns::NSXPCListenerDelegate,
                      public std::enable_shared_from_this<UpdaterDouble> {
public:
    // Sent as the reply to every call. A test replaces it between runs, when no call is being
    // answered.
    ns::Value answer = ns::Value(ns::Dictionary{{"status", ns::Value(0)}, {"description", ns::Value("done")}});

    // Has to run after make_shared has finished, since shared_from_this needs an owning
    // shared_ptr; that is why SetUp calls it and no constructor does. connections() copies the
    // endpoint stored here, so this comes first.
    void serve() {
        listener_ = ns::NSXPCListener::anonymousListener();
        listener_->setDelegate(shared_from_this());
        listener_->resume();
        endpoint_ = listener_->endpoint();
    }
    // The tool's connections to this double, each name recorded.
    AgentXPCConnection::ConnectionFactory connections() {
        // The endpoint is held by value but the double by plain `this`, so the factory must not
        // outlive the double. The fixture's member keeps it alive for the whole test.
        return [this, endpoint = endpoint_](const std::string& name) {
            std::lock_guard lock(mutex_);
            names_.push_back(name);
            return ns::NSXPCConnection::connectionWithListenerEndpoint(endpoint);
        };
    }
    // After this the endpoint leads nowhere, which is how a test plays a daemon that has gone.
    // TearDown calls it again on the same listener.
    void stop() { listener_->invalidate(); }
    ~UpdaterDouble() override {
        if (listener_) listener_->invalidate();
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }

    // The interface and object are set before resume, because messages may be delivered as soon as
    // the connection runs.
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(UpdaterProtocolInterface());
        connection->setExportedObject<UpdaterProtocol>(shared_from_this());
        connection->resume();
        return true;
    }
    void checkin(Reply reply) override { answerWith("checkin()", reply); }
    void checkinAndUpdateAll(Reply reply) override { answerWith("checkinAndUpdateAll()", reply); }
    void updateDataForPackage(const std::string& package, Reply reply) override {
        answerWith("updateDataForPackage(" + package + ")", reply);
    }
    void updateBinaries(Reply reply) override { answerWith("updateBinaries()", reply); }
    void uninstall(Reply reply) override { answerWith("uninstall()", reply); }
    void cleanDownloadCache(Reply reply) override { answerWith("cleanDownloadCache()", reply); }

private:
    // Records the call before replying: the tool returns once it has the reply, and the test then
    // counts the calls at once. The inner block releases the mutex so that the reply runs without
    // it.
    void answerWith(const std::string& call, Reply& reply) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
        }
        reply(answer);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> names_;
    std::shared_ptr<ns::NSXPCListener> listener_;
    std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint_;
};

struct UpdaterRun {
    std::string out;
    std::string err;
    int status;
};

class QVAgentUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override { daemon_->serve(); }
    void TearDown() override { daemon_->stop(); }
    // Puts a program path in front, as a shell would, so an empty list still reaches the tool as
    // one argument. Each run gets a new tool and new streams, while the double and its recorded
    // calls last for the whole test.
    UpdaterRun run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "/usr/local/bin/qvagentupdater");
        std::ostringstream out;
        std::ostringstream err;
        QVAgentUpdater updater(out, err, daemon_->connections());
        const int status = updater.run(arguments);
        return {out.str(), err.str(), status};
    }
    std::shared_ptr<UpdaterDouble> daemon_ = std::make_shared<UpdaterDouble>();
};

// Leaves out -uninstall, although CommandsMakeTheirCall expects that command to work.
const std::string kUpdaterUsage =
    "Usage:\n -checkin\n -updateBinaries\n -updateData [-pkg|--package] <all|PACKAGE_NAME>\n -checkinAndUpdateAll\n "
    "-cleanupDownloadCache\n";

}  // namespace

// Fixes how arguments are read: commands match in any letter case, but -pkg and --package only as
// written, so "--PACKAGE" is itself taken as the package name. Arguments beyond those needed are
// ignored.
TEST_F(QVAgentUpdaterTest, CommandsMakeTheirCall) {
    const struct {
        std::vector<std::string> arguments;
        std::string call;
    } cases[] = {
        {{"-checkin"}, "checkin()"},
        {{"-CheckIn"}, "checkin()"},
        {{"-updateBinaries"}, "updateBinaries()"},
        {{"-updatedata", "all"}, "updateDataForPackage(all)"},
        {{"-updatedata", "--package", "all"}, "updateDataForPackage(all)"},
        {{"-UPDATEDATA", "-pkg", "P1", "extra"}, "updateDataForPackage(P1)"},
        {{"-updatedata", "--PACKAGE", "all"}, "updateDataForPackage(--PACKAGE)"},
        {{"-checkinAndUpdateAll"}, "checkinAndUpdateAll()"},
        {{"-uninstall"}, "uninstall()"},
        {{"-cleanupDownloadCache", "ignored"}, "cleanDownloadCache()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // Calls pile up over the loop, so each case checks for exactly one more than before.
        // ASSERT stops the test before back() could read an empty list.
        const auto before = daemon_->calls().size();
        const UpdaterRun r = run(c.arguments);
        EXPECT_EQ(r.out, "Status=0\ndone\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(daemon_->calls().size(), before + 1);
        EXPECT_EQ(daemon_->calls().back(), c.call);
    }
    EXPECT_EQ(daemon_->names().front(),
              "com.brellix.agentframework.debug.qvagentd.6B37D7E5-4504-47B1-9DBD-50185CC6FDBE");
}

// On a usage error the usage text goes to standard output and the reason to standard error, and
// the status is 1. A bad command is echoed in the case it was typed.
TEST_F(QVAgentUpdaterTest, UsageErrorsCallNothing) {
    const struct {
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
    } cases[] = {
        {{}, kUpdaterUsage, "Error: missing parameter(s).\n"},
        {{"-updatedata"}, kUpdaterUsage, "Update data missing package identifier.\n"},
        {{"-updatedata", "-pkg"}, kUpdaterUsage, "Update data missing package identifier.\n"},
        {{"-updatedata", "--package"}, kUpdaterUsage, "Update data missing package identifier.\n"},
        {{"-Foo"}, "Bad command: -Foo\n\n" + kUpdaterUsage, "Error: invalid parameter(s).\n"},
    };
    for (const auto& c : cases) {
        const UpdaterRun r = run(c.arguments);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_TRUE(daemon_->calls().empty());
}

TEST_F(QVAgentUpdaterTest, AnswerStatusIsTheExitStatus) {
    daemon_->answer = ns::Value(ns::Dictionary{
        {"status", ns::Value(1)},
        {"description", ns::Value("Cache cleaning failed: calling application does not have admin privileges")}});
    UpdaterRun r = run({"-cleanupdownloadcache"});
    EXPECT_EQ(r.out, "Status=1\nCache cleaning failed: calling application does not have admin privileges\n");
    EXPECT_EQ(r.status, 1);

    // An empty answer has neither status nor description, so the tool falls back to status 1 and
    // its own text. That text ends in a newline, and the one showResult adds makes the blank line.
    daemon_->answer = {};
    r = run({"-checkin"});
    EXPECT_EQ(r.out, "Status=1\nAn unknown error occurred.\n\n");
    EXPECT_EQ(r.status, 1);

    // With the listener gone the connection's own error is printed; 4099 is Cocoa's code for an
    // invalid XPC connection. Only the start of the output is compared, as the rest of an error's
    // description can vary.
    daemon_->stop();
    r = run({"-checkin"});
    EXPECT_EQ(r.out.rfind("Status=1\nError Domain=NSCocoaErrorDomain Code=4099", 0), 0u) << r.out;
    EXPECT_EQ(r.status, 1);
}

// Runs the built program, and so main as well: the exit status has to pass through it and no log
// line may mix with the output. A bad command suits this because it ends before any daemon is
// needed.
TEST(QVAgentUpdaterProgram, ShellSeesTheStatusAndTheToolsOwnText) {
    auto launch = bxtest::Launch::program(QVAGENTUPDATER_PROGRAM, {"-foo"});
    launch.captureErrors = true;
    const auto result = bxtest::run(launch);
    EXPECT_EQ(result.out, "Bad command: -foo\n\n" + kUpdaterUsage);
    EXPECT_EQ(result.err, "Error: invalid parameter(s).\n");
    EXPECT_EQ(result.status, 1);
}
