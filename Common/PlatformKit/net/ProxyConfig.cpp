/*
 * Chooses the proxy for a URL from a stored list and remembers the choice across runs.
 * Construction loads the list and then the saved state, GetProxy returns the current entry, and
 * ReportBadState moves on to the next one. Choices go through SetProxyByIdx, which for a non-empty
 * list sets m_currentProxy and m_currentIdx together and saves the state when the index changed.
 * The saved state carries a hash of the list, so an index is not applied to a list it was not made
 * for.
 */
#include "Common/PlatformKit/net/ProxyConfig.h"

#include <exception>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/crypto/Hash.h"

namespace pk {

namespace {

// One hour.
constexpr CUtcDateTime::Ticks kRetryInterval{36'000'000'000};

class CStoreEnvironment final : public CProxyConfig::IEnvironment {
public:
    explicit CStoreEnvironment(CConfigurationStore& store) : m_store(store) {}
    bool ValueExists(const std::string& key) override { return m_store.ValueExists(key); }
    std::string GetValue(const std::string& key) override { return m_store.GetValue(key); }
    void SetValue(const std::string& key, const std::string& value) override { m_store.SetValue(key, value); }
    CUtcDateTime Now() override { return CUtcDateTime::Now(); }

private:
    CConfigurationStore& m_store;
};

std::string UpperHexSha256(const std::string& text) {
    auto digest = crypto::HashAlgorithm::Create(crypto::SHA256);
    digest->Update(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    const std::vector<unsigned char> bytes = digest->Finalize();
    std::string hex = CConvert::ToHexString(bytes.data(), bytes.size());
    // One fixed letter case matters because Load compares this text with the saved listHash
    // exactly.
    for (char& c : hex) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return hex;
}

}  // namespace

const char* const CProxyConfig::s_proxyListFile = "PROXYLIST";
const char* const CProxyConfig::s_proxyCfgFile = "PROXYSETTING";

CProxyConfig::CProxyConfig() : CProxyConfig(CConfigurationStore::GetHighIntegrityStore()) {}

CProxyConfig::CProxyConfig(CConfigurationStore& store) : CProxyConfig(std::make_shared<CStoreEnvironment>(store)) {}

CProxyConfig::CProxyConfig(std::shared_ptr<IEnvironment> environment) : m_environment(std::move(environment)) {
    try {
        Load();
    } catch (const std::exception& e) {
        if (CTrace::ShouldTrace(TraceLevel::Warning)) {
            CTrace::Trace('W', __FILE__, __LINE__, "Error reading proxy configuration: %s", e.what());
        }
        // Load may have thrown half-way, so what it had read is dropped; with no proxies
        // SetProxyByIdx returns before it can save, and the stored state stays as it was.
        m_proxies.clear();
        m_exclusions.clear();
        m_lastFailTime = CUtcDateTime::MinValue();
    }
    SetProxyByIdx(m_currentIdx);
}

void CProxyConfig::Load() {
    if (m_environment->ValueExists(s_proxyListFile)) {
        const std::string text = m_environment->GetValue(s_proxyListFile);
        m_listHash = UpperHexSha256(text);
        const CJsonObject list(text);
        const CJsonArray proxies = list.at("proxy").as_array();
        for (size_t i = 0; i < proxies.Size(); ++i) m_proxies.push_back(proxies.at(i).at("url").as_string());
        const CJsonArray exclusions = list.at("noproxy").as_array();
        for (size_t i = 0; i < exclusions.Size(); ++i) m_exclusions.push_back(exclusions.at(i).as_string());
    }
    if (m_environment->ValueExists(s_proxyCfgFile)) {
        const CJsonObject setting(m_environment->GetValue(s_proxyCfgFile));
        // An index means a place in one particular list. After a list change it is dropped, and
        // the old failure no longer delays the return to the first proxy.
        if (setting.at("listHash").as_string() == m_listHash) {
            m_lastFailTime = CUtcDateTime::FromRoundTripString(setting.at("lastFailTime").as_string());
            m_currentIdx = setting.at("currentIdx").as_int32();
        } else {
            m_currentIdx = 0;
            m_lastFailTime = CUtcDateTime::MinValue();
        }
    }
}

bool CProxyConfig::IsImplemented() { return false; }

qvstd::optional<std::string> CProxyConfig::GetProxy(const CUrl& url) {
    const std::string host = url.GetHostName();
    if (IsHostExcluded(host)) {
        if (!host.empty() && CTrace::ShouldTrace(TraceLevel::Verbose)) {
            CTrace::Trace('V', __FILE__, __LINE__, "Host %s is in exclusion list", host);
        }
        return {};
    }
    // After a failure at 10:00 the current entry is kept up to and including 11:00; later calls
    // start at entry 0 again. The initial MinValue lies long past, so without a failure entry 0 is
    // chosen.
    const CUtcDateTime retryTime = m_lastFailTime + kRetryInterval;
    const CUtcDateTime now = m_environment->Now().ToLocalTime();
    SetProxyByIdx(retryTime >= now ? m_currentIdx : 0);
    if (m_currentProxy && CTrace::ShouldTrace(TraceLevel::Verbose)) {
        const std::string shown =
            m_currentProxy->empty() ? std::string("no proxy") : MakeSafeUrl(CUrl(*m_currentProxy));
        CTrace::Trace('V', __FILE__, __LINE__, "Proxy to use: %s", shown);
    }
    return m_currentProxy;
}

void CProxyConfig::ReportBadState(const std::string& proxy) {
    if (!m_currentProxy || *m_currentProxy != proxy) return;
    // A direct connection failed: go round to the first proxy, leaving m_lastFailTime as the last
    // proxy's failure set it. With two proxies the indexes run 0, 1, -1, 0.
    if (m_currentProxy->empty()) {
        SetProxyByIdx(0);
        return;
    }
    // Set before the index moves, because SetProxyByIdx saves both.
    m_lastFailTime = m_environment->Now().ToLocalTime();
    SetProxyByIdx(m_currentIdx + 1);
}

bool CProxyConfig::IsHostExcluded(const std::string& host) const {
    std::string lower = host;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const std::string& exclusion : m_exclusions) {
        if (exclusion == "*") {
            if (CTrace::ShouldTrace(TraceLevel::Verbose)) {
                CTrace::Trace('V', __FILE__, __LINE__, "'*' in proxy exclusions - proxy disabled");
            }
            return true;
        }
        // ".example.com" matches "a.example.com" but not "example.com", which is one character
        // shorter and needs its own entry.
        if (!exclusion.empty() && exclusion[0] == '.') {
            if (lower.size() >= exclusion.size() &&
                lower.compare(lower.size() - exclusion.size(), exclusion.size(), exclusion) == 0) {
                return true;
            }
        } else if (lower == exclusion) {
            return true;
        }
    }
    return false;
}

void CProxyConfig::SetProxyByIdx(int32_t index) {
    if (m_proxies.empty()) {
        m_currentProxy.reset();
        return;
    }
    // A saved index can be any number, so one outside the list means a direct connection, stored
    // as -1.
    if (index >= 0 && static_cast<size_t>(index) < m_proxies.size()) {
        m_currentProxy = m_proxies[static_cast<size_t>(index)];
    } else {
        m_currentProxy = std::string();
        index = -1;
    }
    const int32_t previous = m_currentIdx;
    m_currentIdx = index;
    // GetProxy comes here whenever the host is not excluded; an unchanged index writes nothing to
    // the store.
    if (index != previous) SaveConfig();
}

void CProxyConfig::SaveConfig() {
    CJsonObject setting;
    setting.Add("currentIdx", m_currentIdx);
    setting.Add("lastFailTime", m_lastFailTime.ToDotNetRoundTripString());
    setting.Add("listHash", m_listHash);
    m_environment->SetValue(s_proxyCfgFile, setting.Serialize());
}

std::string CProxyConfig::MakeSafeUrl(const CUrl& url) {
    std::string text = url.GetScheme();
    text += "://";
    if (url.HasCredentials()) text += "****:****@";
    text += url.GetHostName();
    if (url.GetPort() >= 1) {
        text += ':';
        text += std::to_string(url.GetPort());
    }
    return text;
}

}  // namespace pk
