// Changes one byte of a signed peer program that it never runs on, so that its signature no longer holds.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace peertest {

inline bool changeAfterSigning(const std::filesystem::path& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (!file || error) return false;
    // One read: a character-wise read of the sanitised program took seconds per case on a busy machine.
    std::string bytes(size, '\0');
    if (!file.read(bytes.data(), static_cast<std::streamsize>(size))) return false;
    const size_t at = bytes.find("PEER-TEST-PATCH-MARKER");
    if (at == std::string::npos) return false;
    file.seekp(static_cast<std::streamoff>(at + 1));
    file.put('Q');  // the marker still starts with 'P': the program runs as before
    return static_cast<bool>(file.flush());
}

}  // namespace peertest
