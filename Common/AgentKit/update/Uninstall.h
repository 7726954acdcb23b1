// What the daemon asks of the uninstallation and of the uninstall flag, the request another daemon process
// leaves in the common store. Both run in the daemon (launchctl, the secure store service); until the
// uninstallation lands DefaultUninstall stands in.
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
    // Withdraws the request (an uninstallation that cannot run must not leave it for every later start).
    virtual void uninstallFlagClear() = 0;
    virtual void uninstallFlagWatcherStart() = 0;
    virtual void uninstallFlagWatcherStop() = 0;
};

// The texts of the defaults that callers and tests see.
namespace defaulttexts {
inline constexpr const char* kUninstallNotAdmin =
    "Uninstall failed: Calling application does not have admin privileges";
inline constexpr const char* kUninstallUnavailable = "Uninstall failed: uninstallation is not available in this agent.";
inline constexpr const char* kUpdateUnavailable = "Update failed: updates are not available in this agent.";
}  // namespace defaulttexts

// Refuses a non-administrator; otherwise cannot uninstall yet: logs an error, withdraws the request and
// answers 1.
class DefaultUninstall final : public IUninstall {
public:
    explicit DefaultUninstall(std::shared_ptr<IUninstallFlag> flag) : flag_(std::move(flag)) {}
    int32_t uninstall() override;
    std::optional<ns::Dictionary> xpcUninstall(bool callerIsAdministrator) override;
    int32_t removeCertificates() override;

private:
    std::shared_ptr<IUninstallFlag> flag_;
};

}  // namespace ak::update
