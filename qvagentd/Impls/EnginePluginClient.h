// The daemon's engine status client: finds the engine's updater, starts it, asks its short status and
// unloads it, whatever the answer.
#pragma once

#include <memory>
#include <string>

#include "Common/AgentKit/update/EnginePluginClient.h"
#include "Frameworks/Foundation/Value.h"

class UpdaterNotifications;

namespace qvagentd {

class EnginePluginClient final : public ak::CEnginePluginClientImpl {
public:
    EnginePluginClient(std::string manifestKey, std::shared_ptr<UpdaterNotifications> notifications);
    static ak::EnginePluginClientFactory factory(std::shared_ptr<UpdaterNotifications> notifications);

    ak::EngineStatus GetEngineStatus() override;
    // The pairs of an updater's "Key/Values": names without blanks, values as text.
    static ak::EngineStatus StatusOf(const ns::Dictionary& keyValues);

private:
    const std::string manifestKey_;
    const std::shared_ptr<UpdaterNotifications> notifications_;
};

}  // namespace qvagentd
