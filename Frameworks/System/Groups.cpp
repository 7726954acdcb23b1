/*
 * Answers questions about users and groups from the system's account database, through the
 * reentrant look-up calls. The administrator check finds the group's id by its name, then turns
 * the uid into a user name and primary group and looks for that id among the user's groups.
 * Nothing is kept between calls, and a failed look-up ends as an empty value or false.
 */
#include "Frameworks/System/Groups.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace sys {

namespace {

// Grows a look-up buffer while the database says it is too small, within a bound.
constexpr std::size_t kMaxBuffer = 1 << 20;

// The name is copied into a string because the entry's pointers lead into the local buffer, which
// ends with this call.
std::optional<std::pair<std::string, gid_t>> userNameAndGroup(uid_t uid) {
    std::vector<char> buffer(1024);
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        int err = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
        if (err == ERANGE && buffer.size() < kMaxBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0 || !result || !result->pw_name) return std::nullopt;
        return std::make_pair(std::string(result->pw_name), result->pw_gid);
    }
}

}  // namespace

std::optional<gid_t> groupID(const std::string& name) {
    std::vector<char> buffer(1024);
    for (;;) {
        group entry{};
        group* result = nullptr;
        int err = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
        if (err == ERANGE && buffer.size() < kMaxBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0 || !result) return std::nullopt;
        return result->gr_gid;
    }
}

std::optional<gid_t> administratorsGroupID() { return groupID(kAdministratorsGroupName); }

bool isGroupMember(uid_t uid, gid_t gid) {
    auto user = userNameAndGroup(uid);
    if (!user) return false;
    if (user->second == gid) return true;
    int count = 64;
    std::vector<gid_t> groups;
    // The attempts are bounded: 64 slots doubled each time make at least 8192 at the eighth.
    for (int attempt = 0; attempt < 8; ++attempt) {
        groups.resize(static_cast<std::size_t>(count));
        int n = count;
        // A negative result means the array was too small. The list includes the primary group
        // passed in.
        if (getgrouplist(user->first.c_str(), user->second, groups.data(), &n) >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            return std::find(groups.begin(), groups.end(), gid) != groups.end();
        }
        // n now holds the number needed.
        count = std::max(n, count * 2);
    }
    return false;
}

bool isAdministrator(uid_t uid) {
    // Root is settled first, so it needs neither a database entry nor an existing administrators
    // group.
    if (uid == 0) return true;
    auto admin = administratorsGroupID();
    return admin && isGroupMember(uid, *admin);
}

}  // namespace sys
