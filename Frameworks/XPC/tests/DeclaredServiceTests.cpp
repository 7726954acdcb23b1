// A privileged client's connection to a name a running job declares waits for the job's listener.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/MachServiceDeclarations.h"
#include "Frameworks/XPC/tests/TestProtocol.h"
#include "Frameworks/XPC/tests/TestSupport.h"

using namespace std::chrono_literals;

namespace {

struct DeclaredOutcome {
    std::optional<std::string> reply;
    ns::ErrorPtr error;
};

// Gives each test a temporary domain and a long publication wait. The tests then tell a release by
// some event from a wait that ran out, because their own limits of 30 s lie below the 60 s bound.
class DeclaredServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here passes over the test's body, but TearDown still runs.
        if (::geteuid() != 0) GTEST_SKIP() << "only root declares services of the system domain";
        registerTestThing();
        // publicationWait() hands out a reference to a shared setting, so the old value is kept to
        // be put back for later tests.
        savedWait_ = ns::xpc::publicationWait();
        ns::xpc::publicationWait() = 60s;
    }
    void TearDown() override {
        // Without root, SetUp stopped before saving anything, and savedWait_ would still be its
        // initial 0.
        if (::geteuid() == 0) ns::xpc::publicationWait() = savedWait_;
    }

    std::string systemFolder() const { return domain_.root() + "/system"; }
    std::string markOf(const std::string& name) const { return systemFolder() + "/.declared/" + name; }

    // One echo through a fresh privileged connection, on a thread of its own.
    static std::future<DeclaredOutcome> echoLater(const std::string& name) {
        // The name is copied into the task, which may still run after the caller's string is gone.
        // A future from std::async waits for its task when destroyed, so a test that fails early
        // still does not return before the client has ended.
        return std::async(std::launch::async, [name] {
            auto c = ns::NSXPCConnection::connectionWithMachServiceName(name, ns::NSXPCConnectionPrivileged);
            c->setRemoteObjectInterface(TestProtocolInterface());
            c->resume();
            DeclaredOutcome outcome;
            // The handlers may refer to the local outcome because the proxy is synchronous: one of
            // them has run by the time echo returns.
            auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>(
                [&](ns::ErrorPtr e) { outcome.error = std::move(e); });
            proxy->echo("held", [&](std::string s) { outcome.reply = std::move(s); });
            c->invalidate();
            return outcome;
        });
    }

    // Publishes the name with the shared delegate, whose `offered` count the tests read. The
    // caller keeps the listener and invalidates it when done.
    std::shared_ptr<ns::NSXPCListener> publishEcho(const std::string& name) {
        auto listener = ns::NSXPCListener::listenerWithMachServiceName(name);
        listener->setDelegate(delegate_);
        ns::ErrorPtr error;
        // An EXPECT is needed here, since gtest's ASSERT macros return without a value and do not
        // compile in a function that returns one.
        EXPECT_TRUE(listener->resume(&error)) << (error ? error->description() : "");
        return listener;
    }

    static std::string describe(const DeclaredOutcome& outcome) {
        return outcome.error ? outcome.error->description() : "reply " + outcome.reply.value_or("<none>");
    }

    TemporaryDomain domain_;
    std::shared_ptr<TestDelegate> delegate_ = std::make_shared<TestDelegate>();
    std::chrono::milliseconds savedWait_{0};
};

