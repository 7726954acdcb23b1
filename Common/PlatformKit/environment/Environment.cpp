/*
 * Turns raw machine facts into the names, id and descriptions the agent reports. The constructor
 * derives the host names and the agent id once and keeps them, so those getters return fixed text.
 * Versions, addresses, uptime and users are asked of the facts object at each call and can change
 * during the object's life. The free functions at the end answer processor questions from the same
 * facts interface, without an environment object.
 */
#include "Common/PlatformKit/environment/Environment.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <sstream>

#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/PlatformFacts.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/crypto/Hash.h"

namespace pk {

const char* OSFamilyText(OSType type) {
    switch (type) {
        case OSType::Aix:
            return "Aix";
        case OSType::Hpux:
            return "Hpux";
        case OSType::Linux:
            return "Linux";
        case OSType::Mac:
            return "Mac";
        case OSType::Solaris:
            return "Solaris";
        case OSType::Windows:
            return "Windows";
        default:
            return "Unknown";
    }
}

namespace {

// A SHA-1 digest has 20 bytes, so the result has 40 hex digits, for empty text too.
std::string Sha1UpperHex(const std::string& text) {
    auto digest = crypto::HashAlgorithm::Create(crypto::SHA1);
    digest->Update(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    const auto bytes = digest->Finalize();
    return CConvert::ToHexString(bytes.data(), bytes.size());
}

}  // namespace

struct CEnvironment::impl {
    std::shared_ptr<const IPlatformFacts> facts;
    std::string agentId;
    std::string hostName;
    std::string fqdn;
    std::string dnsDomain;
    std::string netbiosDomain;

