// The proxy texts of the configuration store (the list, the saved state) and a request's URL, from one
// input split at NUL bytes. Nothing may escape the proxy configuration, and the state it saves must give
// the same choice when it is loaded again.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/net/ProxyConfig.h"

namespace {

class Store final : public pk::CProxyConfig::IEnvironment {
public:
    std::map<std::string, std::string> values;
    bool ValueExists(const std::string& key) override { return values.count(key) != 0; }
    std::string GetValue(const std::string& key) override { return values.at(key); }
    void SetValue(const std::string& key, const std::string& value) override { values[key] = value; }
    pk::CUtcDateTime Now() override { return pk::CUtcDateTime(638'000'000'000'000'000, true); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string parts[3];
    size_t start = 0;
    for (int i = 0; i < 3 && start <= input.size(); ++i) {
        const size_t end = i == 2 ? input.size() : std::min(input.find('\0', start), input.size());
        parts[i] = input.substr(start, end - start);
        start = end + 1;
    }
    auto store = std::make_shared<Store>();
    if (!parts[0].empty()) store->values[pk::CProxyConfig::s_proxyListFile] = parts[0];
    if (!parts[1].empty()) store->values[pk::CProxyConfig::s_proxyCfgFile] = parts[1];
    const pk::CUrl url(parts[2]);
    try {
        pk::CProxyConfig config(store);
        auto proxy = config.GetProxy(url);
        if (proxy && !proxy->empty()) pk::CProxyConfig::MakeSafeUrl(pk::CUrl(*proxy));
        if (proxy) config.ReportBadState(*proxy);
        const auto chosen = config.GetProxy(url);
        // What was saved is loaded again as the same choice.
        pk::CProxyConfig reloaded(store);
        if (reloaded.GetProxy(url) != chosen) std::abort();
    } catch (...) {
        std::abort();  // loading catches what the texts can cause; choosing must not throw at all
    }
    return 0;
}
