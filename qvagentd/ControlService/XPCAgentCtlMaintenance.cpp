// The control protocol's handlers for check-in, update, uninstall, histories, cancel and service engines.
#include <exception>
#include <functional>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "qvagentd/ControlService/XPCAgentCtl.h"
#include "qvagentd/HistoryQueries/TaskHistorySearch.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"

namespace {

// These handlers check the peer's rights where the work changes the machine, call one component of
// the daemon, trace the outcome and then reply. A gate that returns false has already replied, so
// the handler must stop there. The updater's calls run inside a wrapper that turns an exception
// into a status 1 dictionary, while uninstall turns a missing answer into one. Plain check-in and
// history queries need no administrator, apart from the query that sets the history limit.
constexpr const char* kJobCanceled = "Job canceled.";
// Ending a job ends root's work.
constexpr const char* kCancelRefusal = "Operation not permitted. Cancelling jobs requires Admin privileges.";
// Updates install and replace root's programs, now rather than when the agent's schedule says.
constexpr const char* kUpdating = "Updating";
constexpr const char* kCheckLogs = "Please check logs for results";
constexpr int64_t kUnknownJobId = 159;

// Serves the exit trace only: a reply with no description, or with one that is not a string, gives
// an empty text instead of failing the handler after its work is done.
std::string replyText(const ns::Dictionary& reply) {
    const auto found = reply.find(std::string(kAgentCtlDescriptionKey));
    return found != reply.end() && found->second.string() ? *found->second.string() : std::string();
}

// The component's reply; one that throws is answered with status 1 and its message, so every call replies.
ns::Dictionary componentReply(const std::function<ns::Dictionary()>& call) {
    try {
        return call();
    } catch (const std::exception& e) {
        // The message goes in as an argument to a fixed "%s", so a percent sign inside it is not
        // read as a format.
        writeToLog(BXLogCategoryAgentCtlProtocol, BXLogLevelError, __FILE__, __LINE__, __func__, "%s", e.what());
        return XPCAgentCtl::controlReply(1, ns::Value(errorWithDomain("AgentCtlProtocol", e)->localizedDescription()));
    }
}

}  // namespace

// Returns true only for a peer that is present and an administrator. Otherwise it traces the
// refusal, sends it with status 1 and returns false, so a caller that went on would reply a second
// time. The location is handed to the trace so that the exit can be recorded against the handler
// that asked.
bool XPCAgentCtl::allowMaintenanceAdministrator(const std::string& what, const DictionaryReply& reply,
                                                std::source_location where) const {
    // The peer is held in a local so that the null test and the rights test look at the same
    // object.
    const auto peer = security();
    if (peer && peer->isAdmin()) return true;
    // The caller's words open the second sentence: "Updating" gives "Operation not permitted.
    // Updating requires Admin privileges."
    const std::string refusal = "Operation not permitted. " + what + " requires Admin privileges.";
    traceExitLine(refusal, where);
    reply(controlReply(1, ns::Value(refusal)));
    return false;
}

void XPCAgentCtl::cancelJob(const ns::UUID& jobId, TextReply reply) {
    traceEntry(jobId.UUIDString());
    if (!allowAdministratorOnly(kCancelRefusal, reply)) return;
    // A false result from the dispatcher is reported as an unknown job, with code 159. The caller
    // gets either a text or an error, never both.
    if (daemon().dispatcher().cancelJob(jobId)) {
        traceExitLine(kJobCanceled);
        return reply(std::string(kJobCanceled), nullptr);
    }
    const ns::ErrorPtr error = ns::Error::make("com.brellix.agent", kUnknownJobId, "Unknown Job Id");
    traceExitLine(error->localizedDescription());
    reply(std::nullopt, error);
}

// Reading the history is open to peers without administrator rights. The one status that changes
// something, "maxhistories", is matched exactly and passes through the gate first. The order of
// the two operands matters: with the gate on the left, an ordinary query from such a peer would be
// refused and answered before its status was looked at.
void XPCAgentCtl::taskHistory(const std::string& status, uint64_t count, bool collapse, bool detail,
                              const std::string& predicate, DictionaryReply reply) {
    traceEntry();
    // Setting the limit purges what lies beyond it: only administrators.
    if (status == "maxhistories" && !allowMaintenanceAdministrator("Setting max histories", reply)) return;
    // The query is filled by position. Collapse and detail are both bool, so swapping them would
    // still compile and quietly change the result.
    ns::Dictionary answer = taskhistory::taskHistory(daemon().dispatcher().operationHistory(), parts().stores.Low(),
                                                     {status, count, collapse, detail, predicate});
    traceExitLine();
    reply(std::move(answer));
}