    // Splits the host name into a short name and a domain, in this order: by the computer name,
    // else at the first dot, else with "local" as the domain. All three names start as the full
    // host name, so a branch that finds nothing to split leaves them equal for the size check
    // below.
    void ComputeFQDN() {
        static constexpr size_t MaxNetbiosLength = 15;
        const std::string h = facts->HostName();
        fqdn = h;
        hostName = h;
        dnsDomain = h;
        std::string c = facts->ComputerName();
        // The cast to unsigned char matters: std::tolower is undefined for negative values, which
        // bytes above 127 can be as plain char.
        std::transform(c.begin(), c.end(), c.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        // "Alices Mac" becomes "alices-mac" here. The host name is not lower-cased, so
        // "Alices-Mac.corp" does not match it and is split at its first dot instead.
        std::replace(c.begin(), c.end(), ' ', '-');
        // The computer name counts only as the host name's whole first part: "alices-mac" is no part of
        // "alices-macbook.corp", and an empty name is no part of any.
        if (!c.empty() && h.rfind(c, 0) == 0 && (h.size() == c.size() || h[c.size()] == '.')) {
            // A computer name may hold dots itself: "Alice.Mac" with host "alice.mac.corp" gives
            // "alice.mac" and "corp", where a split at the first dot would give "alice" and
            // "mac.corp".
            hostName = c;
            if (h.size() > c.size()) dnsDomain = h.substr(c.size() + 1);
        } else if (auto dot = h.find('.'); dot != std::string::npos) {
            hostName = h.substr(0, dot);
            dnsDomain = h.substr(dot + 1);
        }
        // Equal sizes mean that nothing was split off. A bare "m" gets the domain "local" and the
        // full name "m.local".
        if (hostName.size() == fqdn.size()) {
            dnsDomain = "local";
            fqdn = hostName + ".local";
        }
        // Cut at a character's start, so that the text stays UTF-8.
        size_t cut = std::min(dnsDomain.size(), MaxNetbiosLength);
        while (cut > 0 && cut < dnsDomain.size() && (static_cast<unsigned char>(dnsDomain[cut]) & 0xC0) == 0x80) --cut;
        // With 14 ASCII letters and then a two-byte character, byte 15 is that character's second
        // byte, so the cut moves back to 14. With 13 letters the character ends exactly at 15 and
        // is kept.
        netbiosDomain = dnsDomain.substr(0, cut);
    }

    void ComputeAgentID() { agentId = Sha1UpperHex(facts->PlatformUUID()); }
};

CEnvironment::CEnvironment() : CEnvironment(std::shared_ptr<const IPlatformFacts>(CreatePlatformFacts())) {}

// The facts must be stored before the two computations, which read them through the impl.
CEnvironment::CEnvironment(std::shared_ptr<const IPlatformFacts> facts) : m_impl(std::make_unique<impl>()) {
    m_impl->facts = std::move(facts);
    m_impl->ComputeFQDN();
    m_impl->ComputeAgentID();
}

CEnvironment::~CEnvironment() = default;

// The argument has no effect on the id.
std::string CEnvironment::ComputeAgentId(bool) const { return m_impl->agentId; }
std::string CEnvironment::GetHostName() const { return m_impl->hostName; }
std::string CEnvironment::GetDnsDomain() const { return m_impl->dnsDomain; }
std::string CEnvironment::GetFqdn() const { return m_impl->fqdn; }
std::string CEnvironment::GetNetbiosDomain() const { return m_impl->netbiosDomain; }

CPlatformDescription CEnvironment::GetPlatformDescription() const {
    const auto v = m_impl->facts->OSVersion();
    return CPlatformDescription(OSType::Mac, CString::Format("%d.%d.%d", v.major, v.minor, v.patch), Architecture::X64,
                                std::string("*"));
}

CPlatformInformation CEnvironment::GetPlatformInfo() const {
    const auto v = m_impl->facts->OSVersion();
    CPlatformInformation info;
    // For product name "macOS" and version string "Version 14.2.1 (Build 23C71)" this gives "macOS
    // Version 14.2.1 (Build 23C71)".
    info.osName = (v.productName.empty() ? std::string("macOS") : v.productName) + " " + v.versionString;
    info.culture = m_impl->facts->PreferredLanguage();
    info.platformProperties["model"] = m_impl->facts->Model();
    info.osFamily = OSType::Mac;
    info.version = CString::Format("%d.%d.%d", v.major, v.minor, v.patch);
    info.architecture = static_cast<uint16_t>(Architecture::X64);
    return info;
}

detail::CJsonCoreObject CPlatformInformation::ToJson() const {
    detail::CJsonCoreObject json;
    json.Add("osFamily", std::string(OSFamilyText(osFamily)));
    json.Add("culture", culture);
    json.Add("osName", osName);
    json.Add("spName", spName);
    json.Add("version", version);
    detail::CJsonCoreObject properties;
    for (const auto& [key, value] : platformProperties) properties.Add(key, value);
    // Added apart from the map because the map holds only strings, while the architecture is
    // written as a number.
    properties.Add("architecture", architecture);
    json.Add("platformProperties", properties);
    return json;
}

std::vector<std::string> CEnvironment::GetIpAddresses() const {
    auto addresses = m_impl->facts->IpAddresses();
    // Drops addresses that carry a scope, such as "fe80::1%lo0", and keeps the others in their
    // order.
    addresses.erase(std::remove_if(addresses.begin(), addresses.end(),
                                   [](const std::string& a) { return a.find('%') != std::string::npos; }),
                    addresses.end());
    return addresses;
}

CNetworkInterfaceDetails CEnvironment::GetDefaultNetworkInterfaceDetails() const { return {}; }

int64_t CEnvironment::GetSecondsSinceLastReboot() const {
    // Cleared first so that an error left by an earlier call is not reported as the reason for a
    // missing boot time. ENOENT stands in when the query sets no error.
    errno = 0;
    const auto boot = m_impl->facts->BootTime();
    if (!boot) {
        const int error = errno ? errno : ENOENT;
        if (CTrace::ShouldTrace(TraceLevel::Error)) {
            CTrace::Trace('E', __FILE__, __LINE__, "Error fetching system boot time: %s (%d)", std::strerror(error),
                          error);
        }
        return -1;
    }
    const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return static_cast<int64_t>(std::llround(now - static_cast<double>(*boot)));
}

std::string CEnvironment::GetProcessOwnerName() const {
    return m_impl->facts->UserName(m_impl->facts->EffectiveUserId());
}

uint32_t CEnvironment::GetProcessOwnerId() const { return m_impl->facts->EffectiveUserId(); }

// Counts console logins per user and returns the most frequent name, or "unknown" when no login
// qualifies.
std::string CEnvironment::GetPrimaryUser() const {
    static const std::set<std::string> excluded{"root", "reboot", "daemon", "nobody"};
    std::map<std::string, int> counts;
    std::vector<std::string> order;
    std::istringstream lines(m_impl->facts->ConsoleLogins());
    std::string line;
    while (std::getline(lines, line)) {
        const std::string word = line.substr(0, line.find(' '));
        // A blank line, or one that starts with a space, ends the count: nothing after it is read.
        if (word.empty()) break;
        if (word[0] == '_' || excluded.count(word)) continue;
        const auto shell = m_impl->facts->UserShell(word);
        // Skips users without a known shell and those whose shell path contains "false", such as
        // "/usr/bin/false".
        if (!shell || shell->find("false") != std::string::npos) continue;
        // The count is zero only at a name's first appearance, so each name enters the order once.
        if (counts[word]++ == 0) order.push_back(word);
    }
    // Of equal counts, the name that appears first (the most recent login) wins.
    std::string best = "unknown";
    int bestCount = 0;
    for (const auto& name : order) {
        if (counts[name] > bestCount) {
            best = name;
            bestCount = counts[name];
        }
    }
    return best;
}

bool CEnvironment::IsServerEndpoint() const { return false; }

}  // namespace pk

int processIsTranslated() { return processIsTranslated(*pk::CreatePlatformFacts()); }

int processIsTranslated(const pk::IPlatformFacts& facts) {
    const auto query = facts.ProcessTranslated();
    // ENOENT means the platform has no such query and counts as native; other errors give -1.
    if (query.error) return query.error == ENOENT ? 0 : -1;
    return query.value;
}

bool isAppleSilicon() { return isAppleSilicon(*pk::CreatePlatformFacts()); }

bool isAppleSilicon(const pk::IPlatformFacts& facts) {
    // Asked first because a translated process sees the machine it is translated for, such as
    // "x86_64". A failed query (-1) falls through to the machine name.
    if (processIsTranslated(facts) == 1) return true;
    // A prefix match, so "arm64e" counts as well.
    return facts.Machine().rfind("arm64", 0) == 0;
}
