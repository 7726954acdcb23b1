/*
 * Keeps a record of each installed component as two files named after its identifier, and answers
 * pkgutil's questions from them. writeReceipt puts down the Bom text and then the property list.
 * The listing of packages goes by the property lists alone, while the listing of a package's files
 * goes by the Bom alone. An identifier that comes from a caller or from the disk must be a plain
 * one before it is used to look up or remove a receipt. The functions share nothing but the folder
 * passed to them.
 */
#include "tools/pkginstall/Receipts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Frameworks/Foundation/AtomicFile.h"
#include "Frameworks/Foundation/PropertyList.h"

namespace pkginstall {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxBomFile = 64ull * 1024 * 1024;

// A regular file of at most `limit` bytes, not through a link at its last component and never hanging on a
// FIFO.
std::optional<std::string> readBounded(const fs::path& path, size_t limit) {
    // The type and size checks below use this descriptor, not the path again, so the file that was
    // checked is the file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) <= limit) {
        std::string bytes;
        char buffer[65536];
        ssize_t n = 0;
        // The size was taken before reading and the file may still grow, so the loop counts the
        // bytes again and stops soon after the limit is passed.
        while (bytes.size() <= limit && (n = ::read(fd, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<size_t>(n));
        // Only a zero from read means the end was reached. A read error leaves n at -1 and an
        // overlong file leaves it positive, so neither gives a partial text.
        if (n == 0 && bytes.size() <= limit) text = std::move(bytes);
    }
    ::close(fd);
    return text;
}

bool writeText(const fs::path& path, const std::string& text) {
    // The && chain stops at the first failure, so a file whose write failed is never committed.
    auto file = ns::AtomicFile::create(path, 0644);
    return file && file->write(text.data(), text.size()) && file->commit();
}

}  // namespace

bool writeReceipt(const fs::path& folder, const PackageInfo& info, const std::string& bomText,
                  const std::string& packageFileName, std::string& error) {
    // "/usr/local/x" becomes "usr/local/x" and "/" becomes an empty prefix. The location must not
    // be empty, as substr(1) would throw.
    const std::string prefix = info.installLocation == "/" ? std::string() : info.installLocation.substr(1);
    const ns::Dictionary receipt{
        {"PackageIdentifier", ns::Value(info.identifier)}, {"PackageVersion", ns::Value(info.version)},
        {"InstallPrefixPath", ns::Value(prefix)},          {"InstallDate", ns::Value(ns::Date::now())},
        {"PackageFileName", ns::Value(packageFileName)},   {"InstallProcessName", ns::Value("installer")}};
    ns::ErrorPtr failure;
    // The Bom goes first because the property list is what makes a package show up in --pkgs; if
    // the Bom fails, the property list is not attempted.
    if (!writeText(folder / (info.identifier + ".bom"), bomText) ||
        !ns::writePropertyListToFile(receipt, folder / (info.identifier + ".plist"), &failure, 0644)) {
        // failure is filled only by the property list writer, so after a failed Bom write it is
        // still null and the reason is taken from errno.
        error = "cannot write the receipt of " + info.identifier +
                (failure ? ": " + failure->localizedDescription() : ": " + std::string(std::strerror(errno)));
        return false;
    }
    return true;
}

std::vector<std::string> receiptIdentifiers(const fs::path& folder) {
    std::vector<std::string> ids;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        // is_regular_file follows links, so a link to a regular file has to be ruled out
        // separately.
        if (path.extension() != ".plist" || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const std::string id = path.stem().string();
        // Applies the same test as receiptFiles and --forget, so an identifier listed here is one
        // they accept.
        if (isPlainIdentifier(id)) ids.push_back(id);
    }
    // A directory is iterated in no particular order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<std::vector<std::string>> receiptFiles(const fs::path& folder, const std::string& identifier) {
    if (!isPlainIdentifier(identifier)) return std::nullopt;
    const auto text = readBounded(folder / (identifier + ".bom"), kMaxBomFile);
    if (!text) return std::nullopt;
    std::string error;
    const auto bom = parseBom(*text, error);
    if (!bom) return std::nullopt;
    std::vector<std::string> paths;
    for (const auto& entry : *bom) paths.push_back(entry.path);
    return paths;
}

int runPkgutil(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
               const fs::path& folder) {
    const auto noReceipt = [&](const std::string& id) {
        out << "No receipt for '" << id << "' found at '/'." << std::endl;
        return 1;
    };
    if (arguments.size() == 1 && arguments[0] == "--pkgs") {
        for (const auto& id : receiptIdentifiers(folder)) out << id << "\n";
        out.flush();
        return 0;
    }
    if (arguments.size() == 2 && arguments[0] == "--files") {
        const auto files = receiptFiles(folder, arguments[1]);
        // A Bom without entries gives an empty list, not a missing one, and ends with status 0 and
        // no output.
        if (!files) return noReceipt(arguments[1]);
        for (const auto& path : *files) out << path << "\n";
        out.flush();
        return 0;
    }
    if (arguments.size() == 2 && arguments[0] == "--forget") {
        const std::string& id = arguments[1];
        // Comes before any look at the identifier, so an ordinary user gets this answer whether or
        // not the receipt exists.
        if (::geteuid() != 0) {
            err << "pkgutil: Must be run as root to forget a package." << std::endl;
            return 1;
        }
        // The identifier becomes a file name only when it is a plain one.
        if (!isPlainIdentifier(id)) return noReceipt(id);
        // Both removals run before either result is looked at, so a receipt with only one of its
        // two files left can still be forgotten.
        const bool plist = ::unlink((folder / (id + ".plist")).c_str()) == 0;
        const bool bom = ::unlink((folder / (id + ".bom")).c_str()) == 0;
        if (!plist && !bom) return noReceipt(id);
        out << "Forgot package '" << id << "' on '/'." << std::endl;
        return 0;
    }
    err << "usage: pkgutil --pkgs | --files <package-id> | --forget <package-id>" << std::endl;
    return 1;
}

}  // namespace pkginstall
