/*
 * Makes, changes, mounts and unmounts disk images that consist of a squashfs data fork, an XML
 * property list and a trailer that locates both. runHdiutil picks the parser for a verb, which
 * turns the words into one call of createImage, mergeResourceFork, attach or eject; a failure
 * there comes back as false with a text in reason. The two writers build a new file and commit it
 * last, while attach goes from trailer to property list, folder, loop device and mount. Nothing is
 * remembered between calls: eject works from the kernel's mount table and the loop entries under
 * /sys.
 */
#include "Frameworks/System/DiskImages.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>
#include <utility>

#include <openssl/evp.h>

#include "Frameworks/Foundation/AtomicFile.h"
#include "Frameworks/Foundation/Descriptor.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Security/CodeSignatureFormat.h"

namespace sys::diskimages {

namespace fs = std::filesystem;
namespace di = sec::diskimage;

namespace {

// Reads errno at the moment of the call, so it has to come before any other call that may change
// errno.
std::string errnoText() { return std::strerror(errno); }

// Sole owner of a descriptor, with -1 for none. Copying is deleted because two owners would close
// the same number twice, and the second close could hit a descriptor opened in between.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Gives the descriptor to the caller, who must close it; the destructor then finds -1 and
    // closes nothing.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The SHA-256 of [offset, offset + length) of the file, read in 1 MiB pieces.
std::optional<std::array<uint8_t, 32>> sha256OfRange(int fd, uint64_t offset, uint64_t length) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::vector<uint8_t> buffer(1 << 20);
    // A range of 2.5 MiB is read as 1, 1 and 0.5 MiB. A length of 0 skips the loop and gives the
    // digest of no bytes.
    for (uint64_t done = 0; done < length;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
        if (!sec::codesignature::preadAll(fd, buffer.data(), want, static_cast<off_t>(offset + done)))
            return std::nullopt;
        EVP_DigestUpdate(md.get(), buffer.data(), want);
        done += want;
    }
    std::array<uint8_t, 32> digest{};
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(md.get(), digest.data(), &digestLength) != 1 || digestLength != digest.size())
        return std::nullopt;
    return digest;
}

// Copies [0, length) of `in` to the end of `out`.
bool copyPrefix(int in, int out, uint64_t length) {
    loff_t from = 0;
    // copy_file_range moves both from and the position of out by what it copied, so a partial copy
    // just goes round again. The fallback below can therefore take over in the middle: the next
    // byte to read and the place to write it already agree.
    while (static_cast<uint64_t>(from) < length) {
        const ssize_t n = ::copy_file_range(in, &from, out, nullptr, length - static_cast<uint64_t>(from), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) continue;
        // Zero means that the input ended before length bytes were copied; going round again would
        // never finish.
        if (n == 0) return false;
        // Across file systems or where the call is refused: plain reads and writes.
        std::vector<uint8_t> buffer(1 << 20);
        while (static_cast<uint64_t>(from) < length) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - from));
            if (!sec::codesignature::preadAll(in, buffer.data(), want, from) || !ns::writeAll(out, buffer.data(), want))
                return false;
            from += static_cast<loff_t>(want);
        }
    }
    return true;
}

