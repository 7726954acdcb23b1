// Facts about this machine that the agent reports: its platform UUID, names, OS version, model, boot time
// and addresses. Every source is a path or value that tests can replace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sys {

struct HostSources {
    // Readable by root only; when it exists no other source is used (another one would change the id).
    std::filesystem::path productUUID = "/sys/class/dmi/id/product_uuid";
    std::filesystem::path machineID = "/etc/machine-id";
    std::filesystem::path systemVersionPlist = "/System/Library/CoreServices/SystemVersion.plist";
    std::filesystem::path machineInfo = "/etc/machine-info";
    std::filesystem::path productName = "/sys/class/dmi/id/product_name";
    std::filesystem::path procStat = "/proc/stat";
};

// The machine's UUID in upper case ("8-4-4-4-12"); empty when it cannot be read.
std::string platformUUID(const HostSources& sources = {});

// gethostname's text.
std::string hostName();
// The user-visible computer name: PRETTY_HOSTNAME of the machine information, else the host name.
std::string computerName(const HostSources& sources = {});

struct OSVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    // "Version 14.2.1 (Build 23C71)"; "Version unknown (<error>)" when the file could not be used.
    std::string versionString;
    // "macOS" unless the file names its product otherwise.
    std::string productName = "macOS";
    // Why the version is unknown; empty when it was read.
    std::string error;
};
// From the system version property list that the stand-ins' installed layout provides. A missing or
// damaged file leaves the version unknown and says why: the Linux release is not this platform's version.
OSVersion osVersion(const HostSources& sources = {});
// The "major.minor.patch" numbers of a release text ("6.1.0-18-amd64" gives 6, 1, 0).
OSVersion parseVersion(const std::string& text);

// The hardware model name; empty when unknown.
std::string model(const HostSources& sources = {});

// The hardware's machine name as the platform names it: "arm64" for the kernel's "aarch64", else the kernel's
// own ("x86_64"); empty when unknown.
std::string machine();
std::string machineName(const std::string& kernelMachine);

// Boot time in seconds since the epoch, when known.
std::optional<int64_t> bootTime(const HostSources& sources = {});

// The host's IPv4 and IPv6 addresses as texts, link-local ones with their "%<interface>" suffix.
std::vector<std::string> ipAddresses();

// Whether the host's names or interfaces may have changed since the last question, for a reader that keeps
// them: a routing netlink subscription to links and addresses, read only when asked (nothing is woken
// meanwhile), the host name and the machine information file compared. Without a subscription every answer
// is true. One reader at a time.
class HostChanges {
public:
    explicit HostChanges(const HostSources& sources = {});
    ~HostChanges();
    HostChanges(const HostChanges&) = delete;
    HostChanges& operator=(const HostChanges&) = delete;

    // True at the first question, after a link or address change, a lost notification, a new host name or
    // a changed machine information file.
    bool changed();

private:
    std::filesystem::path machineInfo_;
    int socket_ = -1;
    bool asked_ = false;
    std::string hostName_;
    std::string machineInfoStamp_;
};

}  // namespace sys
