/*
 * Answers version 1.0 engine calls on jobs, the updater, schedules and the MQTT state. Apart from
 * getSupportedSDK, each call here hands its work as a lambda to serve, which traces it, runs it,
 * turns an exception into a failure dictionary and replies. The work itself therefore just returns
 * a dictionary or throws, and a missing daemon core or part is reported by throwing. serve runs
 * the work before it returns, which is why the lambdas may capture the call's arguments by
 * reference.
 */
#include "qvagentd/EngineSDK/EngineSDKV1_0.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Foundation/Text.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/EngineSDK/EngineSDKConstants.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "qvagentd/CoreServices.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"

namespace {

constexpr const char* kDictionaryValue = "Dictionary Value";
// Text of 70 characters is shown as its first 64 and "...", 67 in all; a tab or a byte outside
// ASCII shows as "?".
constexpr std::size_t kShownCharacters = 64;

// An argument as a trace line shows it: engines send any bytes, a line keeps a short printable form.
std::string shown(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < kShownCharacters; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    if (text.size() > kShownCharacters) out += "...";
    return out;
}

// Answers nullopt both when the reply has no such key and when its value gives no integer; the
// exit trace then shows "?".
std::optional<int64_t> errorCode(const ns::Dictionary& reply) {
    const auto found = reply.find(RDK_Error);
    return found == reply.end() ? std::nullopt : found->second.int64Value();
}

std::string uuidText(const std::optional<ns::UUID>& id) { return id ? id->UUIDString() : std::string(); }

}  // namespace

EngineSDKV1_0::Parts EngineSDKV1_0::Parts::of(const qvagentd::CoreParts& made) {
    return Parts{made.updaterNotifications, made.updater, made.mqttService, made.agentDownload};
}

EngineSDKV1_0::EngineSDKV1_0(std::shared_ptr<qvagentd::qvagentd> daemon, Parts parts,
                             std::shared_ptr<const EngineAgentServices> agent)
    : EngineSDKServing(std::move(daemon), "the engine SDK service was made without its daemon core"),
      parts_(std::move(parts)),
      agent_(agent ? std::move(agent)
                   : throw std::invalid_argument("the engine SDK service was made without its agent services")) {}

ServingFactory EngineSDKV1_0::servingFactory(std::shared_ptr<qvagentd::qvagentd> daemon, Parts parts,
                                             std::shared_ptr<const EngineAgentServices> agent) {
    // The constructor has the same check, but it runs only when an object is made; this one fails
    // while the factory is being built.
    if (!agent) throw std::invalid_argument("the engine SDK service was made without its agent services");
    // The lambda holds copies of all three, so the core, the parts and the agent services live at
    // least as long as it does, and the objects it makes share them.
    return ServingFactory::of<EngineSDKProtocolv1_0, EngineSDKV1_0>(
        EngineSDKProtocolv1_0Interface, [daemon, parts, agent]() -> std::shared_ptr<EngineSDKV1_0> {
            return std::make_shared<EngineSDKV1_0>(daemon, parts, agent);
        });
}

std::shared_ptr<EngineSDKV1_0> EngineSDKV1_0::withPeer(std::shared_ptr<const XPCSecurity> security,
                                                       std::shared_ptr<qvagentd::qvagentd> daemon, Parts parts,
                                                       std::shared_ptr<const EngineAgentServices> agent) {
    auto service = std::make_shared<EngineSDKV1_0>(std::move(daemon), std::move(parts), std::move(agent));
    service->setSecurity(std::move(security));
    return service;
}

// The pointer made here tests as non-null when `daemon` is, yet it never deletes the core, so the
// caller must keep the core alive while the service is in use.
std::shared_ptr<EngineSDKV1_0> EngineSDKV1_0::withPeer(std::shared_ptr<const XPCSecurity> security,
                                                       qvagentd::qvagentd* daemon, Parts parts,
                                                       std::shared_ptr<const EngineAgentServices> agent) {
    // Not owned: the aliasing pointer shares no control block.
    return withPeer(std::move(security), std::shared_ptr<qvagentd::qvagentd>(std::shared_ptr<void>(), daemon),
                    std::move(parts), std::move(agent));
}

const EngineSDKV1_0::Parts& EngineSDKV1_0::parts() const {
    // Called only for its throw: without a core the parts are refused as well, even if they were
    // given.
    daemon();
    return parts_;
}

ak::download::IAgentDownload& EngineSDKV1_0::agentDownload() const {
    const auto& download = parts().agentDownload;
    if (!download) throw std::logic_error("no agent download in this daemon");
    return *download;
}

int32_t EngineSDKV1_0::callerType() const {
    const auto peer = security();
    return peer ? peer->callType() : 2;
}

