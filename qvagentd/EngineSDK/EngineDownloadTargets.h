// Where an engine's download may land: a path below the agent's data folder made only of plain names, and
// the folders for it made one name at a time without following a link, so that neither a crafted target
// nor a link planted under the data folder sends a file elsewhere. Shared by every version's downloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace enginedownload {

inline constexpr int64_t kInvalidTargetCode = 87;
inline constexpr const char* kInvalidTargetPath = "Invalid target path";

struct Target {
    std::vector<std::string> folders;  // below the data folder, outermost first
    std::string fileName;              // empty: the manifest item's own name
};

// The target of `folder` joined with `fileName` (either may be empty), split on "/": every component a
// plain name (pk::IsPlainFileName: not empty, not "." or "..", no "/", "\\" or NUL), so an absolute path, a
// doubled or trailing separator and any "." or ".." are refused (nullopt). The file name's parent
// components join the folders: the agent download takes plain file names only.
std::optional<Target> targetOf(const std::string& folder, const std::string& fileName);

// Makes the data folder (with its parents) and then each of `folders` below it, opening every component
// without following links. Answers the full path of the innermost folder; a failure to make one stops the
// making and is not reported (the download then fails), but a component that is a link or no folder
// answers nullopt: the download must not be written through it.
std::optional<std::string> makeFolders(const std::string& dataFolder, const std::vector<std::string>& folders);

// A URL as a trace line shows it: no query or fragment (they may carry a signature), printable, short.
std::string shownUrl(const std::string& url);
// Any other text an engine sent, printable and short.
std::string shownText(const std::string& text);

}  // namespace enginedownload
