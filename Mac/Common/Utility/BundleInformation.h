// What a file of an engine package says about itself: whether it is an application ("*.app" folder) or a
// package (a folder with Contents/Info.plist), its information dictionary, and a bundle's auxiliary
// programs. Reads only what is there: a link is never followed out of the item.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Value.h"

namespace bundleinfo {

// A folder (not a link to one) named "*.app".
bool isApplication(const std::filesystem::path& path);
// A folder (not a link to one) holding Contents/Info.plist.
bool isPackage(const std::filesystem::path& path);
// A regular file (not a link to one).
bool isRegularFile(const std::filesystem::path& path);

// An application's or package's Contents/Info.plist; for a plain executable its folder's Info.plist when
// that names it as CFBundleExecutable (a folder of tools shares one list, which speaks only for that
// program); else empty.
ns::Dictionary infoDictionaryForPath(const std::filesystem::path& path);

// "<bundle>/Contents/MacOS/<name>"; none when the name is not a plain file name.
std::optional<std::filesystem::path> auxiliaryExecutable(const std::filesystem::path& bundle, const std::string& name);

// The text under the key, when it is a non-empty text.
std::optional<std::string> textFor(const ns::Dictionary& info, const std::string& key);

}  // namespace bundleinfo
