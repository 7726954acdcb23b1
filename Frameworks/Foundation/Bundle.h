// Bundles: a folder that holds a program and its information dictionary (Info.plist).
#pragma once

#include <filesystem>
#include <optional>

#include "Frameworks/Foundation/Value.h"

namespace ns {

class Bundle {
public:
    // The bundle at `path`: its information dictionary is "Contents/Info.plist", or "Info.plist" in the
    // folder itself for a flat bundle.
    static Bundle bundleWithPath(const std::filesystem::path& path);
    // The bundle of the running program: for a program at "<bundle>/Contents/MacOS/<name>" that bundle,
    // else the program's own folder.
    static Bundle mainBundle();
    // The bundle a program at `programPath` belongs to, by the rule above.
    static Bundle bundleForProgramPath(const std::filesystem::path& programPath);

    const std::filesystem::path& bundlePath() const { return path_; }
    // Read on each call; empty when the bundle has none or it does not read as a dictionary.
    Dictionary infoDictionary() const;
    // Nil when the key is absent.
    Value objectForInfoDictionaryKey(const std::string& key) const;

private:
    explicit Bundle(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace ns
