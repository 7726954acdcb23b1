/*
 * Gathers facts about the machine from small system files and libc calls, with each free function
 * reading afresh at every call. Plain text files go through one bounded reader, and their failures
 * come back as an empty text, a fallback or nullopt, while the OS version comes from a property
 * list and carries the reason for a failure in its result. HostChanges is the part with state: it
 * compares the host name and a file stamp with those of the previous question and drains a netlink
 * socket, so that a caller can keep facts until changed() gives true.
 */
#include "Frameworks/System/Host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Frameworks/Foundation/PropertyList.h"

namespace sys {

namespace {

constexpr std::streamsize kMaxFactFile = 64 * 1024;

// Reads into a buffer of fixed size instead of asking for the file's size first, since files under
// /proc report a size of 0. Content past the bound is cut off, not refused.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kMaxFactFile, '\0');
    in.read(text.data(), kMaxFactFile);
    // A file shorter than the buffer sets the fail and end bits, which is the normal case here.
    // Only the bad bit means a read error, and gcount gives the real length.
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

std::string trim(std::string s) {
    // isspace is undefined for negative values, so bytes of 0x80 and above must arrive as unsigned
    // char.
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t first = 0;
    while (first < s.size() && blank(static_cast<unsigned char>(s[first]))) ++first;
    return s.substr(first);
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool isHex(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// 32 hex digits, or a UUID with dashes, as an upper-case UUID text.
std::string formatUUID(const std::string& text) {
    // Dashes are dropped wherever they stand, so 0123456789abcdef0123456789abcdef, with or without
    // them, gives 01234567-89AB-CDEF-0123-456789ABCDEF.
    std::string digits;
    for (char c : text) {
        if (c != '-') digits += c;
    }
    // The length must be tested as well: isHex accepts an empty text, and the cuts below count on
    // 32 digits.
    if (digits.size() != 32 || !isHex(digits)) return "";
    digits = upper(digits);
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
           "-" + digits.substr(20);
}

}  // namespace

std::string platformUUID(const HostSources& sources) {
    std::error_code ec;
    // Existence decides, not readability. A process that may not read this file gets an empty text
    // instead of the machine id, so it does not report a different id than root does.
    if (std::filesystem::exists(sources.productUUID, ec)) {
        auto text = readSmallFile(sources.productUUID);
        return text ? formatUUID(trim(*text)) : "";
    }
    auto text = readSmallFile(sources.machineID);
    return text ? formatUUID(trim(*text)) : "";
}

std::string hostName() {
    char buffer[512] = {};
    // One byte is held back, so the zeroed buffer still ends in a NUL when a long name is cut.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "";
    return buffer;
}

std::string computerName(const HostSources& sources) {
    if (auto text = readSmallFile(sources.machineInfo)) {
        std::istringstream lines(*text);
        std::string line;
        while (std::getline(lines, line)) {
            // rfind from position 0 can only match at the start of the line, which makes it a
            // prefix test.
            if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
            std::string value = trim(line.substr(std::strlen("PRETTY_HOSTNAME=")));
            // Strips one pair of equal quotes. The size test keeps a lone quote from counting as
            // both ends. Escapes inside the quotes stay as written.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            // An empty value does not end the search: a later line may still give a name, and
            // otherwise the host name answers.
            if (!value.empty()) return value;
        }
    }
    return hostName();
}

// Takes up to three runs of digits parted by single dots and stops at the first thing that does
// not fit, leaving the remaining numbers 0. So "14.2" gives 14, 2, 0, and a text that does not
// begin with a digit gives 0, 0, 0.
OSVersion parseVersion(const std::string& text) {
    OSVersion version;
    int* parts[] = {&version.major, &version.minor, &version.patch};
    size_t at = 0;
    for (int* part : parts) {
        if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) break;
        long value = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            // Clamped after each digit, so a run of digits of any length cannot overflow the long
            // or the later cast to int.
            value = std::min(value * 10 + (text[at] - '0'), 1000000L);
            ++at;
        }
        *part = static_cast<int>(value);
        if (at >= text.size() || text[at] != '.') break;
        ++at;
    }
    return version;
}

OSVersion osVersion(const HostSources& sources) {
    const std::string file = sources.systemVersionPlist.string();
    const auto unknown = [](std::string error) {
        OSVersion version;
        // The message is built before the error is moved from; the other order would leave the
        // brackets without their text.
        version.versionString = "Version unknown (" + error + ")";
        version.error = std::move(error);
        return version;
    };
    ns::ErrorPtr error;
    const auto plist = ns::dictionaryWithContentsOfFile(sources.systemVersionPlist, &error);
    if (!plist) {
        if (error && error->domain() == ns::NSCocoaErrorDomain && error->code() == ns::NSFileReadNoSuchFileError)
            return unknown("the system version file " + file + " is missing");
        if (error && error->domain() == ns::NSCocoaErrorDomain && error->code() == ns::NSFileReadCorruptFileError)
            return unknown("the system version file " + file + " is damaged: not a property list of a dictionary");
        return unknown("the system version file " + file +
                       " cannot be read: " + (error ? error->localizedDescription() : std::string("unknown error")));
    }
    // Keeps three cases apart: an empty text for an absent key, nullopt for a value that is not a
    // string, else the text. That lets build and name be absent while a wrong type is still
    // refused.
    const auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = plist->find(key);
        if (it == plist->end()) return std::string();
        if (!it->second.string()) return std::nullopt;
        return *it->second.string();
    };
    const auto damaged = [&](const std::string& what) {
        return unknown("the system version file " + file + " is damaged: " + what);
    };
    const auto product = text("ProductVersion");
    const auto build = text("ProductBuildVersion");
    const auto name = text("ProductName");
    // The empty test also protects the front() and back() calls in the check that follows.
    if (!product || product->empty()) return damaged("no ProductVersion text");
    // Digits and dots only, from a digit, so that the numbers are the whole text ("14", "14.2.1").
    const bool numeric = product->size() <= 32 && std::isdigit(static_cast<unsigned char>(product->front())) &&
                         std::all_of(product->begin(), product->end(),
                                     [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); }) &&
                         product->back() != '.' && product->find("..") == std::string::npos;
    if (!numeric) return damaged("ProductVersion is not a version number");
    if (!build || !name) return damaged("ProductBuildVersion and ProductName must be texts");
    const auto printable = [](const std::string& value) {
        return std::all_of(value.begin(), value.end(),
                           [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F; });
    };
    // Both texts end up in the result, so they are held to 64 bytes each and no control
    // characters. Bytes of 0x80 and above pass, which admits UTF-8.
    if (!printable(*build) || !printable(*name) || build->size() > 64 || name->size() > 64)
        return damaged("ProductBuildVersion or ProductName holds control characters or is too long");
    OSVersion version = parseVersion(*product);
    // "14.2.1" with build "23C71" gives "Version 14.2.1 (Build 23C71)"; without a build the
    // bracket is left out.
    version.versionString = "Version " + *product + (build->empty() ? "" : " (Build " + *build + ")");
    if (!name->empty()) version.productName = *name;
    return version;
}

