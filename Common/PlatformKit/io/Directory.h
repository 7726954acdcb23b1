#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace pk::io {

class CDirectory {
public:
    // Full paths of the non-folder entries directly in the folder (dot-files included, links judged by
    // their target, entries of unknown kind left out), in listing order. extension is the text after a
    // name's last dot, compared exactly: "info" (a leading dot, as CPath::GetExtension gives it, is
    // dropped: ".info" is the same); empty matches any. A missing or unreadable folder gives an empty list.
    static std::vector<std::string> GetFiles(const std::string& folder, const std::string& extension);
    // A folder (or a link to one) exists at the path.
    static bool Exists(const std::string& path);
    // Creates the folder and every missing folder above it, for other accounts to search but not list (the
    // umask may narrow further); an existing folder is no failure and keeps its mode.
    static void Create(const std::string& path);
    // Removes the folder with its content; a link to a folder is removed as the link.
    static void Delete(const std::string& path, bool mustExist);
    // Clears group and others bits (keeping read and search for them when asked); never adds a bit.
    static void MakeOwnerOnly(const std::string& path, bool keepReadForOthers);
    // Below the folder, without following links: files lose every group and others bit unless `shared`
    // says their path (relative to the folder) is read by other accounts, folders keep only the search bit
    // for group and others (a shared one keeps read too). The number of items changed; what cannot be read is passed over. Never throws.
    static size_t MakeContentPrivate(const std::string& folder,
                                     const std::function<bool(const std::string& relative)>& shared = {});

private:
    enum class EntryKind {
        File,
        Directory,
    };
    static std::vector<std::string> GetSpecific(const std::string& folder, EntryKind kind,
                                                const std::string& extension);
};

}  // namespace pk::io
