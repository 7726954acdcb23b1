// Group membership of the machine's users, and the administrators group.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace sys {

// The administrators group is the group named "admin" (the platform's group 80 under its own name).
inline constexpr const char* kAdministratorsGroupName = "admin";

// The group database's id for a group name; empty when there is no such group.
std::optional<gid_t> groupID(const std::string& name);

// The id of the administrators group; empty when the machine has none.
std::optional<gid_t> administratorsGroupID();

// Whether the user is a member of the group, through its primary group or a supplementary membership
// (getgrouplist). False for a user the account database does not know.
bool isGroupMember(uid_t uid, gid_t gid);

// Whether the user is an administrator: root always; anyone else when a member of the administrators group.
bool isAdministrator(uid_t uid);

}  // namespace sys
