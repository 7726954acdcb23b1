/*
 * Turns platform tags into descriptions and picks, from a list of candidates, the one that fits a
 * given machine. TryParse looks for a tag among the fixed names first and splits it at colons only
 * when none is equal. SelectMatch drops duplicate candidates, has IsMatch grade the rest and lets
 * a single exact version match outrank the wildcard ones. An outcome without a single winner is an
 * empty optional, not an exception. ToString supplies the text on which both ordering and equality
 * rest.
 */
#include "Common/PlatformKit/core/PlatformDescription.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"

namespace pk {

namespace {

// Each name given here is one that ParseOSType reads back to the same value, for example "sunos"
// for Solaris; "unknown" is not in its table and so falls through to Unknown.
const char* OSTypeText(OSType value) {
    switch (value) {
        case OSType::Aix:
            return "aix";
        case OSType::Hpux:
            return "hpux";
        case OSType::Linux:
            return "linux";
        case OSType::Mac:
            return "macos";
        case OSType::Solaris:
            return "sunos";
        case OSType::Windows:
            return "windows";
        default:
            return "unknown";
    }
}

const char* ArchitectureText(Architecture value) {
    switch (value) {
        case Architecture::Misl:
            return "misl";
        case Architecture::X86:
            return "x86";
        case Architecture::X64:
            return "x64";
        case Architecture::Ppc:
            return "ppc";
        case Architecture::Sparc:
            return "sparc";
        case Architecture::Ia64:
            return "ia64";
        case Architecture::Arm:
            return "Arm";
        default:
            return "unknown";
    }
}

const char* DistributionText(OSDistributionType value) {
    // Indexed by the enumeration's numeric value, so the order must follow OSDistributionType
    // exactly.
    static const char* const texts[] = {"unknown", "redhat", "rocky", "centos", "ubuntu", "oracle", "sles", "amzn"};
    // The unsigned cast turns a negative value into a large index, so the one upper bound check
    // below covers both ends.
    const auto index = static_cast<uint32_t>(value);
    return index < std::size(texts) ? texts[index] : "unknown";
}

struct FixedTag {
    const char* tag;
    OSType osType;
    const char* version;
    Architecture architecture;
    const char* distribution;
};

// A version ending in "*" is a prefix for IsMatch, and a distribution of "*" accepts any. The two
// Amzn versions carry no star and need an equal version: a pattern of "2*" would also take in
// "2023".
constexpr FixedTag kFixedTags[] = {
    {"Win32", OSType::Windows, "*", Architecture::X86, "*"},
    {"Win64", OSType::Windows, "*", Architecture::X64, "*"},
    {"AnyCpu", OSType::Windows, "*", Architecture::Misl, "*"},
    {"Mac64", OSType::Mac, "*", Architecture::X64, "*"},
    {"RedHat7-64", OSType::Linux, "7*", Architecture::X64, "redhat"},
    {"RedHat8-64", OSType::Linux, "8*", Architecture::X64, "redhat"},
    {"RedHat9-64", OSType::Linux, "9*", Architecture::X64, "redhat"},
    {"Rocky8-64", OSType::Linux, "8*", Architecture::X64, "rocky"},
    {"Rocky9-64", OSType::Linux, "9*", Architecture::X64, "rocky"},
    {"CentOS7-64", OSType::Linux, "7*", Architecture::X64, "centos"},
    {"Ubuntu20-64", OSType::Linux, "20*", Architecture::X64, "ubuntu"},
    {"Ubuntu22-64", OSType::Linux, "22*", Architecture::X64, "ubuntu"},
    {"Ubuntu24-64", OSType::Linux, "24*", Architecture::X64, "ubuntu"},
    {"Oracle7-64", OSType::Linux, "7*", Architecture::X64, "oracle"},
    {"Oracle8-64", OSType::Linux, "8*", Architecture::X64, "oracle"},
    {"Oracle9-64", OSType::Linux, "9*", Architecture::X64, "oracle"},
    {"Sles12-64", OSType::Linux, "12*", Architecture::X64, "sles"},
    {"Sles15-64", OSType::Linux, "15*", Architecture::X64, "sles"},
    {"Amzn2-64", OSType::Linux, "2", Architecture::X64, "amzn"},
    {"Amzn2023-64", OSType::Linux, "2023", Architecture::X64, "amzn"},
};

// How a candidate's version fits: Exact for equal text, Wildcard for a matching prefix before the
// star.
enum class MatchGrade { None = 0, Exact = 1, Wildcard = 2 };

// The arguments are not interchangeable: only the candidate's "*" works as a wildcard, while a
// star in the platform's own fields is compared as plain text.
MatchGrade IsMatch(const CPlatformDescription& platform, const CPlatformDescription& candidate) {
    if (platform.GetOSType() != candidate.GetOSType()) return MatchGrade::None;
    if (platform.GetArchitecture() != candidate.GetArchitecture()) return MatchGrade::None;
    if (platform.GetDistribution() != candidate.GetDistribution() && candidate.GetDistribution() != "*") {
        return MatchGrade::None;
    }
    const std::string& wanted = candidate.GetVersion();
    const std::string& actual = platform.GetVersion();
    // Without a trailing star the whole text must be equal, so "8" does not match "8.6". An empty
    // wanted version matches only an empty actual one, and testing for it first keeps back() off
    // an empty string.
    if (wanted.empty() || wanted.back() != '*') return wanted == actual ? MatchGrade::Exact : MatchGrade::None;
    // The star itself is not compared. For "22*" the prefix is 2 characters, so "22.04" matches
    // and "20.04" does not; for "*" alone it is 0 and any version matches, an empty one included.
    const size_t prefix = wanted.size() - 1;
    if (actual.size() < prefix) return MatchGrade::None;
    return actual.compare(0, prefix, wanted, 0, prefix) == 0 ? MatchGrade::Wildcard : MatchGrade::None;
}

}  // namespace

OSType ParseOSType(const char* text) {
    static const std::pair<const char*, OSType> table[] = {
        {"aix", OSType::Aix},         {"Aix", OSType::Aix},         {"hpux", OSType::Hpux},
        {"Hpux", OSType::Hpux},       {"linux", OSType::Linux},     {"Linux", OSType::Linux},
        {"macos", OSType::Mac},       {"Mac", OSType::Mac},         {"sunos", OSType::Solaris},
        {"Solaris", OSType::Solaris}, {"windows", OSType::Windows}, {"Windows", OSType::Windows},
    };
    // strcmp needs a real string, so null is answered before the table is searched.
    if (text == nullptr) return OSType::Unknown;
    for (const auto& [name, value] : table) {
        if (std::strcmp(text, name) == 0) return value;
    }
    return OSType::Unknown;
}

Architecture ParseArchitecture(const char* text) {
    static const std::pair<const char*, Architecture> table[] = {
        {"misl", Architecture::Misl}, {"Any", Architecture::Misl},    {"x86", Architecture::X86},
        {"x64", Architecture::X64},   {"amd64", Architecture::X64},   {"x86_64", Architecture::X64},
        {"ppc", Architecture::Ppc},   {"sparc", Architecture::Sparc}, {"ia64", Architecture::Ia64},
        {"arm", Architecture::Arm},
    };
    if (text == nullptr) return Architecture::Unknown;
    for (const auto& [name, value] : table) {
        if (std::strcmp(text, name) == 0) return value;
    }
    return Architecture::Unknown;
}

CPlatformDescription::CPlatformDescription(OSType osType, std::string version, Architecture architecture,
                                           OSDistributionType distribution)
    : CPlatformDescription(osType, std::move(version), architecture, std::string(DistributionText(distribution))) {}

CPlatformDescription::CPlatformDescription(OSType osType, std::string version, Architecture architecture,
                                           std::string distribution)
    : m_osType(osType),
      m_version(std::move(version)),
      m_architecture(architecture),
      m_distribution(std::move(distribution)) {}

qvstd::optional<CPlatformDescription> CPlatformDescription::TryParse(const std::string& tag) {
    for (const FixedTag& fixed : kFixedTags) {
        // The comparison is case-sensitive and covers the whole tag, so "win64" is not found here
        // and goes on to the colon form.
        if (tag == fixed.tag) {
            return CPlatformDescription(fixed.osType, fixed.version, fixed.architecture,
                                        std::string(fixed.distribution));
        }
    }
    const std::vector<std::string> parts = CString::Split(tag, ":", StringComparison::Ordinal);
    // Only the number of parts decides whether the tag is accepted; an unrecognized OS or
    // architecture still gives a description, with Unknown in that field.
    if (parts.size() == 4) {
        // The tag's order differs from the constructor's: "linux:ubuntu:22*:x64" has the
        // distribution in parts[1] and the version in parts[2].
        return CPlatformDescription(ParseOSType(parts[0].c_str()), parts[2], ParseArchitecture(parts[3].c_str()),
                                    parts[1]);
    }
    if (CTrace::ShouldTrace(TraceLevel::Error)) {
        CTrace::Trace('E', __FILE__, __LINE__, "Unsupported platform tag: '%s'", tag.c_str());
    }
    return {};
}

std::string CPlatformDescription::ToString() const {
    return std::string(OSTypeText(m_osType)) + ":" + m_distribution + ":" + m_version + ":" +
           ArchitectureText(m_architecture);
}

// This is text order, not version order: with the other fields equal, "10*" sorts before "7*".
// SelectMatch needs it only to bring equal candidates together.
bool operator<(const CPlatformDescription& a, const CPlatformDescription& b) { return a.ToString() < b.ToString(); }

bool operator==(const CPlatformDescription& a, const CPlatformDescription& b) { return a.ToString() == b.ToString(); }

qvstd::optional<CPlatformDescription> SelectMatch(std::vector<CPlatformDescription> candidates,
                                                  const CPlatformDescription& platform) {
    // unique removes only neighbours, so sorting must come first. Without this step a candidate
    // listed twice would count as two matches and make the choice ambiguous. The list is a
    // by-value parameter, so the caller's order is untouched.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    // Both lists point into candidates, which must not be changed from here on; the result is
    // copied out before it goes away.
    std::vector<const CPlatformDescription*> exact;
    std::vector<const CPlatformDescription*> wildcard;
    for (const CPlatformDescription& candidate : candidates) {
        switch (IsMatch(platform, candidate)) {
            case MatchGrade::Exact:
                exact.push_back(&candidate);
                break;
            case MatchGrade::Wildcard:
                wildcard.push_back(&candidate);
                break;
            case MatchGrade::None:
                break;
        }
    }

    // Distinct exact matches share OS, architecture and version, so they differ in distribution,
    // one naming it and one using "*". Neither is preferred, and wildcard matches are not
    // consulted as a way out.
    if (exact.size() > 1) {
        if (CTrace::ShouldTrace(TraceLevel::Warning)) {
            CTrace::Trace('W', __FILE__, __LINE__, "Ambiguous exact version match for platform: '%s'",
                          platform.ToString().c_str());
        }
        return {};
    }
    if (exact.size() == 1) return *exact.front();
    if (wildcard.empty()) return {};

    const CPlatformDescription* best = nullptr;
    bool tied = false;
    for (const CPlatformDescription* candidate : wildcard) {
        // Every wildcard here already matches the platform, so a longer version text means a more
        // specific prefix: for "22.04", "22.*" beats "22*", which beats "*". A longer one also
        // cancels a tie found among shorter ones.
        if (best == nullptr || candidate->GetVersion().size() > best->GetVersion().size()) {
            best = candidate;
            tied = false;
        } else if (candidate->GetVersion().size() == best->GetVersion().size()) {
            // Equal length means the same prefix, so the two differ in distribution:
            // "linux:ubuntu:22*:x64" and "linux:*:22*:x64" tie on an Ubuntu 22.04 machine, and the
            // result is empty unless a longer pattern follows.
            tied = true;
        }
    }
    if (tied) {
        if (CTrace::ShouldTrace(TraceLevel::Warning)) {
            CTrace::Trace('W', __FILE__, __LINE__, "Ambiguous wildcard version match for platform: '%s'",
                          platform.ToString().c_str());
        }
        return {};
    }
    return *best;
}

}  // namespace pk