std::string model(const HostSources& sources) {
    auto text = readSmallFile(sources.productName);
    return text ? trim(*text) : "";
}

std::string machineName(const std::string& kernelMachine) {
    return kernelMachine == "aarch64" ? "arm64" : kernelMachine;
}

std::string machine() {
    struct utsname name {};
    if (::uname(&name) != 0) return "";
    return machineName(name.machine);
}

std::optional<int64_t> bootTime(const HostSources& sources) {
    auto text = readSmallFile(sources.procStat);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("btime ", 0) != 0) continue;
        try {
            size_t used = 0;
            const std::string value = trim(line.substr(6));
            const long long seconds = std::stoll(value, &used);
            // stoll stops quietly at the first character that is no digit, so comparing the used
            // length refuses a value such as "123x".
            if (used == value.size() && seconds > 0) return seconds;
        } catch (const std::exception&) {
        }
        // The first btime line settles the answer. A value without digits or out of range makes
        // stoll throw, and it ends here just like zero or trailing text.
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> ipAddresses() {
    std::vector<std::string> addresses;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        // An interface can be listed without an address. Entries of families other than IPv4 and
        // IPv6 fall through both branches, while loopback addresses are kept.
        if (!entry->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) addresses.emplace_back(text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (!::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) continue;
            std::string address = text;
            // A link-local address is only meaningful together with its interface: fe80::1 on eth0
            // becomes "fe80::1%eth0".
            if (in6->sin6_scope_id != 0 && entry->ifa_name) address += std::string("%") + entry->ifa_name;
            addresses.push_back(address);
        }
    }
    ::freeifaddrs(list);
    return addresses;
}

namespace {

// What tells a rewritten file from the one read before: its identity, size and change time.
std::string fileStamp(const std::filesystem::path& path) {
    struct stat info {};
    // A file that cannot be examined has a stamp of its own, so its appearing or vanishing shows
    // as a change too.
    if (::stat(path.c_str(), &info) != 0) return "none";
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
           std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
}

}  // namespace

// Each failure leaves socket_ at -1, which changed() takes as "cannot tell" and answers with true.
HostChanges::HostChanges(const HostSources& sources) : machineInfo_(sources.machineInfo) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Binding with these groups joins them. From then on the kernel queues link and address
    // messages on the socket until changed() reads them.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return;
    }
    // Stored only once the bind has succeeded; the failure path has closed its descriptor, so the
    // destructor closes just a working one.
    socket_ = fd;
}

HostChanges::~HostChanges() {
    if (socket_ >= 0) ::close(socket_);
}

bool HostChanges::changed() {
    bool changed = !asked_ || socket_ < 0;
    asked_ = true;
    if (socket_ >= 0) {
        // Any message is a change; an overflow (ENOBUFS) lost some, which counts as one too.
        char buffer[8192];
        // Empties the whole queue, so that several messages make one change and none is left over
        // to make the next answer true. The content is not parsed, hence a message cut to the
        // buffer does no harm.
        for (;;) {
            const ssize_t got = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0 || (got < 0 && errno == ENOBUFS)) {
                changed = true;
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            // Mostly EAGAIN, meaning the queue is empty. What arrives after this point is reported
            // at the next question.
            break;
        }
    }
    // The name and the stamp are compared even when a change is already known. Skipping them would
    // leave old values stored, and the next question would report the same change again.
    std::string name = hostName();
    if (name != hostName_) {
        hostName_ = std::move(name);
        changed = true;
    }
    std::string stamp = fileStamp(machineInfo_);
    if (stamp != machineInfoStamp_) {
        machineInfoStamp_ = std::move(stamp);
        changed = true;
    }
    return changed;
}

}  // namespace sys
