/*
 * Checks group membership against the machine's real account database, so tests that need the user
 * nobody or an admin group skip themselves where it is absent.
 */
#include "Frameworks/System/Groups.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace {

TEST(Groups, PrimaryGroupCountsAsMembership) {
    passwd* self = getpwuid(geteuid());
    ASSERT_NE(self, nullptr);
    // Primary membership stands in the passwd entry and need not be listed in the group's own
    // member list.
    EXPECT_TRUE(sys::isGroupMember(geteuid(), self->pw_gid));
    EXPECT_TRUE(sys::isGroupMember(0, 0));  // root's primary group
}

TEST(Groups, UnknownUsersAndGroupsAreNoMembers) {
    // A uid near the top of the signed range, taken to belong to no account.
    EXPECT_FALSE(sys::isGroupMember(static_cast<uid_t>(0x7ffffff0), 0));
    EXPECT_FALSE(sys::groupID("no-such-group-of-this-machine"));
    passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    EXPECT_FALSE(sys::isGroupMember(nobody->pw_uid, 0));
}

TEST(Groups, RootIsAlwaysAnAdministrator) { EXPECT_TRUE(sys::isAdministrator(0)); }

TEST(Groups, AdministratorsAreMembersOfTheAdminGroup) {
    auto admin = sys::administratorsGroupID();
    if (!admin) GTEST_SKIP() << "this machine has no admin group (scripts/setup makes it when run as root)";
    EXPECT_EQ(sys::groupID("admin"), admin);
    passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    EXPECT_FALSE(sys::isAdministrator(nobody->pw_uid));
}

}  // namespace