// Appends the property list and the trailer (no signature) after a data fork of `dataLength` bytes at 0,
// padding the fork to whole sectors.
bool appendPropertyListAndTrailer(int fd, uint64_t dataLength, const ns::Dictionary& propertyList,
                                  std::string& reason) {
    // Opens the same file a second time, for reading whatever mode fd has, and with a position of
    // its own that leaves the one of fd alone.
    Fd reader(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
    const auto digest = reader.get() >= 0 ? sha256OfRange(reader.get(), 0, dataLength) : std::nullopt;
    if (!digest) {
        reason = "cannot read the data fork: " + errnoText();
        return false;
    }
    // Rounds up to a multiple of 512: 1000 bytes become 1024 with 24 zeros of padding, and 1024
    // stays 1024 with none.
    const uint64_t padded = (dataLength + 511) / 512 * 512;
    const auto xml =
        ns::PropertyListSerialization::dataWithPropertyList(ns::Value(propertyList), ns::PropertyListFormat::XML);
    if (!xml || xml->size() > di::kMaxPropertyListLength) {
        reason = "the property list cannot be written or is too large";
        return false;
    }
    di::Trailer trailer;
    trailer.dataForkOffset = 0;
    // The length without the padding, since the digest was taken over exactly these bytes and
    // attach hashes this same range again.
    trailer.dataForkLength = dataLength;
    trailer.dataForkSha256 = *digest;
    trailer.propertyListOffset = padded;
    trailer.propertyListLength = xml->size();
    const di::TrailerBytes bytes = di::formatTrailer(trailer);
    const std::vector<uint8_t> padding(padded - dataLength, 0);
    // The position of fd need not be at the end of the fork, for instance when another process
    // wrote it through the path, hence the seek. The truncation drops whatever an earlier, longer
    // content left behind the trailer.
    if (::lseek(fd, static_cast<off_t>(dataLength), SEEK_SET) < 0 ||
        !ns::writeAll(fd, padding.data(), padding.size()) || !ns::writeAll(fd, xml->data(), xml->size()) ||
        !ns::writeAll(fd, bytes.data(), bytes.size()) ||
        ::ftruncate(fd, static_cast<off_t>(padded + xml->size() + bytes.size())) != 0) {
        reason = "cannot write the image: " + errnoText();
        return false;
    }
    return true;
}

// The file system maker of the machine.
std::optional<std::string> findFileSystemMaker() {
    // Looks in fixed system folders and not in PATH, so the caller's environment has no say in
    // which program runs.
    for (const char* folder : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}) {
        const std::string path = std::string(folder) + "/mksquashfs";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// Runs the program with the arguments, standard streams on /dev/null; its exit status, or -1.
int runQuietly(const std::vector<std::string>& arguments) {
    // The array needs a null at its end, and its pointers are valid only while arguments lives.
    // posix_spawn does not write to the strings, which is what makes the const_cast acceptable.
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The child gets this PATH as its whole environment; nothing of the caller's is passed on.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path, nullptr};
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    lifetime::setChildSignalDefaults(attributes);
    posix_spawn_file_actions_init(&actions);
    for (int stream = 0; stream <= 2; ++stream)
        posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // A failed start, a failed wait and a death by signal all become -1, so a caller that wants
    // success has to test for 0 and not for a positive status.
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- mounts ----

// The mount table's octal escapes ("\040" for a blank) undone.
std::string unescapeMountField(const std::string& field) {
    // Turns "/Volumes/My\040Disk" into "/Volumes/My Disk". One pass is enough because the kernel
    // writes a backslash in a name as an escape too (\134). A backslash without three octal digits
    // after it is kept as it stands.
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// One line of the mount table, with the escapes in both paths already undone so that they compare
// equal to ordinary paths.
struct Mount {
    std::string mountPoint;
    std::string source;
    std::string type;
};

// This namespace's mounts, oldest first.
std::vector<Mount> readMounts() {
    std::vector<Mount> mounts;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        // The number of optional fields before the "-" varies, so type and source are counted from
        // the dash and only the mount point from the start. In "40 22 7:3 / /Volumes/Disk ro -
        // squashfs /dev/loop3 ro" the fifth word is the mount point, and the two after the dash
        // are type and source. Lines too short for this are skipped.
        const auto dash = std::find(words.begin(), words.end(), "-");
        if (words.size() < 5 || dash == words.end() || words.end() - dash < 3) continue;
        mounts.push_back({unescapeMountField(words[4]), unescapeMountField(*(dash + 2)), *(dash + 1)});
    }
    return mounts;
}

// Accepts "/dev/loop12" and sets number to 12; "/dev/loop", "/dev/loop3p1" and "/dev/loop-control"
// are refused and leave number alone. At most six digits are allowed, which keeps stoul from
// overflowing or throwing.
bool isLoopDevice(const std::string& path, unsigned& number) {
    constexpr std::string_view prefix = "/dev/loop";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0 || path.size() > prefix.size() + 6)
        return false;
    const std::string digits = path.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    number = static_cast<unsigned>(std::stoul(digits));
    return true;
}

// Whether the loop device still has a file behind it.
bool loopBound(unsigned number) {
    return ::access(("/sys/block/loop" + std::to_string(number) + "/loop/backing_file").c_str(), F_OK) == 0;
}

// Reads the kernel's own flag for the device. A device without the entry counts as not clearing
// itself, which makes eject leave it alone if it is bound.
bool loopAutoclears(unsigned number) {
    std::ifstream flag("/sys/block/loop" + std::to_string(number) + "/loop/autoclear");
    std::string value;
    return flag && std::getline(flag, value) && value == "1";
}

// A folder that attach made in the volumes folder goes with its volume.
void removeIfVolumeFolder(const std::string& mountPoint) {
    // Only a direct child of the volumes folder qualifies, so a mount folder chosen elsewhere
    // stays. rmdir takes nothing but an empty folder, and its failure is ignored because the
    // unmount has already succeeded.
    if (fs::path(mountPoint).parent_path() == kVolumesFolder) ::rmdir(mountPoint.c_str());
}

// A free loop device over [offset, offset + length) of the open image: read-only, and cleared as soon as
// nobody holds it any more (the returned descriptor, then the mount). One taken meanwhile by another
// attach is passed over.
int attachLoop(int imageFd, uint64_t offset, uint64_t length, std::string& device, std::string& reason) {
    Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (control.get() < 0) {
        reason = "cannot open /dev/loop-control: " + errnoText();
        return -1;
    }
    // LOOP_CTL_GET_FREE names a free device without reserving it, so another process can configure
    // it first. That shows as EBUSY below and leads to a new number; the limit of 32 keeps a busy
    // machine from holding the caller forever.
    for (int attempt = 0; attempt < 32; ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) {
            reason = "no free loop device: " + errnoText();
            return -1;
        }
        device = "/dev/loop" + std::to_string(number);
        Fd loop;
        // The device node appears with the device; give it a moment.
        for (int wait = 0; wait < 50 && loop.get() < 0; ++wait) {
            // Up to 50 tries with 2 ms between them, about a tenth of a second in all. Only a
            // missing node is waited for; another error ends the loop at once. reset has no old
            // descriptor to close here, so errno is still the one from open.
            loop.reset(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
            if (loop.get() < 0 && errno == ENOENT)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            else if (loop.get() < 0)
                break;
        }
        if (loop.get() < 0) {
            reason = "cannot open " + device + ": " + errnoText();
            return -1;
        }
        // LOOP_CONFIGURE sets the file, the range and the flags in a single step, so the device is
        // at no time bound without its read-only and autoclear flags.
        loop_config config{};
        config.fd = static_cast<uint32_t>(imageFd);
        config.info.lo_offset = offset;
        config.info.lo_sizelimit = length;
        config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
        // The caller must keep this descriptor open until the mount holds the device; closed
        // earlier, the last holder would be gone and the device would clear itself.
        if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) return loop.release();
        if (errno != EBUSY) {
            reason = "cannot set up " + device + ": " + errnoText();
            return -1;
        }
    }
    reason = "every free loop device was taken meanwhile";
    return -1;
}

// Why the folder cannot take a volume (empty when it can): a folder of root's, not a link, empty.
std::string checkMountFolder(const fs::path& folder, int& fdOut) {
    // This first look serves to give a precise reason. The path may name something else a moment
    // later, so the type and the owner are judged again below on the opened descriptor, and
    // O_NOFOLLOW refuses a link put there in between.
    struct stat link {};
    if (::lstat(folder.c_str(), &link) != 0) return "cannot use " + folder.string() + ": " + errnoText();
    if (S_ISLNK(link.st_mode)) return folder.string() + " is a link";
    if (!S_ISDIR(link.st_mode)) return folder.string() + " is not a folder";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "cannot open " + folder.string() + ": " + errnoText();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
        ::close(fd);
        return folder.string() + " is not root's";
    }
    // closedir closes the descriptor it was given, so the listing runs on a duplicate and fd stays
    // open for the caller.
    const int listing = ::dup(fd);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    // A folder that cannot be listed starts as not empty and is refused, as its content is
    // unknown.
    bool empty = entries != nullptr;
    while (entries) {
        const dirent* entry = ::readdir(entries);
        if (!entry) break;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    if (entries)
        ::closedir(entries);
    else if (listing >= 0)
        ::close(listing);
    if (!empty) {
        ::close(fd);
        return folder.string() + " is not empty";
    }
    // Set on success alone; the caller then owns the descriptor. On every refusal above, fd has
    // been closed and fdOut is untouched.
    fdOut = fd;
    return {};
}

}  // namespace

