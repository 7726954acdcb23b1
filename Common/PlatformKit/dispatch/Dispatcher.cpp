/*
 * Each dispatcher gets one implementation when it is built and forwards its calls to it. The
 * factory set for tests supplies it if there is one, otherwise CreatePlatformDispatcher does, so
 * changing the factory later leaves existing dispatchers as they are. A null implementation is
 * accepted at construction and shows only at the first forwarded call, as an exception.
 */
#include "Common/PlatformKit/dispatch/Dispatcher.h"

#include <mutex>

#include "Common/PlatformKit/core/Exception.h"

namespace pk::dispatch {

namespace {

std::mutex& FactoryMutex() {
    static std::mutex mutex;
    return mutex;
}

PlatformDispatcherFactory& TestFactory() {
    static PlatformDispatcherFactory factory;
    return factory;
}

}  // namespace

PlatformDispatcherFactory SetPlatformDispatcherFactoryForTesting(PlatformDispatcherFactory factory) {
    std::lock_guard lock(FactoryMutex());
    // After the swap the parameter holds the replaced factory, so the caller can put it back
    // later.
    std::swap(TestFactory(), factory);
    return factory;
}

CDispatcher::CDispatcher(IResultReporter& resultReporter, ak::ManagedContent::CAgentManagedContent& managedContent,
                         ak::RebootControl::RebootLocks& rebootLocks) {
    // Copied under the lock but called after its release: a factory that sets another factory or
    // builds a dispatcher would otherwise block on this non-recursive mutex.
    PlatformDispatcherFactory factory;
    {
        std::lock_guard lock(FactoryMutex());
        factory = TestFactory();
    }
    m_platformImpl = factory ? factory(resultReporter, managedContent, rebootLocks)
                             : CreatePlatformDispatcher(resultReporter, managedContent, rebootLocks);
}

CDispatcher::~CDispatcher() = default;

// Callers pass __func__ so that the exception names the forwarded method, not this helper.
IPlatformDispatcher& CDispatcher::Implementation(const char* function) const {
    if (!m_platformImpl)
        throw CInvalidOperationException("This program has no dispatcher implementation.", function, __FILE__,
                                         __LINE__);
    return *m_platformImpl;
}

void CDispatcher::DispatchRunnableTasks(const CGuid& jobId,
                                        const std::vector<ak::dispatch::CRunnableTask>& runnableTasks) {
    Implementation(__func__).DispatchRunnableTasks(jobId, runnableTasks);
}

void CDispatcher::DispatchRunnableTask(const ak::dispatch::CRunnableTask& runnableTask) {
    Implementation(__func__).DispatchRunnableTask(runnableTask);
}

void CDispatcher::MaintenanceWindowUpdated(ak::MaintenanceWindowEventType what, CUtcDateTime start, CUtcDateTime end) {
    Implementation(__func__).MaintenanceWindowUpdated(what, start, end);
}

}  // namespace pk::dispatch
