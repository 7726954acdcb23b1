// Disk images (Frameworks/Security/DiskImageFormat.h): made from a folder, given resources, read, and
// attached read-only over a loop device as the platform's image tool does. `hdiutil` (tools/hdiutil) is
// runHdiutil; the console makes its packages through the library calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/Security/DiskImageFormat.h"

namespace sys::diskimages {

// A volume name that can name a folder in /Volumes: 1 to 255 bytes, no "/", no control character, not
// starting with ".".
bool isValidVolumeName(std::string_view name);

// Makes `image` from the folder: its file system (every file root's, fixed times, so one folder always
// gives the same bytes), a property list with the volume name and an empty resource fork, the trailer.
// An existing file is replaced only with `overwrite`. False with the reason.
bool createImage(const std::filesystem::path& sourceFolder, const std::string& volumeName,
                 const std::filesystem::path& image, bool overwrite, std::string& reason);

// Sets the entries of `resourceFork` (such as "CTRO") in the image's resource fork, keeping the others. The
// image is rewritten atomically without a signature (sign it afterwards). False with the reason.
bool mergeResourceFork(const std::filesystem::path& image, const ns::Dictionary& resourceFork, std::string& reason);

// The image's property list (a dictionary), read from the range its trailer names: at most
// kMaxPropertyListLength bytes, through the checked property-list reader. None for anything else.
std::optional<ns::Dictionary> readPropertyList(int fd, uint64_t fileLength, const sec::diskimage::Trailer& trailer);

// What an attach made.
struct Attached {
    std::string device;      // "/dev/loopN", the whole disk
    std::string mountPoint;  // the folder the volume is mounted at
};

struct AttachOptions {
    bool verify = false;
    std::optional<std::filesystem::path> mountPoint;  // else /Volumes/<volume name>
};

// Attaches the image read-only (root only). False with the reason; nothing is left attached then.
bool attach(const std::filesystem::path& image, const AttachOptions& options, Attached& attached, std::string& reason);

// Unmounts a mount folder of an attached image, or detaches a whole disk ("/dev/loopN") with its volumes.
// `force` unmounts lazily. A whole disk already freed counts as ejected. False with the reason.
bool eject(const std::string& target, bool force, std::string& reason);

// The tool: "create", "udifrez", "attach", "detach" and "eject". Failures are one line
// "hdiutil: <verb> failed - <reason>" on `err` and status 1.
int runHdiutil(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

// Where attach puts a volume without a mount folder ("/Volumes"; tests may pass another).
inline constexpr const char* kVolumesFolder = "/Volumes";

}  // namespace sys::diskimages
