#pragma once

// Another local user, for tests of what one can do to the agent: a uid no account uses (no account is
// made). A test runs a child entry point as that user (bxtest::Launch::self(...).as(strangerUid())); only
// root can drop to it, so tests skip otherwise.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

namespace bxtest {

inline bool canDropToStranger() { return ::geteuid() == 0; }

// A uid and gid without an account.
inline uid_t strangerUid() {
    static const uid_t uid = [] {
        for (uid_t u = 61000; u < 65000; ++u)
            if (!::getpwuid(u) && !::getgrgid(u)) return u;
        return uid_t{64999};
    }();
    return uid;
}

}  // namespace bxtest
