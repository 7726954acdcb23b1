#include "Frameworks/System/Tools.h"

#include <strings.h>
#include <cstdlib>

#include "Frameworks/Environment/Overrides.h"

namespace sys {

namespace {

// "/usr/local/<id>/BrellixAgent" when the path lies inside such a folder.
std::filesystem::path installationFolder(const std::filesystem::path& programPath) {
    std::filesystem::path folder;
    int index = 0;
    for (const auto& part : programPath) {
        const std::string text = part.string();
        switch (index) {
            case 0:
                if (text != "/") return {};
                break;
            case 1:
                if (text != "usr") return {};
                break;
            case 2:
                if (text != "local") return {};
                break;
            case 3:
                if (text.empty() || text == "." || text == "..") return {};
                break;
            case 4:
                return ::strcasecmp(text.c_str(), "BrellixAgent") == 0 ? folder / text : std::filesystem::path();
        }
        folder /= part;
        ++index;
    }
    return {};
}

}  // namespace

std::filesystem::path toolPath(std::string_view name, const std::filesystem::path& programPath,
                               const char* toolsFolder) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return {};
    if (toolsFolder && toolsFolder[0] == '/') return std::filesystem::path(toolsFolder) / name;
    // The installation's folder must contain the program (a "BrellixAgent" file itself is not one).
    if (auto agent = installationFolder(programPath); !agent.empty() && programPath != agent)
        return agent / "bin" / "tools" / name;
    return programPath.parent_path() / name;
}

std::filesystem::path toolPath(std::string_view name) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The variable decides which programs run (as root in the daemon): only a folder nobody else controls.
    return toolPath(name, self, bxenv::trustedFolder(kToolsFolderEnvironment));
}

}  // namespace sys
