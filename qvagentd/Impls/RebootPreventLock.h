#pragma once
// The daemon's reboot prevent locks: held on the core's one reboot control, which the daemon object gives
// (its core's m_rebootLocks), and renewed on the platform's timer. What an update holds while it replaces
// installed programs.

#include <cstdint>
#include <memory>

#include "Common/AgentKit/reboot/RebootLocks.h"
#include "Common/AgentKit/reboot/RebootPreventLock.h"

namespace qvagentd {

// Holds a prevent lock for lifetimeSeconds at a time until the holder is released or destroyed; keeps the
// reboot control alive meanwhile. Throws as CRebootPreventLock's constructor does (LockException "Failed to
// acquire prevent lock: lock denied" while a reboot is pending or a control lock exists).
std::unique_ptr<ak::reboot::CRebootPreventLock> HoldRebootPreventLock(
    std::shared_ptr<ak::RebootControl::IRebootLocks> coreLocks, uint32_t lifetimeSeconds);

}  // namespace qvagentd
