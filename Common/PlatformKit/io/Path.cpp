/*
 * Takes path texts apart and joins them as plain strings, and creates uniquely named temporary
 * files and folders on disk. The getters for folder, name and extension go through
 * SplitParentChild, so they see trimmed text with backslashes turned into "/", while Combine and
 * RenameExtension take the text as given. Both creating functions work alike: they build a UUID
 * name, let the kernel create it exclusively, and try again only when that name is taken.
 */
#include "Common/PlatformKit/io/Path.h"

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/io/Directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace pk::io {

namespace {

constexpr int kCreateAttempts = 100;

// Tab and the Unicode space separators (category Zs), in UTF-8; line breaks are not blanks here.
constexpr std::string_view kBlanks[] = {
    "\t",           " ",
    "\xC2\xA0",     "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xAF",
    "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Gives the byte length of the blank, up to three, so that the caller removes whole UTF-8
// characters; 0 means none.
size_t BlankAtStart(std::string_view text) {
    for (std::string_view blank : kBlanks)
        if (text.substr(0, blank.size()) == blank) return blank.size();
    return 0;
}

size_t BlankAtEnd(std::string_view text) {
    // The size check comes first: without it the subtraction would wrap on a short text and substr
    // would throw.
    for (std::string_view blank : kBlanks)
        if (text.size() >= blank.size() && text.substr(text.size() - blank.size()) == blank) return blank.size();
    return 0;
}

std::string TrimBlanks(const std::string& text) {
    std::string_view view(text);
    while (size_t n = BlankAtStart(view)) view.remove_prefix(n);
    while (size_t n = BlankAtEnd(view)) view.remove_suffix(n);
    return std::string(view);
}

std::string NewUuidText() { return pk::CGuid::Generate().ToString('D'); }

}  // namespace

std::string CPath::Combine(std::string first, const std::string& second) {
    if (first.empty()) return second;
    if (second.empty()) return first;
    first += '/';
    first += second;
    std::string result;
    result.reserve(first.size());
    // Collapses runs inside both parts too, not just at the joint: "a//b/" and "/c" give "a/b/c".
    // A lone "/" survives the final trim.
    for (char c : first) {
        if (c == '/' && !result.empty() && result.back() == '/') continue;
        result += c;
    }
    if (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

std::pair<std::string, std::string> CPath::SplitParentChild(std::string path) {
    path = TrimBlanks(path);
    for (char& c : path)
        if (c == '\\') c = '/';
    const size_t slash = path.rfind('/');
    // Without a separator the whole text is the name. A trailing one leaves the name empty:
    // "/a/b/" gives "/a/b/" and "".
    if (slash == std::string::npos) return {std::string(), path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string CPath::GetDirectoryName(const std::string& path) {
    std::string parent = SplitParentChild(path).first;
    // Cuts the separator that SplitParentChild leaves on the parent: "/a/b" gives "/a", while "/a"
    // and "a" both give "".
    if (!parent.empty()) parent.pop_back();
    return parent;
}

std::string CPath::GetFileName(const std::string& path) { return SplitParentChild(path).second; }

std::string CPath::GetExtension(const std::string& path) {
    const std::string name = GetFileName(path);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return std::string();
    return name.substr(dot);
}

std::string CPath::GetFileNameWithoutExtension(const std::string& path) {
    const std::string name = GetFileName(path);
    const size_t dot = name.rfind('.');
    // Cuts at the same dot as GetExtension, so both results joined give the name again: "a.tar"
    // and ".gz", or "" and ".bashrc".
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string CPath::RenameExtension(std::string path, const std::string& extension) {
    if (path.empty()) return path;
    // Only a dot of the last component starts an extension: folders such as com.example.agent keep
    // their dots.
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    // For "com.example.agent/log" the last dot is at 11 and the name starts at 18, so nothing is
    // cut and the extension is appended.
    if (dot != std::string::npos && dot >= nameStart) path.erase(dot);
    path += extension;
    return path;
}

std::string CPath::CreateTempFileName(const std::string& folder, const std::string& prefix,
                                      const std::string& extension, unsigned mode) {
    // Created exclusively and never through a link: in shared folders a planted name must not redirect
    // the write. A name that is taken is replaced by a new one.
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const std::string path = Combine(folder, prefix + NewUuidText() + extension);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode & 07777));
        if (fd >= 0) {
            ::close(fd);
            // The empty file stays behind and keeps the name reserved for the caller.
            return path;
        }
        // A new name cannot cure other failures, such as a missing folder, so they end the loop at
        // once.
        if (errno != EEXIST) break;
    }
    throw pk::CInvalidOperationException("Failed to create temp file", "CreateTempFileName", __FILE__, __LINE__);
}

std::string CPath::GetTempPath() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string path = (tmpdir != nullptr && tmpdir[0] != '\0') ? tmpdir : "/tmp/";
    // Both choices above are non-empty, which back() needs.
    if (path.back() != '/') path += '/';
    return path;
}

std::string CPath::CreateTempPath() {
    const std::string parent = GetTempPath();
    try {
        // TMPDIR may name a folder that does not exist yet; one that exists is accepted.
        CDirectory::Create(parent);
    } catch (const pk::CException&) {
        throw pk::CInvalidOperationException("Failed to create temp file", "CreateTempPath", __FILE__, __LINE__);
    }
    // The new folder itself must not exist yet: a taken name is replaced by a new one.
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const std::string path = Combine(parent, NewUuidText());
        // mkdir checks and claims the name in one step, so two processes cannot both get the same
        // folder.
        if (::mkdir(path.c_str(), 0777) == 0) return path;
        if (errno != EEXIST) break;
    }
    throw pk::CInvalidOperationException("Failed to create temp file", "CreateTempPath", __FILE__, __LINE__);
}

}  // namespace pk::io
