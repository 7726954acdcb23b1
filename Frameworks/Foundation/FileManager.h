// The file manager's moves and removals, with the platform's Cocoa error numbers: 4 no such file, 257 no
// permission to read, 513 no permission to write, 514 invalid file name, 640 out of space, 512 any other.
// Each error carries the path (NSFilePathErrorKey) and the system's error as its underlying error.
#pragma once

#include <string>

#include "Frameworks/Foundation/Error.h"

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

    // The Cocoa error of a failed file operation on a path (`reading`: the failure was reading the source).
    static ErrorPtr fileError(int err, const std::string& path, bool reading);
};

}  // namespace ns
