/*
 * Answers each question from a user id: the process's effective one, or the caller's for a
 * connection.
 */
#include "Mac/Common/Utility/GroupMembership.h"

#include "Frameworks/System/Groups.h"

#include <unistd.h>

bool GroupMembership::memberOf(gid_t gid) { return sys::isGroupMember(geteuid(), gid); }

bool GroupMembership::amIAdmin() { return sys::isAdministrator(geteuid()); }

bool GroupMembership::amIRoot() { return geteuid() == 0; }

bool GroupMembership::isConnectionAdmin(uid_t uid) { return sys::isAdministrator(uid); }
