// The file manager's moves and removals, with the platform's Cocoa error numbers: 4 no such file, 257 no
// permission to read, 513 no permission to write, 514 invalid file name, 640 out of space, 512 any other.
// Each error carries the path (NSFilePathErrorKey) and the system's error as its underlying error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"

namespace ns {

class FileManager {
public:
    // Whether anything (a dangling link included) is at the path.
    static bool itemExistsAtPath(const std::string& path);

    // Removes a file or a link (never what it points to), or a folder only when it is empty: the agent never
    // removes a tree through this call.
    static bool removeItemAtPath(const std::string& path, ErrorPtr* error);

    // Moves a file to a path where nothing is. Across file systems the bytes are copied into a private
    // sibling of the destination (AtomicFile) with the source's mode, renamed into place and then the source is
    // removed, so the destination never holds a partial file.
    static bool moveItemAtPath(const std::string& source, const std::string& destination, ErrorPtr* error);

    // Makes a folder (with `intermediate`, its missing parents too, and an existing folder is success).
    // `permissions` is the new folder's exact mode; without it, and for the parents, 0777 less the umask.
    // Something other than a folder in the way is NSFileWriteFileExistsError.
    static bool createDirectoryAtPath(const std::string& path, bool intermediate, std::optional<mode_t> permissions,
                                      ErrorPtr* error);

    // Copies a regular file to a path where nothing is (NSFileWriteFileExistsError otherwise). The copy is
    // made exclusively, never through a link, private to its owner (0600); a failed copy leaves nothing. A
    // source under a user-space volume (Volumes.h) is read through that volume. A missing source is
    // NSFileReadNoSuchFileError.
    static bool copyItemAtPath(const std::string& source, const std::string& destination, ErrorPtr* error);

    // Unmounts the user-space volume mounted on the URL's folder; the completion runs once, on a global
    // queue, with null or the error. `options` (the platform's without-UI and force flags) change nothing.
    static void unmountVolumeAtURL(const URL& url, uint64_t options, std::function<void(ErrorPtr)> completion);

    // The Cocoa error of a failed file operation on a path (`reading`: the failure was reading the source).
    static ErrorPtr fileError(int err, const std::string& path, bool reading);
};

}  // namespace ns
