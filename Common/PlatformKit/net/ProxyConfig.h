#pragma once
// pk::CProxyConfig: the proxy a transfer should use. An ordered list of proxy URLs and a list of host
// exclusions come from the high-integrity configuration store ("PROXYLIST"); which proxy is current and
// when one last failed is kept there too ("PROXYSETTING"). A failing proxy moves the choice to the next
// one, after the last to a direct connection, and one hour after the last failure back to the first.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace pk {

class CConfigurationStore;

class CProxyConfig {
public:
    // Where the list and the state live, and the clock. The default is the high-integrity store and the
    // system clock; tests pass their own.
    class IEnvironment {
    public:
        virtual ~IEnvironment() = default;
        virtual bool ValueExists(const std::string& key) = 0;
        virtual std::string GetValue(const std::string& key) = 0;
        virtual void SetValue(const std::string& key, const std::string& value) = 0;
        // The current time, flagged UTC.
        virtual CUtcDateTime Now() = 0;
    };

    static const char* const s_proxyListFile;  // "PROXYLIST"
    static const char* const s_proxyCfgFile;   // "PROXYSETTING"

    // Loads the list and the state; a list or state that cannot be read leaves no proxies (logged).
    CProxyConfig();
    // Over that high-integrity store (not owned; it outlives this object) and the system clock.
    explicit CProxyConfig(CConfigurationStore& store);
    explicit CProxyConfig(std::shared_ptr<IEnvironment> environment);

    // Whether transfers of this platform go through the proxy configuration: false here.
    static bool IsImplemented();

    // Not engaged: no proxy (the host is excluded, or there is no list); the empty text: connect directly;
    // otherwise the proxy URL.
    qvstd::optional<std::string> GetProxy(const CUrl& url);
    // The proxy (as GetProxy gave it) failed; a report about any other proxy than the current one is ignored.
    void ReportBadState(const std::string& proxy);
    size_t GetProxyCount() const { return m_proxies.size(); }
    bool IsHostExcluded(const std::string& host) const;
    void SetProxyByIdx(int32_t index);
    // Writes "PROXYSETTING".
    void SaveConfig();
    // Scheme, host and port only (credentials masked), for log lines.
    static std::string MakeSafeUrl(const CUrl& url);

private:
    void Load();

    std::shared_ptr<IEnvironment> m_environment;
    qvstd::optional<std::string> m_currentProxy;
    std::vector<std::string> m_proxies;
    std::vector<std::string> m_exclusions;
    std::string m_listHash;
    int32_t m_currentIdx = -1;
    CUtcDateTime m_lastFailTime = CUtcDateTime::MinValue();
};

}  // namespace pk
