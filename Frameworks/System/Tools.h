// Where the system tools the agent runs are found. The platform's tools are not on this machine, or behave
// differently; each is a small program of ours installed in the agent's own tools folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace sys {

inline constexpr const char* kToolsFolderEnvironment = "BX_TOOLS_DIR";

// The path of the tool `name` ("log", ...): in $BX_TOOLS_DIR when that names an absolute folder; else in
// "bin/tools" of the installation the running program lies in ("/usr/local/<id>/BrellixAgent/"); else
// beside the running program. Empty for a name that is not a plain file name.
std::filesystem::path toolPath(std::string_view name);

// The same for a given program path and value of the variable (null when unset).
std::filesystem::path toolPath(std::string_view name, const std::filesystem::path& programPath,
                               const char* toolsFolder);

}  // namespace sys