void XPCAgentCtl::installationHistory(const std::string& filter, const std::string& format, DictionaryReply reply) {
    traceEntry();
    ns::Dictionary answer = taskhistory::installationHistory(daemon().installationHistory(), filter, format);
    traceExitLine();
    reply(std::move(answer));
}

void XPCAgentCtl::checkin(DictionaryReply reply) {
    traceEntry();
    // The same updater call serves both check-ins: false here, and true for the one that also
    // updates and is therefore gated.
    ns::Dictionary answer = componentReply([&] { return parts().updater->checkIn(false); });
    // The text has to be read before the next line moves the dictionary away.
    traceExitLine(replyText(answer));
    reply(std::move(answer));
}

void XPCAgentCtl::checkinAndUpdateAll(DictionaryReply reply) {
    traceEntry();
    if (!allowMaintenanceAdministrator(kUpdating, reply)) return;
    // The gate comes before the wrapper, so a refused peer never reaches the updater.
    ns::Dictionary answer = componentReply([&] { return parts().updater->checkIn(true); });
    traceExitLine(replyText(answer));
    reply(std::move(answer));
}

void XPCAgentCtl::updateDataForPackage(const std::string& package, DictionaryReply reply) {
    traceEntry(package);
    if (!allowMaintenanceAdministrator(kUpdating, reply)) return;
    ns::Dictionary answer = componentReply([&] { return parts().updater->updateContent(package); });
    traceExitLine(replyText(answer));
    reply(std::move(answer));
}

void XPCAgentCtl::updateBinaries(DictionaryReply reply) {
    traceEntry();
    if (!allowMaintenanceAdministrator(kUpdating, reply)) return;
    ns::Dictionary answer = componentReply([&] { return parts().updater->updateBinaries(); });
    traceExitLine(replyText(answer));
    reply(std::move(answer));
}

void XPCAgentCtl::uninstall(DictionaryReply reply) {
    traceEntry();
    if (!allowAdministrator(AdminOnly::Uninstall, reply)) return;
    // The component is told the peer's administrator right explicitly; it does not have to infer
    // it from the gate having passed. An empty optional means that it produced no answer.
    std::optional<ns::Dictionary> answer = parts().uninstall->xpcUninstall(security()->isAdmin());
    if (!answer) {
        // No answer would read as success on the tool's side.
        writeToLog(BXLogCategoryAgentCtlProtocol, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Uninstall ended with an unexpected result");
        answer = controlReply(1, ns::Value("Uninstall failed: unexpected result."));
    }
    // Both paths have filled the optional by now, so it can be dereferenced, first for the trace
    // and then to move the dictionary out.
    traceExitLine(replyText(*answer));
    reply(std::move(*answer));
}

void XPCAgentCtl::loadServiceEngine(const std::string& folderPath, DictionaryReply reply) {
    traceEntry(folderPath);
    // Root bootstraps launchd jobs from the folder: only administrators.
    if (!allowMaintenanceAdministrator("Loading service engines", reply)) return;
    // The flag picks the direction: false loads the folder's services and true unloads them. The
    // call's outcome is not examined here, so status 0 says only that the request was carried
    // through, and the text sends the user to the logs.
    parts().launchdJobs->reconcileServices(ns::URL::fileURLWithPath(folderPath), false);
    traceExitLine(kCheckLogs);
    reply(controlReply(0, ns::Value(kCheckLogs)));
}

void XPCAgentCtl::unloadServiceEngine(const std::string& folderPath, DictionaryReply reply) {
    traceEntry(folderPath);
    if (!allowMaintenanceAdministrator("Unloading service engines", reply)) return;
    // The mirror of loading: the same reconciliation over the same kind of folder, with the flag
    // set to true.
    parts().launchdJobs->reconcileServices(ns::URL::fileURLWithPath(folderPath), true);
    traceExitLine(kCheckLogs);
    reply(controlReply(0, ns::Value(kCheckLogs)));
}
