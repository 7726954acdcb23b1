#pragma once
// Bookmarks: how a custom file crosses to the prompt application. A bookmark is a small record of the file's
// absolute path, device and inode; it resolves to the path only while that path still names the same file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "Frameworks/Foundation/Error.h"

namespace tidewake {

// nullopt and the error when the path is not absolute or names no file.
std::optional<std::vector<uint8_t>> makeBookmark(const std::filesystem::path& path, ns::ErrorPtr* error);
// nullopt and the error for bytes that are no bookmark, or whose file is gone or replaced.
std::optional<std::filesystem::path> resolveBookmark(const std::vector<uint8_t>& bookmark, ns::ErrorPtr* error);

}  // namespace tidewake
