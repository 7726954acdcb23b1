/*
 * Forwards each dispatch call to one platform object, made in the constructor and owned until the
 * dispatcher goes. Each call passes through Implementation, which throws when there is no such
 * object, so a program without a platform can still build a dispatcher and fails at the first call
 * instead.
 */
#include "Common/AgentKit/dispatch/Dispatcher.h"

#include "Common/AgentKit/dispatch/Task.h"
#include "Common/PlatformKit/core/Exception.h"

namespace ak::dispatch {

// The factory is tested first because calling an empty std::function throws. A factory that
// returns null ends in the same state.
CDispatcher::CDispatcher(IResultReporter& resultReporter, ManagedContent::IAgentManagedContent& managedContent,
                         RebootControl::IRebootLocks& rebootLocks, const PlatformDispatcherFactory& makePlatform)
    : m_platformImpl(makePlatform ? makePlatform(resultReporter, managedContent, rebootLocks) : nullptr) {}

CDispatcher::~CDispatcher() = default;

IPlatformDispatcher& CDispatcher::Implementation(const char* function) const {
    if (!m_platformImpl)
        throw pk::CInvalidOperationException("This program has no dispatcher implementation.", function, __FILE__,
                                             __LINE__);
    return *m_platformImpl;
}

void CDispatcher::DispatchRunnableTasks(const pk::CGuid& jobId, const std::vector<CRunnableTask>& runnableTasks) {
    // __func__ is taken here so that the exception names the method called, not Implementation.
    Implementation(__func__).DispatchRunnableTasks(jobId, runnableTasks);
}

void CDispatcher::DispatchRunnableTask(const CRunnableTask& runnableTask) {
    Implementation(__func__).DispatchRunnableTask(runnableTask);
}

void CDispatcher::MaintenanceWindowUpdated(MaintenanceWindowEventType what, pk::CUtcDateTime start,
                                           pk::CUtcDateTime end) {
    Implementation(__func__).MaintenanceWindowUpdated(what, start, end);
}

}  // namespace ak::dispatch