// The name becomes a folder directly inside the volumes folder, so a slash or a leading dot, which
// covers "." and "..", must not get through. 255 bytes is the usual limit of Linux for one name.
// The cast to unsigned char lets the bytes of UTF-8 letters pass, which as signed values would
// fall below 0x20.
bool isValidVolumeName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '.') return false;
    for (const char c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

// Runs in a fixed order: check names, let the maker fill a temporary file, append property list
// and trailer to it, commit. A failure on the way returns before the commit that would replace the
// image.
bool createImage(const fs::path& sourceFolder, const std::string& volumeName, const fs::path& image, bool overwrite,
                 std::string& reason) {
    if (!isValidVolumeName(volumeName)) {
        reason = "invalid volume name \"" + volumeName + "\"";
        return false;
    }
    struct stat st {};
    if (::stat(sourceFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        reason = sourceFolder.string() + " is not a folder";
        return false;
    }
    // lstat looks at the name itself, so a link counts as existing, even a dangling one.
    // Overwriting is limited to regular files: a folder, link or device at that path is refused
    // with -ov as well.
    if (::lstat(image.c_str(), &st) == 0 && (!overwrite || !S_ISREG(st.st_mode))) {
        reason = image.string() + (overwrite ? " is not a regular file" : " exists (-ov replaces it)");
        return false;
    }
    const auto maker = findFileSystemMaker();
    if (!maker) {
        reason = "mksquashfs is not installed";
        return false;
    }
    auto out = ns::AtomicFile::create(image, 0644);
    if (!out) {
        reason = "cannot create a file beside " + image.string() + ": " + errnoText();
        return false;
    }
    // The maker is a separate program and needs a path, not a descriptor. The file exists already,
    // which is why -noappend is passed: without it mksquashfs would try to add to a file system it
    // expects to find there.
    const std::string temporary = out->temporaryPath().string();
    // zstd: read back in under half gzip's time (the agent's update installs straight from the mounted
    // image). At its own level 3, not the maker's 15: as small as gzip, made about twenty times faster.
    const int status =
        runQuietly({*maker, sourceFolder.string(), temporary, "-noappend", "-comp", "zstd", "-Xcompression-level", "3",
                    "-all-root", "-all-time", "0", "-mkfs-time", "0", "-no-xattrs", "-no-progress", "-quiet"});
    if (status != 0) {
        reason = "mksquashfs failed (status " + std::to_string(status) + ")";
        return false;
    }
    // The size of what the maker wrote is the length of the data fork; the property list and the
    // trailer go behind it.
    if (::fstat(out->fd(), &st) != 0 || st.st_size <= 0) {
        reason = "mksquashfs made no file system";
        return false;
    }
    // attach takes the name of its folder from volume-name. The resource fork starts empty and is
    // what mergeResourceFork fills later.
    const ns::Dictionary propertyList{{"resource-fork", ns::Dictionary{}}, {"volume-name", volumeName}};
    if (!appendPropertyListAndTrailer(out->fd(), static_cast<uint64_t>(st.st_size), propertyList, reason)) return false;
    if (!out->commit()) {
        reason = "cannot replace " + image.string() + ": " + errnoText();
        return false;
    }
    return true;
}

// The list must lie wholly before the trailer at the end of the file. The bounds subtract from the
// file length and never add offset and length, as a huge pair could wrap round to a small sum.
// With 9000 bytes before the trailer and an offset of 8000, a length of 1000 passes and 1001
// fails. The cap on the length is tested before that many bytes are allocated.
std::optional<ns::Dictionary> readPropertyList(int fd, uint64_t fileLength, const di::Trailer& trailer) {
    if (fileLength < di::kTrailerSize || trailer.propertyListLength > di::kMaxPropertyListLength ||
        trailer.propertyListOffset > fileLength - di::kTrailerSize ||
        trailer.propertyListLength > fileLength - di::kTrailerSize - trailer.propertyListOffset)
        return std::nullopt;
    ns::Data bytes(trailer.propertyListLength);
    if (!sec::codesignature::preadAll(fd, bytes.data(), bytes.size(), static_cast<off_t>(trailer.propertyListOffset)))
        return std::nullopt;
    auto value = ns::PropertyListSerialization::propertyListWithData(bytes);
    if (!value || !value->dictionary()) return std::nullopt;
    return std::move(*value->dictionary());
}

// Writes a complete new image and commits it over the old path. Keys in resourceFork replace those
// of the same name, and the image's other keys stay.
bool mergeResourceFork(const fs::path& image, const ns::Dictionary& resourceFork, std::string& reason) {
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO, and O_NOFOLLOW makes it
    // fail on a link.
    Fd in(::open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    uint64_t fileLength = 0;
    const auto bytes = in.get() >= 0 ? di::readTrailer(in.get(), fileLength) : std::nullopt;
    const auto trailer = bytes ? di::parseTrailer(bytes->data()) : std::nullopt;
    if (!trailer) {
        reason = image.string() + " is not a disk image";
        return false;
    }
    if (reason = di::checkRanges(*trailer, fileLength); !reason.empty()) return false;
    auto propertyList = readPropertyList(in.get(), fileLength, *trailer);
    if (!propertyList) {
        reason = "the image's property list is unreadable";
        return false;
    }
    // The index creates a missing entry; one that is no dictionary is replaced by an empty one, so
    // the loop below can rely on fork.dictionary().
    ns::Value& fork = (*propertyList)["resource-fork"];
    if (!fork.dictionary()) fork = ns::Dictionary{};
    for (const auto& [key, value] : resourceFork) (*fork.dictionary())[key] = value;
    struct stat st {};
    ::fstat(in.get(), &st);
    // The new file takes over the permission bits of the old one, without any set-id or sticky
    // bit.
    auto out = ns::AtomicFile::create(image, st.st_mode & 0777);
    if (!out) {
        reason = "cannot create a file beside " + image.string() + ": " + errnoText();
        return false;
    }
    // The data fork, then the new property list: the old one and a signature are left out.
    if (trailer->dataForkOffset != 0) {
        // copyPrefix starts at byte 0 and the new trailer records offset 0, so a fork that lies
        // elsewhere cannot be carried over.
        reason = "the data fork does not start the image";
        return false;
    }
    if (!copyPrefix(in.get(), out->fd(), trailer->dataForkLength)) {
        reason = "cannot copy the data fork: " + errnoText();
        return false;
    }
    // The digest in the new trailer is computed from the bytes just copied and not taken from the
    // old trailer.
    if (!appendPropertyListAndTrailer(out->fd(), trailer->dataForkLength, *propertyList, reason)) return false;
    if (!out->commit()) {
        reason = "cannot replace " + image.string() + ": " + errnoText();
        return false;
    }
    return true;
}

// Nothing on the system is changed until the image has passed its checks. After that each step
// that fails undoes the earlier ones: the loop device goes with its descriptor, and the folder
// goes if it was made here.
bool attach(const fs::path& image, const AttachOptions& options, Attached& attached, std::string& reason) {
    if (::geteuid() != 0) {
        reason = "Permission denied (attaching needs root)";
        return false;
    }
    struct stat st {};
    if (::lstat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = image.string() + " is not a regular file";
        return false;
    }
    Fd in(::open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    uint64_t fileLength = 0;
    const auto bytes = in.get() >= 0 ? di::readTrailer(in.get(), fileLength) : std::nullopt;
    const auto trailer = bytes ? di::parseTrailer(bytes->data()) : std::nullopt;
    if (!trailer) {
        reason = "image not recognized";
        return false;
    }
    // checkRanges answers with an empty text when all is well, so reason doubles as the result.
    // checkMountFolder below is used in the same way.
    if (reason = di::checkRanges(*trailer, fileLength); !reason.empty()) return false;
    const auto propertyList = readPropertyList(in.get(), fileLength, *trailer);
    if (!propertyList) {
        reason = "the image's property list is unreadable";
        return false;
    }
    // Reads the whole data fork, which takes time with a large image, so it is done on request
    // only. The digest covers the fork alone and not the property list.
    if (options.verify) {
        const auto digest = sha256OfRange(in.get(), trailer->dataForkOffset, trailer->dataForkLength);
        if (!digest || *digest != trailer->dataForkSha256) {
            reason = "checksum of the data fork does not match (image corrupted)";
            return false;
        }
    }

    // made records whether the folder is this call's own. A folder given by the caller, or one
    // that was there before, must survive a failed attach.
    fs::path folder;
    bool made = false;
    if (options.mountPoint) {
        folder = *options.mountPoint;
    } else {
        const auto name = ns::Value(*propertyList).stringForKey("volume-name");
        if (!name || !isValidVolumeName(*name)) {
            reason = "the image has no usable volume name";
            return false;
        }
        struct stat volumes {};
        if (::lstat(kVolumesFolder, &volumes) != 0 || !S_ISDIR(volumes.st_mode) || volumes.st_uid != 0) {
            reason = std::string(kVolumesFolder) + " is not a folder of root's";
            return false;
        }
        folder = fs::path(kVolumesFolder) / *name;
        // A failing mkdir is no error yet: if the folder exists already, checkMountFolder decides
        // whether it can be used, and any other failure shows there as well.
        made = ::mkdir(folder.c_str(), 0755) == 0;
    }
    const auto undoFolder = [&] {
        if (made) ::rmdir(folder.c_str());
    };
    int folderFd = -1;
    if (reason = checkMountFolder(folder, folderFd); !reason.empty()) {
        undoFolder();
        return false;
    }
    // Holds the folder open past the mount, because the /proc/self/fd path used for it leads
    // through this descriptor.
    Fd target(folderFd);

    std::string device;
    // Declared at function level so that it outlives the mount call. On return it closes and
    // leaves the mount as the holder of the device, which then clears itself after the unmount.
    Fd loop(attachLoop(in.get(), trailer->dataForkOffset, trailer->dataForkLength, device, reason));
    if (loop.get() < 0) {
        undoFolder();
        return false;
    }
    // Mounted on the folder that was checked, whatever its path names now.
    const std::string at = "/proc/self/fd/" + std::to_string(target.get());
    // The volume is read-only, its device nodes and set-id bits have no effect, and programs
    // cannot be executed directly from it.
    if (::mount(device.c_str(), at.c_str(), "squashfs", MS_RDONLY | MS_NODEV | MS_NOSUID | MS_NOEXEC, nullptr) != 0) {
        reason = "cannot mount " + device + ": " + errnoText();
        loop.reset();  // the last holder: the device clears itself
        undoFolder();
        return false;
    }
    attached.device = device;
    char resolved[PATH_MAX];
    // The path is reported with links resolved, the form that the mount table shows and that eject
    // compares with. If it cannot be resolved, the folder is reported as it was given.
    attached.mountPoint = ::realpath(folder.c_str(), resolved) ? resolved : folder.string();
    return true;
}

// Takes either a loop device, and then unmounts everything mounted from it in this namespace, or a
// mount folder, and then unmounts only the newest mount on it.
bool eject(const std::string& target, bool force, std::string& reason) {
    if (::geteuid() != 0) {
        reason = "Permission denied (ejecting needs root)";
        return false;
    }
    // MNT_DETACH takes the volume out of the tree at once even while files on it are open; without
    // force a volume in use fails with EBUSY. UMOUNT_NOFOLLOW refuses to go through a link in the
    // last part of the path.
    const int flags = (force ? MNT_DETACH : 0) | UMOUNT_NOFOLLOW;
    unsigned number = 0;
    if (isLoopDevice(target, number)) {
        if (::access(("/sys/block/loop" + std::to_string(number)).c_str(), F_OK) != 0) {
            reason = "no such device " + target;
            return false;
        }
        // The devices attach makes clear themselves once nobody holds them. One set up otherwise is not ours
        // to touch: the machine's loop devices are shared, and a number freed by an unmount may have been
        // handed out again before the whole disk's eject comes.
        if (loopBound(number) && !loopAutoclears(number)) {
            reason = target + " was not attached from a disk image";
            return false;
        }
        const std::vector<Mount> mounts = readMounts();
        // Newest first, since a later mount can lie on top of or inside an earlier one and would
        // block its unmount.
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
            if (it->source != target) continue;
            // EINVAL says that the path is no mount point any more, for instance because someone
            // else unmounted it after the table was read. That is the wanted result, so the loop
            // goes on.
            if (::umount2(it->mountPoint.c_str(), flags) != 0 && errno != EINVAL) {
                reason = "cannot unmount " + it->mountPoint + ": " + errnoText();
                return false;
            }
            removeIfVolumeFolder(it->mountPoint);
        }
        // Freed already, or going with its last holder (a volume of another namespace).
        return true;
    }
    char resolved[PATH_MAX];
    if (!::realpath(target.c_str(), resolved)) {
        reason = "cannot find " + target + ": " + errnoText();
        return false;
    }
    const std::vector<Mount> mounts = readMounts();
    // Searched from the newest end: when several mounts are stacked on one folder, the last one is
    // what an unmount of that path reaches.
    const auto mounted =
        std::find_if(mounts.rbegin(), mounts.rend(), [&](const Mount& m) { return m.mountPoint == resolved; });
    // The test against rend must come first, as mounted points at nothing when there was no match.
    // A source that is not a loop device is refused, so ordinary mounts of the machine cannot be
    // ejected here.
    if (mounted == mounts.rend() || !isLoopDevice(mounted->source, number)) {
        reason = target + " is not the mount folder of a disk image";
        return false;
    }
    if (::umount2(resolved, flags) != 0) {
        reason = "cannot unmount " + target + ": " + errnoText();
        return false;
    }
    removeIfVolumeFolder(resolved);
    return true;
}

namespace {

// Returns the exit status 1 itself, so that a parser can report and leave in a single return
// statement.
int failed(std::ostream& err, const std::string& verb, const std::string& reason) {
    err << "hdiutil: " << verb << " failed - " << reason << "\n";
    return 1;
}

// Word 0 is the verb, so parsing starts at 1. -nobrowse, -readonly and -noautoopen are accepted
// without effect. An option the chain does not know, a second image or a -mountpoint without a
// folder after it ends in the usage text.
int runAttach(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
    AttachOptions options;
    bool plist = false;
    std::optional<std::string> image;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "-verify")
            options.verify = true;
        else if (a[i] == "-plist")
            plist = true;
        else if (a[i] == "-nobrowse" || a[i] == "-readonly" || a[i] == "-noautoopen")
            continue;
        else if (a[i] == "-mountpoint" && i + 1 < a.size())
            options.mountPoint = a[++i];
        else if (!a[i].empty() && a[i][0] != '-' && !image)
            image = a[i];
        else
            return failed(err, "attach",
                          "usage: hdiutil attach <image> [-verify] [-plist] [-nobrowse] [-readonly] "
                          "[-noautoopen] [-mountpoint <folder>]");
    }
    if (!image) return failed(err, "attach", "no image given");
    Attached attached;
    std::string reason;
    if (!attach(*image, options, attached, reason)) return failed(err, "attach", reason);
    if (plist) {
        // The image has no partitions, so the whole disk and the volume are two entries with the
        // same device, for instance /dev/loop3 twice. Only the second carries a mount-point, which
        // is how a reader tells them apart.
        const ns::Array entities{ns::Dictionary{{"content-hint", "GUID_partition_scheme"},
                                                {"dev-entry", attached.device},
                                                {"potentially-mountable", false},
                                                {"unmapped-content-hint", "GUID_partition_scheme"}},
                                 ns::Dictionary{{"content-hint", "squashfs"},
                                                {"dev-entry", attached.device},
                                                {"mount-point", attached.mountPoint},
                                                {"potentially-mountable", true},
                                                {"volume-kind", "squashfs"}}};
        const auto xml = ns::PropertyListSerialization::dataWithPropertyList(
            ns::Value(ns::Dictionary{{"system-entities", entities}}), ns::PropertyListFormat::XML);
        if (xml) out.write(reinterpret_cast<const char*>(xml->data()), static_cast<std::streamsize>(xml->size()));
    } else {
        // The same two entries as tab-separated lines; the first ends with an empty mount folder
        // field, so both have three columns.
        out << attached.device << "\tGUID_partition_scheme\t\n"
            << attached.device << "\tsquashfs\t" << attached.mountPoint << "\n";
    }
    out.flush();
    return 0;
}

// Serves detach and eject alike; verb is passed along only so that messages name the word the user
// typed.
int runEject(const std::string& verb, const std::vector<std::string>& a, std::ostream& err) {
    bool force = false;
    std::optional<std::string> target;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "-force")
            force = true;
        else if (!a[i].empty() && a[i][0] != '-' && !target)
            target = a[i];
        else
            return failed(err, verb, "usage: hdiutil " + verb + " [-force] <mount folder | /dev/loopN>");
    }
    if (!target) return failed(err, verb, "no device or mount folder given");
    std::string reason;
    return eject(*target, force, reason) ? 0 : failed(err, verb, reason);
}

