#pragma once

// Internal to pk_io: the POSIX work behind CFile, CDirectory and CPath. Failures are thrown as
// SystemError and turned into the public exception texts by the callers.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "Frameworks/Foundation/AtomicFile.h"

namespace pk::io::detail {

struct SystemError {
    int code;          // errno
    std::string path;  // the item the failing call acted on
};

// The system's text for an errno value.
std::string ErrorText(int code);
// The system's text followed by the item, for messages that carry nothing else.
std::string ErrorText(const SystemError& error);

// The folder that holds the path's last component: "" for a bare name, "/" for a child of the root.
std::string ParentFolder(const std::string& path);

// Letters and digits from the system's random source.
std::string RandomSuffix(size_t length);

// A hidden, exclusively created sibling of a target file that is committed by renaming it over the
// target (ns::AtomicFile: private from its first byte). Until committed it is removed again when the
// object goes away.
class Sibling {
public:
    // Its mode: `mode` when given, else that of the regular file it replaces (root keeps its owner too),
    // else 0666 less the umask. Throws SystemError with the target's path when it cannot be created.
    explicit Sibling(const std::string& target, std::optional<mode_t> mode = std::nullopt);
    Sibling(const Sibling&) = delete;
    Sibling& operator=(const Sibling&) = delete;

    int fd() const { return m_file->fd(); }
    std::string path() const { return m_file->temporaryPath().string(); }
    // Flushes, closes and renames over the target; without replace an existing target is an EEXIST
    // failure. Throws SystemError with the target's path.
    void Commit(bool replace);

private:
    std::string m_target;
    std::optional<ns::AtomicFile> m_file;
};

// Writes all bytes, retrying short writes and interruptions. Returns false with errno set.
bool WriteAll(int fd, const void* bytes, size_t count);

// Renames without replacing an existing destination.
int RenameNoReplace(const std::string& source, const std::string& destination);

// Removes a file, a link (not its target) or a folder with all its content, never following links.
void RemoveItem(const std::string& path);

// Copies a file, a link (as a link) or a folder with its content to a destination that must not exist,
// except that a regular file replaces an existing non-folder destination when replace is set.
void CopyItem(const std::string& source, const std::string& destination, bool replace);

}  // namespace pk::io::detail
