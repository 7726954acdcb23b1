/*
 * Checks where an engine wants a download to land, makes the folders for it and shortens engine
 * text for log lines. targetOf works on text alone and touches no disk; the folder list it answers
 * is the form makeFolders takes and walks down, one directory descriptor at a time. The check has
 * to come before the walk, because makeFolders uses the names as given.
 */
#include "qvagentd/EngineSDK/EngineDownloadTargets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "Common/PlatformKit/net/DownloadRequest.h"

namespace enginedownload {

namespace {

constexpr std::size_t kShownCharacters = 96;

// Keeps empty parts: "a//b" gives "a", "", "b" and a trailing slash gives a last "", which is what
// lets targetOf refuse both.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // The new descriptor is already open when this closes the old one, so openat can still use the
    // parent.
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace

// Folder "a/b" with file name "c/d" gives the folders a, b, c and the file name d.
std::optional<Target> targetOf(const std::string& folder, const std::string& fileName) {
    std::string joined = folder;
    if (!folder.empty() && !fileName.empty()) joined += '/';
    joined += fileName;
    Target target;
    // Splitting empty text would give one empty part, which the name check refuses; both arguments
    // empty is a valid target.
    if (joined.empty()) return target;
    std::vector<std::string> parts = split(joined);
    for (const auto& part : parts)
        if (!pk::IsPlainFileName(part)) return std::nullopt;
    if (!fileName.empty()) {
        target.fileName = std::move(parts.back());
        parts.pop_back();
    }
    target.folders = std::move(parts);
    return target;
}

std::optional<std::string> makeFolders(const std::string& dataFolder, const std::vector<std::string>& folders) {
    std::string path = dataFolder;
    for (const auto& folder : folders) path += "/" + folder;
    std::error_code ignored;
    std::filesystem::create_directories(dataFolder, ignored);
    Descriptor current(::open(dataFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& folder : folders) {
        if (current.get() < 0) break;
        // An existing entry of any kind passes here; the open below decides whether it is a
        // folder.
        if (::mkdirat(current.get(), folder.c_str(), 0711) != 0 && errno != EEXIST) break;
        current.reset(::openat(current.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (current.get() < 0 && (errno == ELOOP || errno == ENOTDIR)) return std::nullopt;
    }
    return path;
}

std::string shownText(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < kShownCharacters; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    if (text.size() > kShownCharacters) out += "...";
    return out;
}

// The cut comes before the shortening, so the 96 characters are spent on the part that may be
// shown.
std::string shownUrl(const std::string& url) { return shownText(url.substr(0, url.find_first_of("?#"))); }

}  // namespace enginedownload
