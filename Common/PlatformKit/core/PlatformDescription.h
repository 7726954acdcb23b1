#pragma once
// pk::CPlatformDescription: a kind of machine (OS, OS version or version prefix ending in "*",
// processor architecture, Linux distribution or "*"), as policies tag their install packages and as the
// environment describes the running machine.

#include <cstdint>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Optional.h"

namespace pk {

enum class OSType : int32_t { Unknown = 0, Aix = 1, Hpux = 2, Linux = 3, Mac = 4, Solaris = 5, Windows = 6 };

enum class Architecture : int32_t { Unknown = 0, Misl = 1, X86 = 2, X64 = 3, Ppc = 4, Sparc = 5, Ia64 = 6, Arm = 7 };

enum class OSDistributionType : int32_t {
    Unknown = 0,
    RedHat = 1,
    Rocky = 2,
    CentOS = 3,
    Ubuntu = 4,
    Oracle = 5,
    Sles = 6,
    Amzn = 7,
};

// Exact, case-sensitive table lookups; any other text gives Unknown.
OSType ParseOSType(const char* text);
Architecture ParseArchitecture(const char* text);

class CPlatformDescription {
public:
    CPlatformDescription() = default;  // unknown OS and architecture, any version, any distribution
    // The distribution is kept as its text ("unknown" for a value outside the enumeration).
    CPlatformDescription(OSType osType, std::string version, Architecture architecture,
                         OSDistributionType distribution);
    CPlatformDescription(OSType osType, std::string version, Architecture architecture, std::string distribution);

    // A fixed tag ("Win64", "Mac64", "RedHat8-64", ...) or "os:distribution:version:architecture";
    // anything else gives an empty optional and an error trace line.
    static qvstd::optional<CPlatformDescription> TryParse(const std::string& tag);

    // "os:distribution:version:architecture".
    std::string ToString() const;

    OSType GetOSType() const { return m_osType; }
    const std::string& GetVersion() const { return m_version; }
    Architecture GetArchitecture() const { return m_architecture; }
    const std::string& GetDistribution() const { return m_distribution; }

    // By ToString text.
    friend bool operator<(const CPlatformDescription& a, const CPlatformDescription& b);
    friend bool operator==(const CPlatformDescription& a, const CPlatformDescription& b);

private:
    OSType m_osType = OSType::Unknown;
    std::string m_version = "*";
    Architecture m_architecture = Architecture::Unknown;
    std::string m_distribution = "*";
};

// The candidate that fits the platform: the one exact version match, else the wildcard match with the
// longest version prefix; empty when none fits or the choice is ambiguous (with a warning trace line).
qvstd::optional<CPlatformDescription> SelectMatch(std::vector<CPlatformDescription> candidates,
                                                  const CPlatformDescription& platform);

}  // namespace pk
