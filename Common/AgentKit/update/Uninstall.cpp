#include "Common/AgentKit/update/Uninstall.h"

#include <string>

#include "Common/PlatformKit/core/LogSink.h"

#define UNINSTALL_LOG(category, level, ...) writeToLog(category, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace ak::update {

namespace {

ns::Dictionary Reply(int64_t status, const std::string& description) {
    return ns::Dictionary{{"status", ns::Value(status)}, {"description", ns::Value(description)}};
}

}  // namespace

int32_t DefaultUninstall::uninstall() {
    UNINSTALL_LOG(BXLogCategoryUninstall, BXLogLevelError, "%s", defaulttexts::kUninstallUnavailable);
    // A request left set would make every later start uninstall again and exit.
    if (flag_) flag_->uninstallFlagClear();
    return 1;
}

std::optional<ns::Dictionary> DefaultUninstall::xpcUninstall(bool callerIsAdministrator) {
    if (!callerIsAdministrator) {
        UNINSTALL_LOG(BXLogCategoryAgentCtlProtocol, BXLogLevelError, "%s", defaulttexts::kUninstallNotAdmin);
        return Reply(1, defaulttexts::kUninstallNotAdmin);
    }
    uninstall();
    return Reply(1, defaulttexts::kUninstallUnavailable);
}

int32_t DefaultUninstall::removeCertificates() {
    UNINSTALL_LOG(BXLogCategoryUninstall, BXLogLevelError,
                  "Certificate removal is not available in this agent: no certificate was removed.");
    return 0;
}

}  // namespace ak::update
