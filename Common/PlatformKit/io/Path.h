#pragma once

#include <string>
#include <utility>

namespace pk::io {

// Path texts taken apart and joined ("/" is the separator), and unique temporary names.
class CPath {
public:
    // Joins two parts with exactly one "/" (runs of "/" collapse, a trailing "/" is dropped unless the
    // result is "/"). An empty part gives the other one unchanged.
    static std::string Combine(std::string first, const std::string& second);

    template <typename... Rest>
    static std::string Combine(std::string first, const std::string& second, const std::string& third,
                               const Rest&... rest) {
        return Combine(Combine(std::move(first), second), third, rest...);
    }

    // Parent (ending in "/" when not empty) and last component. Blanks around the text are removed and
    // backslashes count as separators.
    static std::pair<std::string, std::string> SplitParentChild(std::string path);
    static std::string GetDirectoryName(const std::string& path);
    static std::string GetFileName(const std::string& path);
    // ".gz" for "a.tar.gz", ".bashrc" for ".bashrc", empty without a dot.
    static std::string GetExtension(const std::string& path);
    static std::string GetFileNameWithoutExtension(const std::string& path);
    // Replaces the extension of the last component (the caller supplies the dot); a last component
    // without a dot gets the extension appended. Dots in folder names are never cut.
    static std::string RenameExtension(std::string path, const std::string& extension);

    // Creates a new empty file named prefix + upper-case UUID + extension in the folder and returns its
    // path. The file is created exclusively (never an existing file or a planted link) with `mode` less
    // the umask: 0600 keeps it its owner's from the first byte.
    static std::string CreateTempFileName(const std::string& folder, const std::string& prefix,
                                          const std::string& extension, unsigned mode = 0666);

    static char GetSeparatorChar() { return '/'; }

    // The per-user temporary folder, ending in "/".
    static std::string GetTempPath();
    // Creates a new empty folder with a UUID name inside GetTempPath() and returns its path.
    static std::string CreateTempPath();
};

}  // namespace pk::io