// Options and image may come in any order, and a repeated option overrides the earlier one. A
// value is taken as it stands, even if it begins with a dash, because ++i steps over it.
int runCreate(const std::vector<std::string>& a, std::ostream& err) {
    std::optional<std::string> source, volumeName, image;
    bool overwrite = false;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "-srcfolder" && i + 1 < a.size())
            source = a[++i];
        else if (a[i] == "-volname" && i + 1 < a.size())
            volumeName = a[++i];
        else if (a[i] == "-ov")
            overwrite = true;
        else if (!a[i].empty() && a[i][0] != '-' && !image)
            image = a[i];
        else
            return failed(err, "create", "usage: hdiutil create -srcfolder <folder> -volname <name> [-ov] <image>");
    }
    if (!source || !volumeName || !image) return failed(err, "create", "-srcfolder, -volname and the image are needed");
    std::string reason;
    return createImage(*source, *volumeName, *image, overwrite, reason) ? 0 : failed(err, "create", reason);
}

// The form is fixed: with the verb there must be exactly four words, and -xml must be the second.
int runUdifrez(const std::vector<std::string>& a, std::ostream& err) {
    if (a.size() != 4 || a[1] != "-xml") return failed(err, "udifrez", "usage: hdiutil udifrez -xml <plist> <image>");
    ns::ErrorPtr error;
    // Read with the same size limit that applies to the property list inside an image.
    const auto data = ns::dataWithContentsOfFile(a[2], &error, di::kMaxPropertyListLength);
    const auto value = data ? ns::PropertyListSerialization::propertyListWithData(*data) : std::nullopt;
    // fork points into value, which therefore has to live until mergeResourceFork has returned.
    // Other top-level keys of the file are ignored.
    const ns::Value* fork = value ? value->find("resource-fork") : nullptr;
    if (!fork || !fork->dictionary())
        return failed(err, "udifrez", a[2] + " is not a property list with a \"resource-fork\" dictionary");
    std::string reason;
    return mergeResourceFork(a[3], *fork->dictionary(), reason) ? 0 : failed(err, "udifrez", reason);
}

}  // namespace

// Expects the verb as the first argument, without a program name before it, and returns the exit
// status: 0 for success, 1 for any failure. The whole list goes on to the parsers, which skip the
// verb themselves.
int runHdiutil(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    if (arguments.empty())
        return failed(err, "hdiutil", "usage: hdiutil create | udifrez | attach | detach | eject ...");
    const std::string& verb = arguments.front();
    if (verb == "attach") return runAttach(arguments, out, err);
    if (verb == "detach" || verb == "eject") return runEject(verb, arguments, err);
    if (verb == "create") return runCreate(arguments, err);
    if (verb == "udifrez") return runUdifrez(arguments, err);
    return failed(err, verb, "unknown verb");
}

}  // namespace sys::diskimages
