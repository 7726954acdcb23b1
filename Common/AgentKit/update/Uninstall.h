// What the daemon asks of the uninstallation and of the uninstall flag, the request another daemon process
// leaves in the common store. Both run in the daemon (launchctl, the secure store service).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "Frameworks/Foundation/Value.h"

namespace ak::update {

class IUninstall {
public:
    virtual ~IUninstall() = default;
    // 0 done, 1 refused, 2 already in progress.
    virtual int32_t uninstall() = 0;
    // The reply of the control and updater protocols; none for an unexpected outcome.
    virtual std::optional<ns::Dictionary> xpcUninstall(bool callerIsAdministrator) = 0;
    virtual int32_t removeCertificates() = 0;
};

class IUninstallFlag {
public:
    virtual ~IUninstallFlag() = default;
    virtual bool isUninstallFlagSet() = 0;
    virtual void uninstallFlagSet() = 0;
    virtual void uninstallFlagWatcherStart() = 0;
    virtual void uninstallFlagWatcherStop() = 0;
};

// The texts of the defaults that callers and tests see.
namespace defaulttexts {
inline constexpr const char* kUninstallNotAdmin =
    "Uninstall failed: Calling application does not have admin privileges";
inline constexpr const char* kUpdateUnavailable = "Update failed: updates are not available in this agent.";
}  // namespace defaulttexts

}  // namespace ak::update