// The location is a default argument, so it is taken where serve is called and the trace lines
// name the engine call, not this function. The work runs inside the exception bridge and the reply
// outside it, so an exception thrown by the reply handler is not turned into an answer.
void EngineSDKV1_0::serve(const DictionaryReply& reply, const std::string& detail, enginesdk::BridgedCode rule,
                          const Work& work, std::source_location where) {
    traceEnter([&] { return detail; }, BXLogCategoryEngineSDK, where.file_name(), where.function_name(), where.line());
    ns::Dictionary answer;
    const ns::ErrorPtr error = __GetLogAndReturnExceptionAsNSErrorImp(where.function_name(), where.file_name(),
                                                                      static_cast<int>(where.line()))(
        BXLogCategoryEngineSDK, enginesdk::kAgentErrorDomain, [&] { answer = work(); });
    if (error) answer = enginesdk::bridgedFailureReply(*error, rule);
    // Has to be read before the reply, which moves the dictionary away.
    const std::optional<int64_t> code = errorCode(answer);
    reply(std::move(answer));
    traceExit([&] { return "Error " + (code ? std::to_string(*code) : std::string("?")); }, BXLogCategoryEngineSDK,
              where.file_name(), where.function_name(), where.line());
}

void EngineSDKV1_0::getSupportedSDK(TextReply reply) {
    traceEnter(BXLogCategoryEngineSDK);
    // The newest version's own description, so the answer cannot lag a version added to the table.
    const ns::Dictionary newest = enginesdk::EngineSDKProtocolv1_7();
    // There is no fallback here: the newest version's description must hold text under
    // kVersionKey. The answer is plain text, while serve replies with dictionaries, so this call
    // writes its own trace lines.
    reply(*newest.at(enginesdk::kVersionKey).string());
    traceExit(BXLogCategoryEngineSDK);
}

// ---- jobs ----

void EngineSDKV1_0::completeJob(const std::string& taskId, DictionaryReply reply) {
    serve(reply, shown(taskId), [&] {
        const auto id = ns::UUID::fromString(taskId);
        if (!id) return enginesdk::failureReply(1, "Invalid taskId");
        if (!daemon().dispatcher().markTaskComplete(*id))
            return enginesdk::failureReply(1, "No matching task was found.");
        return enginesdk::successReply("Job task marked as completed.");
    });
}

void EngineSDKV1_0::registerUpdater(const std::string& code, const Endpoint& endpoint, DictionaryReply reply) {
    // The code only pairs an updater with the start that gave it; the updater's command line carries it too.
    serve(reply, shown(code), [&] {
        // Parsed before the parts are asked for, so a malformed code is answered as such even
        // where the updater notifications are missing.
        const auto id = ns::UUID::fromString(code);
        if (!id) return enginesdk::failureReply(1, "Verification code is invalid");
        const auto& notifications = parts().updaterNotifications;
        if (!notifications) throw std::logic_error("no updater notifications in this daemon");
        const auto peer = security();
        // -1 stands in for the process id when the connection has no peer record.
        notifications->updateRunning(*id, endpoint, peer ? peer->remoteProcessIdentifier() : -1);
        return enginesdk::bareSuccessReply();
    });
}

void EngineSDKV1_0::cancelJob(const std::string& jobId, DictionaryReply reply) {
    serve(reply, shown(jobId), [&] {
        const auto id = ns::UUID::fromString(jobId);
        // An id that does not parse never reaches the dispatcher, and the engine gets the same
        // answer for it as for a job that could not be canceled.
        if (!id || !daemon().dispatcher().cancelJob(*id))
            return enginesdk::failureReply(1, "Invalid or unknown JobId.");
        return enginesdk::successReply("Job canceled.");
    });
}

// Shared by both dispatch calls, which differ in what `start` passes to the daemon. `start` runs
// only when both ids have parsed; nullopt from it gives the plain failure, while a throw passes
// through to serve.
ns::Dictionary EngineSDKV1_0::dispatchReply(
    const std::string& engineId, const std::string& operationId,
    const std::function<std::optional<ns::UUID>(const ns::UUID&, const ns::UUID&)>& start) {
    const auto engine = ns::UUID::fromString(engineId);
    const auto operation = ns::UUID::fromString(operationId);
    if (!engine || !operation) return enginesdk::failureReply(1, "Failed to dispatch job due to invalid parameters");
    // Refusals of the policy and the task conversion arrive as exceptions: the bridge answers them.
    const auto jobId = start(*engine, *operation);
    if (!jobId) return enginesdk::failureReply(1, "Failed to dispatch job");
    const std::string text = jobId->UUIDString();
    return enginesdk::successReply("Job '" + text + "' was dispatched", {{RDK_StringValue, ns::Value(text)}});
}

