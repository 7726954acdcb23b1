#include "Mac/Common/Utility/GroupMembership.h"
#include "Mac/Common/Utility/RunningProcesses.h"

#include "Frameworks/System/Groups.h"
#include "tests/support/Processes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace {

// One running instance of the helper, asked over its standard input whether it is alone.
class Instance {
public:
    Instance(const std::string& argv0, const std::string& path) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string arg0 = argv0;
        char* argv[] = {arg0.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, bxtest::SpawnAttributes().get(), argv, environ) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = fdopen(out[0], "r");
    }
    ~Instance() { stop(); }
    // The instance's answer now.
    bool alone() {
        if (write(toChild_, "\n", 1) != 1)
            throw std::runtime_error("write");
        char line[8] = {};
        if (!fgets(line, sizeof line, fromChild_))
            throw std::runtime_error("no answer");
        return line[0] == '1';
    }
    void stop() {
        if (pid_ <= 0)
            return;
        close(toChild_);
        fclose(fromChild_);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    FILE* fromChild_ = nullptr;
};

// A private copy of the helper, so that tests running in parallel never see each other's instances.
class RunningProcessesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "alone.XXXXXX").string();
        ASSERT_TRUE(mkdtemp(tmpl.data()));
        folder_ = tmpl;
        helper_ = (folder_ / "alone_helper").string();
        std::filesystem::copy_file(BX_ALONE_HELPER, helper_);
    }
    void TearDown() override {
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
    }
    std::filesystem::path folder_;
    std::string helper_;
};

TEST_F(RunningProcessesTest, ASecondInstanceMakesBothNotAlone) {
    Instance first(helper_, helper_);
    EXPECT_TRUE(first.alone());
    {
        Instance second(helper_, helper_);
        EXPECT_FALSE(second.alone());
        EXPECT_FALSE(first.alone());
    }
    EXPECT_TRUE(first.alone());
}

TEST_F(RunningProcessesTest, AProgramNotStartedByItsFullPathIsNeverAlone) {
    Instance relative("alone_helper", helper_);
    EXPECT_FALSE(relative.alone());
    // Through a link: the kernel reports the file, not the link.
    std::filesystem::create_symlink(helper_, folder_ / "link");
    Instance linked((folder_ / "link").string(), (folder_ / "link").string());
    EXPECT_FALSE(linked.alone());
}

TEST(GroupMembership, RootIsTheEffectiveUserIdZero) {
    EXPECT_EQ(GroupMembership::amIRoot(), geteuid() == 0);
    // Root is always an administrator; otherwise the admin group decides.
    auto admin = sys::administratorsGroupID();
    bool expected = geteuid() == 0 || (admin && GroupMembership::memberOf(*admin));
    EXPECT_EQ(GroupMembership::amIAdmin(), expected);
}

TEST(GroupMembership, MemberOfIncludesThePrimaryGroup) {
    passwd* self = getpwuid(geteuid());
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(GroupMembership::memberOf(self->pw_gid));
}

TEST(GroupMembership, ConnectionAdmin) {
    EXPECT_TRUE(GroupMembership::isConnectionAdmin(0));
    passwd* nobody = getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user nobody";
    EXPECT_FALSE(GroupMembership::isConnectionAdmin(nobody->pw_uid));
    EXPECT_FALSE(GroupMembership::isConnectionAdmin(static_cast<uid_t>(0x7ffffff0)));  // unknown user
}

// A user that belongs to group 0 without being root must not pass the root check: the check is run
// in a child that drops to such a user.
TEST(GroupMembership, Group0MemberWhoIsNotRootIsNotRoot) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change identity";
    passwd* nobody = getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user nobody";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        gid_t groups[] = {0};
        if (setgroups(1, groups) || setgid(0) || setuid(nobody->pw_uid))
            _exit(2);
        _exit(GroupMembership::amIRoot() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
