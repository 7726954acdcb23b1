#pragma once
// The console's state folder: private to its owner (0700, files 0600 from their first byte), refused when
// anyone else could have planted or read something in it. Files are replaced atomically.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace console {

class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StateFolder {
public:
    // Makes the folder (0700) when it is missing; refuses a link, another owner or group/other access.
    explicit StateFolder(std::filesystem::path path);

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path file(const std::string& name) const { return m_path / name; }

    // The file's bytes, or none when it does not exist. A link, a non-regular file, another owner,
    // group/other access or more than `maxSize` bytes throw StateError.
    std::optional<std::string> read(const std::string& name, size_t maxSize = 1 << 20) const;
    // Written beside the target (O_EXCL|O_NOFOLLOW, 0600), flushed and renamed over it.
    void write(const std::string& name, const std::string& bytes) const;
    // Creates the file if missing (0600, O_NOFOLLOW) and appends a line.
    void append(const std::string& name, const std::string& line) const;
    // Removes a socket the console left behind (only a socket of ours).
    void removeStaleSocket(const std::string& name) const;

private:
    std::filesystem::path m_path;
};

}  // namespace console