void EngineSDKV1_0::dispatchJobById(const std::string& engineId, const std::string& operationId,
                                    const std::string& dataId, bool localOnly, DictionaryReply reply) {
    serve(reply, shown(engineId) + " " + shown(operationId), [&] {
        return dispatchReply(engineId, operationId, [&](const ns::UUID& engine, const ns::UUID& operation) {
            // The data id goes on as received, with no check or trace of it here.
            return daemon().dispatchTask(engine, operation, dataId, localOnly, callerType());
        });
    });
}

void EngineSDKV1_0::dispatchJob(const std::string& engineId, const std::string& operationId,
                                const std::optional<ns::Data>& data, bool localOnly, DictionaryReply reply) {
    // The task data may carry anything the engine passes on: never on a line.
    serve(reply, shown(engineId) + " " + shown(operationId), [&] {
        return dispatchReply(engineId, operationId, [&](const ns::UUID& engine, const ns::UUID& operation) {
            // Absent data is dispatched as empty data, so the daemon sees no difference between
            // the two.
            return daemon().dispatchTask(engine, operation, data.value_or(ns::Data{}), localOnly, callerType());
        });
    });
}

void EngineSDKV1_0::dispatchCheckInAndUpdateAll(const std::optional<std::string>&, DictionaryReply reply) {
    // The engine reads the check-in's own status inside the dictionary: "Error" is 0 whatever it is.
    serve(reply, {}, [&] {
        const auto& updater = parts().updater;
        if (!updater) throw std::logic_error("no updater in this daemon");
        // A status that is returned leaves "Error" at 0, but a throw from the check-in still
        // becomes a failure reply in serve.
        return enginesdk::successReply("check in and update called",
                                       {{kDictionaryValue, ns::Value(updater->checkinAndUpdateAll())}});
    });
}

// Absent values are treated in two ways: a missing engine or operation id gives an empty string, a
// missing time or command line leaves its key out. The job id serves both as the outer key and as
// "Task Id".
ns::Dictionary EngineSDKV1_0::runningJobsDictionary(const std::map<std::string, RunnableParametersPtr>& jobs) {
    ns::Dictionary running;
    for (const auto& [jobId, parameters] : jobs) {
        if (!parameters) continue;
        // Ids, data and times come from this one snapshot; canCancel is asked afterwards and may
        // already reflect a later state.
        const RunnableParameters::Values task = parameters->snapshot();
        ns::Dictionary entry{{"Cancelable", ns::Value(parameters->canCancel())},
                             {"Engine Id", ns::Value(uuidText(task.engineId))},
                             {"Operation Id", ns::Value(uuidText(task.operationId))},
                             {"Task Id", ns::Value(jobId)}};
        // Data of other engine types is not shown at all, and empty data counts as no command
        // line.
        if (task.engineType == RunnableParameters::kCommandLine && task.engineData && !task.engineData->empty()) {
            std::string commandLine(task.engineData->begin(), task.engineData->end());
            // Data that is no UTF-8 text has no command line to show.
            if (ns::isValidUTF8(commandLine)) entry.emplace("Command Line", ns::Value(std::move(commandLine)));
        }
        if (task.endTime) entry.emplace("End Time", ns::Value(*task.endTime));
        if (task.startTime) entry.emplace("Start Time", ns::Value(*task.startTime));
        running.emplace(jobId, ns::Value(std::move(entry)));
    }
    return running;
}

void EngineSDKV1_0::getRunningJobs(DictionaryReply reply) {
    serve(reply, {}, [&] {
        return enginesdk::successReply("Running jobs", kDictionaryValue,
                                       ns::Value(runningJobsDictionary(daemon().dispatcher().fetchAllRunningJobs())));
    });
}

void EngineSDKV1_0::enableSchedule(const std::string& name, DictionaryReply reply) {
    serve(reply, shown(name), [&] {
        ns::ErrorPtr error;
        if (daemon().enableSchedule(name, &error)) return enginesdk::successReply("Schedule enabled.");
        // Should the daemon refuse without giving an error, the reason is empty and the answer is
        // just "Schedule not enabled. ".
        const std::string reason = error ? error->localizedDescription() : std::string();
        writeToLog(BXLogCategoryEngineSDK, BXLogLevelError, __FILE__, __LINE__, __func__, "Error enabling schedule: %@",
                   reason);
        return enginesdk::failureReply(1, "Schedule not enabled. " + reason);
    });
}

void EngineSDKV1_0::notifyMQTTConnectionChange(const std::string& state, DictionaryReply reply) {
    serve(reply, shown(state), [&] {
        const auto& mqtt = parts().mqttService;
        if (!mqtt) throw std::logic_error("no MQTT service management in this daemon");
        // The state is passed on whole and as received; the shortening applies to the trace line
        // alone.
        mqtt->handleConnectionChange(state);
        return enginesdk::successReply("Agent notified");
    });
}
