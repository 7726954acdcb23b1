/*
 * Tells applications, packages and plain files apart with lstat, which does not follow a link in
 * the last part of a path, and picks the information dictionary that speaks for the item. Trailing
 * slashes are removed before these tests, because "Tool.app/" has no extension and a final slash
 * would make lstat follow a link.
 */
#include "Mac/Common/Utility/BundleInformation.h"

#include <sys/stat.h>

#include "Common/PlatformKit/net/DownloadRequest.h"
#include "Frameworks/Foundation/Bundle.h"
#include "Frameworks/Foundation/PropertyList.h"

namespace bundleinfo {

namespace fs = std::filesystem;

namespace {

fs::path withoutTrailingSlash(const fs::path& path) {
    // "/a/Tool.app//" becomes "/a/Tool.app", while "/" stays, since one character is always kept.
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool isFolder(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool isApplication(const fs::path& path) {
    const fs::path folder = withoutTrailingSlash(path);
    return folder.extension() == ".app" && isFolder(folder);
}

bool isPackage(const fs::path& path) {
    const fs::path folder = withoutTrailingSlash(path);
    return isFolder(folder) && isRegularFile(folder / "Contents/Info.plist");
}

bool isRegularFile(const fs::path& path) {
    struct stat info {};
    return ::lstat(withoutTrailingSlash(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

ns::Dictionary infoDictionaryForPath(const fs::path& path) {
    const fs::path item = withoutTrailingSlash(path);
    // A "*.app" folder gets here even without Contents/Info.plist, because isApplication tests
    // only name and type.
    if (isApplication(item) || isPackage(item)) return ns::Bundle::bundleWithPath(item).infoDictionary();
    if (!isRegularFile(item)) return {};
    auto dictionary = ns::dictionaryWithContentsOfFile(item.parent_path() / "Info.plist");
    if (!dictionary) return {};
    const auto executable = textFor(*dictionary, "CFBundleExecutable");
    if (!executable || *executable != item.filename().string()) return {};
    return std::move(*dictionary);
}

std::optional<fs::path> auxiliaryExecutable(const fs::path& bundle, const std::string& name) {
    // The name is checked before it is joined to the path. Whether the program exists is left to
    // the caller.
    if (!pk::IsPlainFileName(name)) return std::nullopt;
    return withoutTrailingSlash(bundle) / "Contents/MacOS" / name;
}

std::optional<std::string> textFor(const ns::Dictionary& info, const std::string& key) {
    const auto found = info.find(key);
    // The text is tested for presence before it is dereferenced, so a value of another type gives
    // none, like a missing key.
    if (found == info.end() || !found->second.string() || found->second.string()->empty()) return std::nullopt;
    return *found->second.string();
}

}  // namespace bundleinfo
