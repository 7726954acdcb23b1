/*
 * Locates a bundle folder from a path and reads its Info.plist through the property list reader. A
 * Bundle holds just a path and caches nothing, and a path that could not be found stays empty and
 * gives an empty dictionary.
 */
#include "Frameworks/Foundation/Bundle.h"

#include <system_error>

#include "Frameworks/Foundation/PropertyList.h"

namespace ns {

Bundle Bundle::bundleWithPath(const std::filesystem::path& path) { return Bundle(path); }

Bundle Bundle::bundleForProgramPath(const std::filesystem::path& programPath) {
    const auto folder = programPath.parent_path();
    // "/A/X.app/Contents/MacOS/X" gives "/A/X.app"; "/A/tool" gives "/A".
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
        return Bundle(folder.parent_path().parent_path());
    }
    return Bundle(folder);
}

Bundle Bundle::mainBundle() {
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    return bundleForProgramPath(ec ? std::filesystem::path() : program);
}

Dictionary Bundle::infoDictionary() const {
    // An empty path would turn the candidates into relative ones, looked up in the current
    // directory.
    if (path_.empty()) return {};
    for (const auto& candidate : {path_ / "Contents" / "Info.plist", path_ / "Info.plist"}) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(candidate, ec)) continue;
        auto dictionary = dictionaryWithContentsOfFile(candidate);
        return dictionary ? *dictionary : Dictionary{};
    }
    return {};
}

Value Bundle::objectForInfoDictionaryKey(const std::string& key) const {
    auto info = infoDictionary();
    auto it = info.find(key);
    return it == info.end() ? Value() : it->second;
}

}  // namespace ns
