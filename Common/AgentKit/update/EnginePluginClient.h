// An installed engine's status for the check-in, as the engine's own updater gives it: one client per
// engine, named by its manifest key. How the updater is found, started and asked is the platform's; the
// client reaches it through the implementation its factory makes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ak {

// (name, value) texts; a name has no blanks.
using EngineStatus = std::vector<std::pair<std::string, std::string>>;

class CEnginePluginClientImpl {
public:
    virtual ~CEnginePluginClientImpl() = default;
    // Empty when there is none; never throws for an updater that is missing, refused or silent.
    virtual EngineStatus GetEngineStatus() = 0;
};

using EnginePluginClientFactory =
    std::function<std::unique_ptr<CEnginePluginClientImpl>(const std::string& manifestKey)>;

class CEnginePluginClient {
public:
    // Without a factory (or when it makes nothing) the engine has no status.
    CEnginePluginClient(const std::string& manifestKey, const EnginePluginClientFactory& factory);
    ~CEnginePluginClient();
    CEnginePluginClient(const CEnginePluginClient&) = delete;
    CEnginePluginClient& operator=(const CEnginePluginClient&) = delete;

    EngineStatus GetEngineStatus();

    // An updater's status dictionary's keys with every blank made "_": the report's attribute names.
    static std::string AttributeName(std::string key);

private:
    std::unique_ptr<CEnginePluginClientImpl> m_impl;
};

}  // namespace ak
