#pragma once
// Group-membership questions of the daemon's entry points and peer checks. Every failure (an unknown
// user or group) answers false.
#include <sys/types.h>

class GroupMembership {
public:
    // Whether the current (effective) user is a member of the group, primary group included.
    static bool memberOf(gid_t gid);
    // Whether the current user is an administrator: a member of the group named "admin", or root.
    static bool amIAdmin();
    // Whether the process runs as root (effective user id 0). Membership of group 0 does not count.
    static bool amIRoot();
    // Whether the user behind a connection (its effective user id) is an administrator.
    static bool isConnectionAdmin(uid_t uid);
};
