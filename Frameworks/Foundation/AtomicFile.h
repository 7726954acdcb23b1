// The one way every writer replaces a file: the bytes go to a hidden sibling
// ".<name>.<12 random letters and digits>", created exclusively without following links and with its
// final mode from the first byte, then fsynced and renamed over the target (and the folder fsynced), so a
// crash leaves the old or the new file and no other user ever reads the new bytes early.
//
// A writer killed mid-write leaves its sibling behind; the first write of a process to a target removes
// the siblings of that target that the same user left before this process started (a sibling still being
// written is locked and kept).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <filesystem>
#include <optional>
#include <string>

namespace ns {

class AtomicFile {
public:
    // Creates the sibling of `target`. Its mode: `mode` when given; else that of the regular file it will
    // replace (whose owner root keeps too); else 0666 less the umask. Returns nullopt with errno set.
    static std::optional<AtomicFile> create(const std::filesystem::path& target,
                                            std::optional<mode_t> mode = std::nullopt);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    ~AtomicFile();  // an uncommitted sibling is removed

    int fd() const { return fd_; }
    const std::filesystem::path& temporaryPath() const { return temporary_; }

    // Writes all bytes; false with errno set.
    bool write(const void* bytes, size_t count);
    // The same for the parts in order (at most IOV_MAX of them); `parts` is used up.
    bool write(iovec* parts, int count);
    // Flushes, then renames over the target (without `replace`, only where no file is). False with errno
    // set; the sibling is removed then.
    bool commit(bool replace = true);

    // The hidden sibling's name stem for a target (tests and listings).
    static std::string temporaryPrefix(const std::filesystem::path& target);
    static constexpr size_t kSuffixLength = 12;

private:
    AtomicFile(std::filesystem::path target, std::filesystem::path temporary, int fd);

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
};

}  // namespace ns
