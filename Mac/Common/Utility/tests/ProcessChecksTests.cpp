#include "Mac/Common/Utility/GroupMembership.h"
#include "Mac/Common/Utility/RunningProcesses.h"

#include "Frameworks/System/Groups.h"
#include "tests/support/Child.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// One running instance of the helper, asked over its standard input whether it is alone.
class Instance {
public:
    Instance(const std::string& argv0, const std::string& path) : child_(launch(argv0, path)) {}
    // The instance's answer now.
    bool alone() {
        if (!child_.writeLine("")) throw std::runtime_error("write");
        const std::string line = child_.readLine();
        if (line.empty()) throw std::runtime_error("no answer");
        return line[0] == '1';
    }

private:
    static bxtest::Launch launch(const std::string& argv0, const std::string& path) {
        bxtest::Launch l = bxtest::Launch::program(argv0);
        l.path = path;
        return l;
    }
    bxtest::Child child_;
};

// A private copy of the helper, so that tests running in parallel never see each other's instances.
class RunningProcessesTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::copy_file(BX_ALONE_HELPER, helper_); }
    bxtest::TempDir temp_{"alone"};
    std::filesystem::path folder_ = temp_.path();
    std::string helper_ = (folder_ / "alone_helper").string();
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
    if (!nobody) GTEST_SKIP() << "no user nobody";
    EXPECT_FALSE(GroupMembership::isConnectionAdmin(nobody->pw_uid));
    EXPECT_FALSE(GroupMembership::isConnectionAdmin(static_cast<uid_t>(0x7ffffff0)));  // unknown user
}

// 0 when this process is not taken for root.
BX_TEST_CHILD(AmIRoot) { return GroupMembership::amIRoot() ? 1 : 0; }

// A user that belongs to group 0 without being root must not pass the root check: the check is run
// in a child that drops to such a user.
TEST(GroupMembership, Group0MemberWhoIsNotRootIsNotRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
    passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    auto launch = bxtest::Launch::self("AmIRoot").as(nobody->pw_uid);
    launch.group = 0;
    launch.groups = {0};
    const auto child = bxtest::run(launch);
    EXPECT_EQ(child.status, 0) << child.err;
}

}  // namespace
