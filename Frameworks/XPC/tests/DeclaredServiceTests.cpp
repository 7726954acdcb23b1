// A privileged client's connection to a name a running job declares waits for the job's listener.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "Frameworks/XPC/MachServiceDeclarations.h"
#include "Frameworks/XPC/tests/TestProtocol.h"
#include "Frameworks/XPC/tests/TestSupport.h"

using namespace std::chrono_literals;

namespace {

struct DeclaredOutcome {
    std::optional<std::string> reply;
    ns::ErrorPtr error;
};

class DeclaredServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root declares services of the system domain";
        registerTestThing();
        savedWait_ = ns::xpc::publicationWait();
        ns::xpc::publicationWait() = 60s;
    }
    void TearDown() override {
        if (::geteuid() == 0) ns::xpc::publicationWait() = savedWait_;
    }

    std::string systemFolder() const { return domain_.root() + "/system"; }
    std::string markOf(const std::string& name) const { return systemFolder() + "/.declared/" + name; }

    // One echo through a fresh privileged connection, on a thread of its own.
    static std::future<DeclaredOutcome> echoLater(const std::string& name) {
        return std::async(std::launch::async, [name] {
            auto c = ns::NSXPCConnection::connectionWithMachServiceName(name, ns::NSXPCConnectionPrivileged);
            c->setRemoteObjectInterface(TestProtocolInterface());
            c->resume();
            DeclaredOutcome outcome;
            auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler<TestProtocol>(
                [&](ns::ErrorPtr e) { outcome.error = std::move(e); });
            proxy->echo("held", [&](std::string s) { outcome.reply = std::move(s); });
            c->invalidate();
            return outcome;
        });
    }

    std::shared_ptr<ns::NSXPCListener> publishEcho(const std::string& name) {
        auto listener = ns::NSXPCListener::listenerWithMachServiceName(name);
        listener->setDelegate(delegate_);
        ns::ErrorPtr error;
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

TEST_F(DeclaredServiceTest, AClientBeforeTheListenerGetsThroughOnceItPublishes) {
    const std::string name = "com.brellix.test.held";
    std::string error;
    ASSERT_TRUE(ns::xpc::declareMachServices({name}, ::getpid(), error)) << error;
    struct stat mark {};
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
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    auto pending = echoLater(name);
    // Still held while nothing listens (a slow machine only makes this surer).
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    auto listener = publishEcho(name);
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    const auto outcome = pending.get();
    EXPECT_EQ(outcome.reply, "held") << describe(outcome);
    EXPECT_EQ(delegate_->offered, 1);
    listener->invalidate();

    ns::xpc::withdrawMachServices({name}, ::getpid());
    EXPECT_FALSE(std::filesystem::exists(markOf(name)));
}

TEST_F(DeclaredServiceTest, NamesNoRunningJobOfRootDeclaresFailAtOnce) {
    const std::string name = "com.brellix.test.unheld";
    bxtest::Child ended(std::vector<std::string>{"/bin/true"});
    const pid_t endedPid = ended.pid();
    ended.wait();
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const std::string mark = markOf(name);
    const auto writeMark = [&](const std::string& text) {
        std::ofstream(mark, std::ios::trunc) << text;
        ::chmod(mark.c_str(), 0644);
    };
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
        std::filesystem::remove_all(systemFolder());
        std::filesystem::create_directories(systemFolder() + "/.declared");
        ::chmod(systemFolder().c_str(), 0755);
        ::chmod((systemFolder() + "/.declared").c_str(), 0755);
        c.arrange();
        const auto started = std::chrono::steady_clock::now();
        auto pending = echoLater(name);
        ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);  // far below the 60 s bound
        const auto outcome = pending.get();
        ASSERT_TRUE(outcome.error) << describe(outcome);
        EXPECT_EQ(outcome.error->code(), ns::NSXPCConnectionInvalid);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    }
}

TEST_F(DeclaredServiceTest, TheWaitEndsAtItsBoundWithAClearError) {
    ns::xpc::publicationWait() = 300ms;
    const std::string name = "com.brellix.test.late";
    std::string error;
    ASSERT_TRUE(ns::xpc::declareMachServices({name}, ::getpid(), error)) << error;
    const auto started = std::chrono::steady_clock::now();
    auto pending = echoLater(name);
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    const auto outcome = pending.get();
    ASSERT_TRUE(outcome.error) << describe(outcome);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(outcome.error->code(), ns::NSXPCConnectionInvalid);
    EXPECT_NE(outcome.error->description().find("did not publish it within 300 ms"), std::string::npos)
        << outcome.error->description();
}

TEST_F(DeclaredServiceTest, AJobThatEndsWithoutPublishingReleasesItsWaiters) {
    const std::string name = "com.brellix.test.quitter";
    bxtest::Child job(std::vector<std::string>{"/bin/sleep", "1000"});
    std::string error;
    ASSERT_TRUE(ns::xpc::declareMachServices({name}, job.pid(), error)) << error;
    auto first = echoLater(name);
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
    job.wait();
}

TEST(DeclarationText, MarksAndStatLinesParseOnlyWhenWellFormed) {
    struct Case {
        const char* text;
        bool parses;
        pid_t pid;
        std::uint64_t startTime;
    };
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
        if (m.parses) {
            EXPECT_EQ(pid, m.pid);
            EXPECT_EQ(startTime, m.startTime);
        }
    }
    const std::string fields = " S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10\n";
    std::uint64_t startTime = 0;
    // A command name with blanks and parentheses of its own.
    ASSERT_TRUE(ns::xpc::parseProcessStartTime("7 (a) b) c)" + fields, startTime));
    EXPECT_EQ(startTime, 987654u);
    EXPECT_FALSE(ns::xpc::parseProcessStartTime("7 (short) S 1 2 3\n", startTime));
    EXPECT_FALSE(ns::xpc::parseProcessStartTime("no parenthesis" + fields, startTime));
}

}  // namespace
