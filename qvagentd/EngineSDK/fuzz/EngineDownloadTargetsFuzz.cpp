// An engine's download folder and file name (split at the first 0xFF byte): a target that is taken stays
// below the data folder, made only of plain names, and its folders are made nowhere else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qvagentd/EngineSDK/EngineDownloadTargets.h"

namespace {

namespace fs = std::filesystem;

bool plain(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

const fs::path& root() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "download-targets-fuzz.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\xFF');
    const std::string folder = input.substr(0, split);
    const std::string fileName = split == std::string::npos ? std::string() : input.substr(split + 1);
    const auto target = enginedownload::targetOf(folder, fileName);
    if (!target) return 0;
    for (const auto& name : target->folders)
        if (!plain(name)) std::abort();
    if (!target->fileName.empty() && !plain(target->fileName)) std::abort();
    const fs::path dataFolder = root() / "Data";
    const auto made = enginedownload::makeFolders(dataFolder.string(), target->folders);
    if (made) {
        const fs::path path = fs::weakly_canonical(*made);
        const fs::path relative = path.lexically_relative(fs::weakly_canonical(dataFolder));
        // Outside the data folder only when the first element climbs out: a folder named "..x" is inside.
        if (relative.empty() || *relative.begin() == "..") std::abort();
    }
    // Nothing beside the data folder.
    for (const auto& entry : fs::directory_iterator(root()))
        if (entry.path().filename() != "Data") std::abort();
    return 0;
}
