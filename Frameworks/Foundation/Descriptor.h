// Whole writes to a file descriptor: write(2) may take fewer bytes than asked or be interrupted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace ns {

// Writes every byte, retrying short writes and EINTR; false with errno set otherwise (EIO when the
// descriptor takes nothing).
bool writeAll(int fd, const void* bytes, std::size_t count);
inline bool writeAll(int fd, std::string_view bytes) { return writeAll(fd, bytes.data(), bytes.size()); }
// The same at a file offset (pwrite(2)); the descriptor's own offset does not move.
bool writeAllAt(int fd, std::string_view bytes, off_t offset);

}  // namespace ns
