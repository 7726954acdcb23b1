// The control protocol's handlers for available tasks, dispatch and job status.
#include "qvagentd/ControlService/AgentCtlTasks.h"
#include "qvagentd/ControlService/XPCAgentCtl.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/dispatcher/OperationHistory.h"
#include "qvagentd/qvagentd.h"

namespace {

// The task logic in agentctl reaches the daemon only through a set of callables assembled here, so
// it needs no knowledge of the dispatcher or the policy. Each handler builds a fresh set, passes
// it with the request's arguments to one reply function and sends the resulting dictionary. The
// callables hold the daemon by reference and must not outlive it. Both dispatch forms need an
// administrator and also pass the peer's caller type, while listing tasks and reading a job's
// status do not.
agentctl::TaskSeams taskSeams(qvagentd::qvagentd& daemon) {
    agentctl::TaskSeams seams;
    seams.availableTasks = [] { return ak::policy::GetAvailableTasks(); };
    seams.dispatchTaskDataId = [&daemon](const ns::UUID& engine, const ns::UUID& operation, const std::string& id,
                                         bool localOnly, int32_t callerType) {
        return daemon.dispatchTask(engine, operation, id, localOnly, callerType);
    };
    seams.dispatchTaskData = [&daemon](const ns::UUID& engine, const ns::UUID& operation, const ns::Data& data,
                                       bool localOnly, int32_t callerType) {
        return daemon.dispatchTask(engine, operation, data, localOnly, callerType);
    };
    seams.jobHistory = [&daemon](const ns::UUID& jobId) {
        return daemon.dispatcher().operationHistory().getJobHistory(jobId);
    };
    seams.formatHistory = [](const std::vector<ns::Dictionary>& records) {
        return OperationHistory::formatAsText(records, 0);
    };
    return seams;
}

// A task runs as root with what the caller gives it.
constexpr const char* kDispatching = "Dispatching tasks";

// The dispatch handlers get here only after a gate that refuses an absent peer, so the fallback of
// 2 matters only if the peer is gone when it is asked for again.
int32_t callerTypeOf(const std::shared_ptr<const XPCSecurity>& peer) { return peer ? peer->callType() : 2; }

}  // namespace

void XPCAgentCtl::availableTasks(bool verbose, DictionaryReply reply) {
    traceEntry();
    ns::Dictionary result = agentctl::availableTasksReply(taskSeams(daemon()), verbose);
    traceExitLine();
    reply(std::move(result));
}

void XPCAgentCtl::dispatch(const std::string& engineId, const std::string& operationId, const std::string& taskData,
                           bool localOnly, DictionaryReply reply) {
    traceEntry();
    if (!allowMaintenanceAdministrator(kDispatching, reply)) return;
    // The ids are still text here, while the dispatch callables take UUIDs, so converting them
    // falls to this function.
    ns::Dictionary result = agentctl::dispatchTaskReply(taskSeams(daemon()), engineId, operationId, taskData, localOnly,
                                                        callerTypeOf(security()));
    traceExitLine();
    reply(std::move(result));
}

void XPCAgentCtl::dispatch(const std::string& taskIndex, bool localOnly, DictionaryReply reply) {
    traceEntry();
    if (!allowMaintenanceAdministrator(kDispatching, reply)) return;
    // The index is passed on as text as well, so making sense of it is left to the reply function.
    // Otherwise this form keeps the same gate and caller type as the one with explicit ids.
    ns::Dictionary result =
        agentctl::dispatchIndexReply(taskSeams(daemon()), taskIndex, localOnly, callerTypeOf(security()));
    traceExitLine();
    reply(std::move(result));
}

void XPCAgentCtl::getJobStatus(const ns::UUID& jobId, DictionaryReply reply) {
    traceEntry(jobId.UUIDString());
    ns::Dictionary result = agentctl::jobStatusReply(taskSeams(daemon()), jobId);
    traceExitLine();
    reply(std::move(result));
}
