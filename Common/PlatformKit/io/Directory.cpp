#include "Common/PlatformKit/io/Directory.h"

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/io/FileSystemItems.h"
#include "Common/PlatformKit/io/Path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace pk::io {

using detail::ErrorText;

namespace {

// The text after the last dot of a name; a name whose only dot leads it (a hidden file) has none.
std::string ListingExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::string();
    return name.substr(dot + 1);
}

}  // namespace

std::vector<std::string> CDirectory::GetFiles(const std::string& folder, const std::string& extension) {
    // Both spellings name the same files, so a caller never silently lists nothing.
    const bool dotted = extension.size() > 1 && extension.front() == '.';
    return GetSpecific(folder, EntryKind::File, dotted ? extension.substr(1) : extension);
}

std::vector<std::string> CDirectory::GetSpecific(const std::string& folder, EntryKind kind,
                                                 const std::string& extension) {
    std::vector<std::string> result;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return result;
    while (struct dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!extension.empty() && ListingExtension(name) != extension) continue;
        std::string path = CPath::Combine(folder, name);
        // The listing's own kind spares a look at plain files and folders; links count as their target,
        // and an entry whose kind cannot be told (a dangling link, a name removed meanwhile) is neither a
        // file nor a folder and is left out.
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type != DT_REG && entry->d_type != DT_DIR) {
            struct stat st;
            if (::stat(path.c_str(), &st) != 0) continue;
            isFolder = S_ISDIR(st.st_mode);
        }
        if (isFolder != (kind == EntryKind::Directory)) continue;
        result.push_back(std::move(path));
    }
    return result;
}

bool CDirectory::Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void CDirectory::Create(const std::string& path) {
    int code = path.empty() ? ENOENT : 0;
    // Every folder from the top down; one that exists must be a folder (or a link to one).
    for (size_t end = 1; code == 0 && end <= path.size(); ++end) {
        if ((end < path.size() && path[end] != '/') || path[end - 1] == '/') continue;
        const std::string step = path.substr(0, end);
        // Others keep only the search bit: they reach a file whose name they know, never list one.
        if (::mkdir(step.c_str(), 0711) == 0) continue;
        struct stat st;
        if (errno != EEXIST)
            code = errno;
        else if (::stat(step.c_str(), &st) != 0)
            code = errno;
        else if (!S_ISDIR(st.st_mode))
            code = ENOTDIR;
    }
    if (code != 0)
        throw pk::CInvalidOperationException(
            pk::CString::Format("Failed to create directory \"%s\". Error: %s", path.c_str(), ErrorText(code).c_str()),
            "Create", __FILE__, __LINE__);
}

void CDirectory::Delete(const std::string& path, bool mustExist) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (!mustExist) return;
        throw pk::CInvalidOperationException(
            pk::CString::Format("Failed to remove directory \"%s\": no such directory", path.c_str()), "Delete",
            __FILE__, __LINE__);
    }
    if (!S_ISDIR(st.st_mode))
        throw pk::CInvalidOperationException(
            pk::CString::Format("Failed to remove directory \"%s\": not a directory", path.c_str()), "Delete", __FILE__,
            __LINE__);
    try {
        detail::RemoveItem(path);
    } catch (const detail::SystemError& error) {
        throw pk::CInvalidOperationException(
            pk::CString::Format("Failed to remove directory \"%s\". Error: %s", path.c_str(), ErrorText(error).c_str()),
            "Delete", __FILE__, __LINE__);
    }
}

void CDirectory::MakeOwnerOnly(const std::string& path, bool keepReadForOthers) {
    const mode_t mask = keepReadForOthers ? 07755 : 07700;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || ::chmod(path.c_str(), st.st_mode & mask) != 0) {
        const int code = errno;
        throw pk::CInvalidOperationException(pk::CString::Format("Unable to reset permissions for \"%s\". Error: %s",
                                                                 path.c_str(), ErrorText(code).c_str()),
                                             "MakeOwnerOnly", __FILE__, __LINE__);
    }
}

namespace {

// Works through descriptors opened without following links, so a link planted anywhere below is never
// followed out of the tree; depth is bounded by the descriptors a process may hold.
size_t MakePrivateAt(int folderFd, const std::string& relative, const std::function<bool(const std::string&)>& shared,
                     int depth) {
    size_t changed = 0;
    DIR* dir = ::fdopendir(folderFd);
    if (!dir) {
        ::close(folderFd);
        return 0;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = relative.empty() ? name : relative + "/" + name;
        const int fd = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;  // a link, a socket, or gone
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            ::close(fd);
            continue;
        }
        const mode_t keep = (shared && shared(path)) ? 07755 : S_ISDIR(st.st_mode) ? 07711 : 07700;
        if ((st.st_mode & 07777 & ~keep) != 0 && ::fchmod(fd, st.st_mode & keep) == 0) ++changed;
        if (S_ISDIR(st.st_mode) && depth < 64) {
            changed += MakePrivateAt(fd, path, shared, depth + 1);
            continue;
        }
        ::close(fd);
    }
    ::closedir(dir);
    return changed;
}

}  // namespace

size_t CDirectory::MakeContentPrivate(const std::string& folder,
                                      const std::function<bool(const std::string& relative)>& shared) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    return MakePrivateAt(fd, "", shared, 0);
}

}  // namespace pk::io
