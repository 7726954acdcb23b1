/*
 * Reads override variables and decides whether a folder one names may be used. trustedFolder()
 * fetches the value with get() and passes it to isTrustedFolder(), which opens the folder once and
 * judges it and its direct entries through that descriptor; subfolders are not entered.
 */
#include "Frameworks/Environment/Overrides.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace bxenv {

namespace {

constexpr int kMaxEntries = 4096;

// 0755 & 0022 is 0 and passes; 0775 leaves 0020 and fails. A sticky folder, 01777, fails too.
bool ownedAndClosed(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

const char* get(const char* name) { return ::secure_getenv(name); }

bool isTrustedFolder(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    const int dirFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    struct stat st {};
    if (::fstat(dirFd, &st) != 0 || !ownedAndClosed(st)) {
        ::close(dirFd);
        return false;
    }
    DIR* dir = ::fdopendir(dirFd);  // owns dirFd from here
    if (!dir) {
        ::close(dirFd);
        return false;
    }
    bool trusted = true;
    int count = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        // Counted before the test, without . and .., so entry 4096 passes and entry 4097 refuses
        // the folder.
        if (++count > kMaxEntries) {
            trusted = false;
            break;
        }
        // A link is judged by what it names; one that names nothing is refused (its target could appear).
        struct stat entryStat {};
        if (::fstatat(dirFd, entry->d_name, &entryStat, 0) != 0 || !ownedAndClosed(entryStat)) {
            trusted = false;
            break;
        }
    }
    ::closedir(dir);
    return trusted;
}

const char* trustedFolder(const char* name) {
    const char* value = get(name);
    if (!value || !*value || !isTrustedFolder(value)) return nullptr;
    // Points into the environment, so a later setenv of the name may invalidate it.
    return value;
}

}  // namespace bxenv
