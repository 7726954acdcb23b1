/*
 * Turns requests about tasks and jobs into status and description replies, reaching the daemon
 * only through the functions in TaskSeams. Listing and dispatch by index both fetch the task list
 * and share withTaskList, which turns exceptions into replies. Dispatch by explicit ids catches
 * exceptions itself, because it words its failures differently. Both dispatch paths let dispatched
 * turn an optional job id into a status and a text, where a missing id means failure.
 */
#include "qvagentd/ControlService/AgentCtlTasks.h"

#include "Common/PlatformKit/core/BXFormat.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Utility/ReportFormatter.h"
#include "qvagentd/ControlService/XPCAgentCtl.h"

// A macro rather than a function, so that file, line and function name are those of the place that
// logs.
#define TASKS_LOG(level, ...) \
    writeToLog(BXLogCategoryAgentCtlProtocol, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace agentctl {

namespace {

ns::Dictionary reply(int32_t status, std::string description) {
    return XPCAgentCtl::controlReply(status, ns::Value(std::move(description)));
}

// Runs work against the task list with the three failure classes the list's readers answer: the policy
// part's invalid operations with their message, other exceptions with the fallback.
template <class Work>
ns::Dictionary withTaskList(const char* logText, const char* replyText, const char* fallback, Work&& work) {
    // Handlers are tried in order, so the one for invalid operations stands before the general
    // ones; after them it would not be reached for an exception they also match.
    try {
        return work();
    } catch (const pk::CInvalidOperationException& e) {
        TASKS_LOG(BXLogLevelError, "%s: %s", logText, e.what());
        // The reply carries the exception's own message, while the log line above takes what().
        return reply(1, bxformat::format("%s because: %s", replyText, e.GetErrorMessage().c_str()));
    } catch (const std::exception& e) {
        TASKS_LOG(BXLogLevelError, "%s: %s", logText, e.what());
    } catch (...) {
        TASKS_LOG(BXLogLevelError, "%s: unknown exception", logText);
    }
    // Reached only from the two general handlers: the details stay in the log and the caller gets
    // the fixed fallback text.
    return reply(1, fallback);
}

// Sets status to 0 with a job id and to 1 without one, and returns the text that belongs to it.
std::string dispatched(const std::optional<ns::UUID>& jobId, const char* failure, int32_t& status) {
    status = jobId ? 0 : 1;
    return jobId ? "Dispatched job:" + jobId->UUIDString() : std::string(failure);
}

}  // namespace

ns::Dictionary availableTasksReply(const TaskSeams& seams, bool verbose) {
    return withTaskList("Unable to get available tasks", "Unable to get available tasks",
                        "Unknown error gathering data.", [&] {
                            // Fetched inside the callback, so that a throw from the seam becomes a
                            // reply too.
                            const auto tasks = seams.availableTasks();
                            ReportFormatter report;
                            if (verbose) {
                                report.addHeaders({"Index", "Name", "Policy Name", "Operation Id", "Engine Id"});
                            } else {
                                // The short form has no headers: two columns without margin, the
                                // first holding the index with its full stop, as in "0.".
                                report.configureColumns(2);
                                report.setColumnMargin(0);
                            }
                            for (size_t i = 0; i < tasks.size(); ++i) {
                                // The index shown is the task's zero-based position, the same
                                // counting that taskIndex applies to the text in
                                // dispatchIndexReply.
                                const auto& task = tasks[i];
                                if (verbose)
                                    report.addLine({bxformat::format("%d", static_cast<int>(i)), task.name,
                                                    task.taskDataId, task.operationId, task.engineId});
                                else
                                    report.addLine({bxformat::format("%d.", static_cast<int>(i)), task.name});
                            }
                            return reply(0, report.generateReport());
                        });
}

ns::Dictionary dispatchIndexReply(const TaskSeams& seams, const std::string& index, bool localOnly,
                                  int32_t callerType) {
    return withTaskList(
        "Unable to dispatch the task", "Unable to dispatch the task", "Unknown error occurred collecting data", [&] {
            // The list is fetched anew for each dispatch, so an index counts within the list as it
            // is now, not within one printed earlier.
            const auto tasks = seams.availableTasks();
            // With three tasks " 2 " gives 2, while "3", "-1" and "2x" give nothing and end in the
            // refusal below.
            const auto at = taskIndex(index, tasks.size());
            if (!at) {
                const std::string refusal = bxformat::format(
                    "Unable to dispatch the job because the available job list does not contain the index '%@'.",
                    index);
                TASKS_LOG(BXLogLevelError, "%@", refusal);
                // Returned rather than thrown, so the text reaches the caller as it is, without
                // the "because:" wording of withTaskList.
                return reply(1, refusal);
            }
            const auto& task = tasks[*at];
            // The list holds its ids as text. One that does not parse raises the exception below,
            // which withTaskList answers with status 1 before anything is dispatched.
            const auto engine = ns::UUID::fromString(task.engineId);
            const auto operation = ns::UUID::fromString(task.operationId);
            if (!engine || !operation)
                throw pk::CInvalidOperationException("Invalid engine or operation id in the task list", __func__,
                                                     __FILE__, __LINE__);
            int32_t status = 1;
            // A statement of its own, because dispatched writes status: as an argument of reply
            // beside status, the order of the write and the read would not be fixed.
            std::string text =
                dispatched(seams.dispatchTaskDataId(*engine, *operation, task.taskDataId, localOnly, callerType),
                           "Unable to start job", status);
            return reply(status, std::move(text));
        });
}

ns::Dictionary dispatchTaskReply(const TaskSeams& seams, const std::string& engineId, const std::string& operationId,
                                 const std::string& taskData, bool localOnly, int32_t callerType) {
    // Both ids are parsed before the try block, so bad ones are refused without a call to either
    // dispatch seam.
    const auto engine = ns::UUID::fromString(engineId);
    const auto operation = ns::UUID::fromString(operationId);
    if (!engine || !operation) {
        TASKS_LOG(BXLogLevelError, "Invalid engine id ('%@') or operation ID ('%@').", engineId, operationId);
        return reply(1, "Unable to start job: invalid engine or operation ID");
    }
    // rfind from position 0 can match only at the start: "tasks/a" is taken as an identifier,
    // "my/tasks/a" as raw data whose bytes are passed on.
    const bool identifier = taskData.rfind("tasks/", 0) == 0;
    std::string failure;
    try {
        const std::optional<ns::UUID> jobId =
            identifier ? seams.dispatchTaskDataId(*engine, *operation, taskData, localOnly, callerType)
                       : seams.dispatchTaskData(*engine, *operation, ns::Data(taskData.begin(), taskData.end()),
                                                localOnly, callerType);
        int32_t status = 1;
        std::string text = dispatched(jobId, "Unable to start job.", status);
        return reply(status, std::move(text));
    } catch (const pk::CException& e) {
        // The bridge may throw through the daemon; that must not end it.
        TASKS_LOG(BXLogLevelError, "Unable to dispatch the task: %s", e.what());
        // The reply gets the message from GetErrorMessage; the other handlers have only what() or
        // a fixed text to offer.
        failure = e.GetErrorMessage();
    } catch (const std::exception& e) {
        TASKS_LOG(BXLogLevelError, "Unable to dispatch the task: %s", e.what());
        failure = e.what();
    } catch (...) {
        TASKS_LOG(BXLogLevelError, "Unable to dispatch the task: unknown exception");
        failure = "unknown exception";
    }
    // Only the handlers lead here, each having set failure; the normal path has returned inside
    // the try block.
    return reply(1, bxformat::format("Unable to dispatch the task because: %s", failure.c_str()));
}

ns::Dictionary jobStatusReply(const TaskSeams& seams, const ns::UUID& jobId) {
    // No handler surrounds the two seams here, so whatever they throw passes on to the caller.
    const auto records = seams.jobHistory(jobId);
    // An unknown job and one without records look the same: status 1. formatHistory therefore gets
    // at least one record.
    if (records.empty()) return reply(1, "No information for matching job Id");
    return reply(0, seams.formatHistory(records));
}

}  // namespace agentctl
