/*
 * Passes the caller's share of the reboot control on to the new prevent lock, moved rather than
 * copied.
 */
#include "qvagentd/Impls/RebootPreventLock.h"

#include <utility>

namespace qvagentd {

std::unique_ptr<ak::reboot::CRebootPreventLock> HoldRebootPreventLock(
    std::shared_ptr<ak::RebootControl::IRebootLocks> coreLocks, uint32_t lifetimeSeconds) {
    return std::make_unique<ak::reboot::CRebootPreventLock>(std::move(coreLocks), lifetimeSeconds);
}

}  // namespace qvagentd
