/*
 * Reads one engine's short status through its updater and turns the answer into name and text
 * pairs. Finding the updater, loading it and asking it can each fail, and every failure gives the
 * same empty status.
 */
#include "qvagentd/Impls/EnginePluginClient.h"

#include <utility>

#include "qvagentd/Updater/UpdaterNotifications.h"

namespace qvagentd {

EnginePluginClient::EnginePluginClient(std::string manifestKey, std::shared_ptr<UpdaterNotifications> notifications)
    : manifestKey_(std::move(manifestKey)), notifications_(std::move(notifications)) {}

// The returned function holds its own share of the notifications, so they live as long as it does;
// each call makes a new client.
ak::EnginePluginClientFactory EnginePluginClient::factory(std::shared_ptr<UpdaterNotifications> notifications) {
    return [notifications](const std::string& manifestKey) -> std::unique_ptr<ak::CEnginePluginClientImpl> {
        return std::make_unique<EnginePluginClient>(manifestKey, notifications);
    };
}

ak::EngineStatus EnginePluginClient::GetEngineStatus() {
    if (!notifications_) return {};
    const auto updater = notifications_->findUpdaterBinary(manifestKey_);
    if (!updater) return {};
    const auto calls = notifications_->loadEngineUpdater(*updater);
    if (!calls) return {};
    const auto answer = calls->shortStatusPair();
    // Comes before the answer is examined, so a null answer still unloads the updater.
    calls->unload();
    return answer ? StatusOf(*answer) : ak::EngineStatus{};
}

ak::EngineStatus EnginePluginClient::StatusOf(const ns::Dictionary& keyValues) {
    ak::EngineStatus status;
    for (const auto& [key, value] : keyValues) {
        const std::string* text = value.string();
        // A value that is not a string is kept as its description, not dropped.
        status.emplace_back(ak::CEnginePluginClient::AttributeName(key), text ? *text : value.description());
    }
    return status;
}

}  // namespace qvagentd