// Follows one held client from the declaration to its reply: the mark is written, the client
// waits, a listener appears, and the echo comes back. The mark has to go once the name is
// withdrawn.
TEST_F(DeclaredServiceTest, AClientBeforeTheListenerGetsThroughOnceItPublishes) {
    const std::string name = "com.brellix.test.held";
    std::string error;
    // The test process itself plays the job, so the mark names a process that stays alive for the
    // whole wait.
    ASSERT_TRUE(ns::xpc::declareMachServices({name}, ::getpid(), error)) << error;
    struct stat mark {};
    // lstat looks at the mark itself and would not follow a symbolic link. Owner and mode matter,
    // because the next test shows that a mark with another owner or wider write access is not
    // honoured.
    ASSERT_EQ(::lstat(markOf(name).c_str(), &mark), 0);
    EXPECT_EQ(mark.st_uid, 0u);
    EXPECT_EQ(mark.st_mode & 07777, 0644u);

    // A socket left by an earlier run of the job, nobody listening on it, holds the client as well.
    const std::string path = systemFolder() + "/" + name;
    {
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        // bind creates the socket's file, and closing the descriptor does not remove it. With no
        // listen call, a connection to it is refused.
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    auto pending = echoLater(name);
    // Still held while nothing listens (a slow machine only makes this surer).
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    // The stale file is still in place, so resuming the listener has to cope with a path already
    // taken.
    auto listener = publishEcho(name);
    // 30 s is half the publication wait, so a client that slept out its whole bound would fail
    // here.
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    const auto outcome = pending.get();
    EXPECT_EQ(outcome.reply, "held") << describe(outcome);
    // However the client waited, the delegate must have been offered one connection and no more.
    EXPECT_EQ(delegate_->offered, 1);
    listener->invalidate();

    ns::xpc::withdrawMachServices({name}, ::getpid());
    EXPECT_FALSE(std::filesystem::exists(markOf(name)));
}

// Runs one client against each kind of missing or unacceptable mark. Each must end with the
// invalid-connection error well before the publication wait, which shows that the client was not
// held.
TEST_F(DeclaredServiceTest, NamesNoRunningJobOfRootDeclaresFailAtOnce) {
    const std::string name = "com.brellix.test.unheld";
    // Waiting for the child to finish gives a pid that belonged to a real process and no longer
    // names a running one.
    bxtest::Child ended(std::vector<std::string>{"/bin/true"});
    const pid_t endedPid = ended.pid();
    ended.wait();
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const std::string mark = markOf(name);
    // Replaces the whole mark and sets its mode, so that a refusal comes from the text and not
    // from permissions the umask happened to leave.
    const auto writeMark = [&](const std::string& text) {
        std::ofstream(mark, std::ios::trunc) << text;
        ::chmod(mark.c_str(), 0644);
    };
    // The first cases with a mark declare the name properly and then spoil one property, so that
    // property alone explains the refusal. The later ones write the text by hand: a dead pid, this
    // live process with a start time of 1 that is not its own, and plain words.
    const Case cases[] = {
        {"no mark", [] {}},
        {"a mark of another account",
         [&] {
             std::string error;
             ASSERT_TRUE(ns::xpc::declareMachServices({name}, ::getpid(), error)) << error;
             ASSERT_EQ(::chown(mark.c_str(), 65534, 65534), 0);
         }},
        {"a mark others may write",
         [&] {
             std::string error;
             ASSERT_TRUE(ns::xpc::declareMachServices({name}, ::getpid(), error)) << error;
             ASSERT_EQ(::chmod(mark.c_str(), 0666), 0);
         }},
        {"a mark folder others may write",
         [&] {
             std::string error;
             ASSERT_TRUE(ns::xpc::declareMachServices({name}, ::getpid(), error)) << error;
             ASSERT_EQ(::chmod((systemFolder() + "/.declared").c_str(), 0777), 0);
         }},
        {"a mark of a process that ended", [&] { writeMark(std::to_string(endedPid) + " 1\n"); }},
        {"a mark whose process started at another time (pid reused)",
         [&] { writeMark(std::to_string(::getpid()) + " 1\n"); }},
        {"a mark that is no mark", [&] { writeMark("this is not a declaration\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from an empty folder, or the owner and modes spoiled by one case would
        // reach the next. The modes are set explicitly afterwards because create_directories is
        // subject to the umask.
        std::filesystem::remove_all(systemFolder());
        std::filesystem::create_directories(systemFolder() + "/.declared");
        ::chmod(systemFolder().c_str(), 0755);
        ::chmod((systemFolder() + "/.declared").c_str(), 0755);
        c.arrange();
        const auto started = std::chrono::steady_clock::now();
        auto pending = echoLater(name);
        ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);  // far below the 60 s bound
        const auto outcome = pending.get();
        // Must be an ASSERT, because the next line reads through the error.
        ASSERT_TRUE(outcome.error) << describe(outcome);
        EXPECT_EQ(outcome.error->code(), ns::NSXPCConnectionInvalid);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    }
}

// The name is declared by a live process and nobody ever publishes it, so only the bound can end
// the wait.
TEST_F(DeclaredServiceTest, TheWaitEndsAtItsBoundWithAClearError) {
    // Has to be set before the client connects. TearDown puts the earlier value back.
    ns::xpc::publicationWait() = 300ms;
    const std::string name = "com.brellix.test.late";
    std::string error;
    ASSERT_TRUE(ns::xpc::declareMachServices({name}, ::getpid(), error)) << error;
    const auto started = std::chrono::steady_clock::now();
    auto pending = echoLater(name);
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    const auto outcome = pending.get();
    ASSERT_TRUE(outcome.error) << describe(outcome);
    // The lower limit proves that the client was really held, not turned away at once with the
    // same error code.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(outcome.error->code(), ns::NSXPCConnectionInvalid);
    // The text is checked as well, since the code is the same for the other ways a hold can fail.
    EXPECT_NE(outcome.error->description().find("did not publish it within 300 ms"), std::string::npos)
        << outcome.error->description();
}

// The job is a separate process here, so that it can be killed while clients wait for it.
TEST_F(DeclaredServiceTest, AJobThatEndsWithoutPublishingReleasesItsWaiters) {
    const std::string name = "com.brellix.test.quitter";
    bxtest::Child job(std::vector<std::string>{"/bin/sleep", "1000"});
    std::string error;
    ASSERT_TRUE(ns::xpc::declareMachServices({name}, job.pid(), error)) << error;
    auto first = echoLater(name);
    // Two clients wait on the same name, so one end of the job has to release both of them.
    auto second = echoLater(name);
    EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout);
    job.signal(SIGKILL);
    // Released by the end itself, before the supervisor (none here) takes the mark away.
    for (auto* pending : {&first, &second}) {
        ASSERT_EQ(pending->wait_for(30s), std::future_status::ready);
        const auto outcome = pending->get();
        ASSERT_TRUE(outcome.error) << describe(outcome);
        EXPECT_EQ(outcome.error->code(), ns::NSXPCConnectionInvalid);
        EXPECT_NE(outcome.error->description().find("ended without publishing it"), std::string::npos)
            << outcome.error->description();
    }
    // Comes last, so the clients must be released before the test itself collects the killed
    // child.
    job.wait();
}

// The job stays alive and never publishes during the hold, so only invalidate can release the
// blocked caller.
TEST_F(DeclaredServiceTest, InvalidatingAHeldConnectionReleasesItsCallerAtOnce) {
    // The bound (60 s) is far beyond what the release may take.
    const std::string name = "com.brellix.test.dropped";
    std::string error;
    ASSERT_TRUE(ns::xpc::declareMachServices({name}, ::getpid(), error)) << error;
    auto c = ns::NSXPCConnection::connectionWithMachServiceName(name, ns::NSXPCConnectionPrivileged);
    c->setRemoteObjectInterface(TestProtocolInterface());
    std::promise<void> invalidatedHandler;
    // A promise can be set once. A second run of the handler would throw, so this also guards
    // against a repeated call.
    c->setInvalidationHandler([&] { invalidatedHandler.set_value(); });
    c->resume();
    // The call blocks while held, so it needs a thread of its own; this one stays free to
    // invalidate the same connection.
    auto pending = std::async(std::launch::async, [c] {
        DeclaredOutcome outcome;
        auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>(
            [&](ns::ErrorPtr e) { outcome.error = std::move(e); });
        proxy->echo("held", [&](std::string s) { outcome.reply = std::move(s); });
        return outcome;
    });
    // Shows that the call is still waiting, so the invalidation below meets a held connection and
    // not one that has already failed.
    ASSERT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    const auto invalidatedAt = std::chrono::steady_clock::now();
    c->invalidate();
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - invalidatedAt, 10s);
    const auto outcome = pending.get();
    ASSERT_TRUE(outcome.error) << describe(outcome);
    EXPECT_EQ(outcome.error->code(), ns::NSXPCConnectionInvalid);
    // The text tells this release apart from a bound that ran out or a job that ended.
    EXPECT_NE(outcome.error->description().find("invalidated"), std::string::npos) << outcome.error->description();
    // The future may be taken after the handler has run, since the promise keeps its result.
    EXPECT_EQ(invalidatedHandler.get_future().wait_for(30s), std::future_status::ready);
    // A listener published later sees nothing of the dropped connection.
    auto listener = publishEcho(name);
    auto after = echoLater(name);
    ASSERT_EQ(after.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(after.get().reply, "held");
    // Counts the later client alone. A two would mean that the dropped connection had still
    // reached the listener.
    EXPECT_EQ(delegate_->offered, 1);
    listener->invalidate();
    ns::xpc::withdrawMachServices({name}, ::getpid());
}

// Sends five messages before anyone listens, two of them with replies, then publishes and checks
// that they were all kept in order on one connection.
TEST_F(DeclaredServiceTest, AsynchronousSendsDuringTheHoldReturnAtOnceAndArriveInOrder) {
    const std::string name = "com.brellix.test.queued";
    std::string error;
    ASSERT_TRUE(ns::xpc::declareMachServices({name}, ::getpid(), error)) << error;
    auto c = ns::NSXPCConnection::connectionWithMachServiceName(name, ns::NSXPCConnectionPrivileged);
    c->setRemoteObjectInterface(TestProtocolInterface());
    c->resume();
    // Set only if the error handler runs, so at the end an unset promise means that no send
    // failed.
    std::promise<std::string> failure;
    auto proxy = c->remoteObjectProxyWithErrorHandler<TestProtocol>(
        [&](ns::ErrorPtr e) { failure.set_value(e ? e->description() : "no error"); });
    std::promise<std::string> echoed;
    std::promise<ns::Value> recorded;
    // Nothing listens yet: a send that waited for the publication would never get past here.
    const auto started = std::chrono::steady_clock::now();
    proxy->record(1);
    proxy->echo("first", [&](std::string s) { echoed.set_value(std::move(s)); });
    proxy->record(2);
    proxy->record(3);
    proxy->recorded([&](ns::Value v) { recorded.set_value(std::move(v)); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    auto echoedLater = echoed.get_future();
    // No reply may arrive yet, which shows that the quick return above came from queueing and not
    // from a delivery.
    EXPECT_EQ(echoedLater.wait_for(300ms), std::future_status::timeout);

    auto listener = publishEcho(name);
    ASSERT_EQ(echoedLater.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(echoedLater.get(), "first");
    auto recordedLater = recorded.get_future();
    ASSERT_EQ(recordedLater.wait_for(30s), std::future_status::ready);
    // The sends were 1, then the echo, then 2 and 3, then the question. The list 1, 2, 3 therefore
    // shows both that nothing was lost and that the question came after the records.
    EXPECT_EQ(recordedLater.get(),
              ns::Value(ns::Array{ns::Value(int64_t(1)), ns::Value(int64_t(2)), ns::Value(int64_t(3))}));
    // Sends after the publish go straight through, on the same connection.
    auto sync = c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>([](ns::ErrorPtr) {});
    std::string again;
    sync->echo("second", [&](std::string s) { again = std::move(s); });
    EXPECT_EQ(again, "second");
    EXPECT_EQ(delegate_->offered, 1);
    // A wait of zero only asks whether the promise has been set. It is asked before the connection
    // is invalidated.
    EXPECT_EQ(failure.get_future().wait_for(0s), std::future_status::timeout);
    c->invalidate();
    listener->invalidate();
    ns::xpc::withdrawMachServices({name}, ::getpid());
}

// Covers a send that expects a reply and one that does not: when the job dies, each must reach the
// error handler.
TEST_F(DeclaredServiceTest, AHeldAsynchronousSendWhoseJobEndsGetsTheError) {
    const std::string name = "com.brellix.test.orphaned";
    bxtest::Child job(std::vector<std::string>{"/bin/sleep", "1000"});
    std::string error;
    ASSERT_TRUE(ns::xpc::declareMachServices({name}, job.pid(), error)) << error;
    auto c = ns::NSXPCConnection::connectionWithMachServiceName(name, ns::NSXPCConnectionPrivileged);
    c->setRemoteObjectInterface(TestProtocolInterface());
    std::promise<void> invalidatedHandler;
    c->setInvalidationHandler([&] { invalidatedHandler.set_value(); });
    c->resume();
    // The error handler may run on a thread other than the test's, so the list is guarded both
    // there and in the final checks.
    std::mutex mutex;
    std::vector<ns::ErrorPtr> errors;
    std::promise<void> bothFailed;
    auto proxy = c->remoteObjectProxyWithErrorHandler<TestProtocol>([&](ns::ErrorPtr e) {
        std::lock_guard lock(mutex);
        errors.push_back(std::move(e));
        // Testing for exactly two sets the promise once; a further error would be recorded without
        // setting it again.
        if (errors.size() == 2) bothFailed.set_value();
    });
    std::atomic<bool> replied{false};
    proxy->echo("never", [&](std::string) { replied = true; });
    proxy->record(7);
    auto failedLater = bothFailed.get_future();
    EXPECT_EQ(failedLater.wait_for(300ms), std::future_status::timeout);
    job.signal(SIGKILL);
    ASSERT_EQ(failedLater.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(invalidatedHandler.get_future().wait_for(30s), std::future_status::ready);
    std::lock_guard lock(mutex);
    for (const auto& e : errors) {
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), ns::NSXPCConnectionInvalid);
        EXPECT_NE(e->description().find("ended without publishing it"), std::string::npos) << e->description();
    }
    // The echo must end in its error alone, with no reply besides.
    EXPECT_FALSE(replied);
    job.wait();
}

// This process declares the name and stays alive without publishing, so the peer's sends are still
// held when it is told to end.
TEST_F(DeclaredServiceTest, AProgramEndsPromptlyWhileItsSendsAreHeld) {
    const std::string name = "com.brellix.test.abandoned";
    std::string error;
    ASSERT_TRUE(ns::xpc::declareMachServices({name}, ::getpid(), error)) << error;
    // The peer's sends wait the default bound (30 s); its end must not, nor trip the end's watchdog.
    bxtest::Launch launch;
    launch.argv = {testPeerPath(), "held-end", name};
    launch.captureErrors = true;
    Child peer(launch);
    // Waiting for this line makes sure that the sends were made before the end is asked for.
    // Closing the peer's input is the signal to end.
    ASSERT_EQ(peer.readLine(), "sent");
    const auto endAsked = std::chrono::steady_clock::now();
    peer.closeInput();
    ASSERT_TRUE(peer.waitFor(60s));
    // Half the watchdog's time leaves a clear gap between an orderly end and one the watchdog had
    // to force.
    EXPECT_LT(std::chrono::steady_clock::now() - endAsked, lifetime::Program::kEndWatchdog / 2);
    EXPECT_EQ(peer.wait(), 0);
    // Reads the error output captured above, where the watchdog's complaint would show.
    EXPECT_EQ(peer.errors().find("did not finish"), std::string::npos) << peer.errors();
    ns::xpc::withdrawMachServices({name}, ::getpid());
}

// Needs neither root nor the fixture, because both parsers work on text alone.
TEST(DeclarationText, MarksAndStatLinesParseOnlyWhenWellFormed) {
    struct Case {
        const char* text;
        bool parses;
        pid_t pid;
        std::uint64_t startTime;
    };
    // A mark is a positive pid, one blank, a start time and a newline, with nothing more.
    // 4294967296 is 2^32, which would wrap to 0 in 32 bits, and 18446744073709551616 is 2^64, one
    // more than a 64-bit start time can hold.
    const Case marks[] = {
        {"42 1234\n", true, 42, 1234},
        {"42 1234", false, 0, 0},
        {"0 1\n", false, 0, 0},
        {"-1 1\n", false, 0, 0},
        {"4294967296 1\n", false, 0, 0},
        {"42  1\n", false, 0, 0},
        {"42 18446744073709551616\n", false, 0, 0},
        {"42 1x\n", false, 0, 0},
        {"\n", false, 0, 0},
    };
    for (const auto& m : marks) {
        pid_t pid = 0;
        std::uint64_t startTime = 0;
        EXPECT_EQ(ns::xpc::parseServiceDeclaration(m.text, pid, startTime), m.parses) << m.text;
        // The outputs are compared only after a success; nothing is asked of them when parsing
        // fails.
        if (m.parses) {
            EXPECT_EQ(pid, m.pid);
            EXPECT_EQ(startTime, m.startTime);
        }
    }
    // Stands for what follows the command name in a Linux stat line. The start time is field 22 of
    // the line, which makes it the twentieth item here, after the pid and the name.
    const std::string fields = " S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10\n";
    std::uint64_t startTime = 0;
    // A command name with blanks and parentheses of its own.
    ASSERT_TRUE(ns::xpc::parseProcessStartTime("7 (a) b) c)" + fields, startTime));
    // Fields have to be counted from the last closing parenthesis. Counting from the first would
    // take "b)" and "c)" as fields and give 1 in place of 987654.
    EXPECT_EQ(startTime, 987654u);
    // Too few fields, and below it no parenthesis to count from, must both be refused.
    EXPECT_FALSE(ns::xpc::parseProcessStartTime("7 (short) S 1 2 3\n", startTime));
    EXPECT_FALSE(ns::xpc::parseProcessStartTime("no parenthesis" + fields, startTime));
}

}  // namespace
