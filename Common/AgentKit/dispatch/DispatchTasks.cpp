/*
 * Turns a requested task into a runnable one in two steps and hands it to the dispatcher.
 * ResolveEngineInfo settles which program may run and how, from the current policy or, without
 * one, from a short list of built-in requests; ResolveData then finds the bytes that program gets.
 * Both report trouble by throwing, and ConvertToRunnableTask catches it and builds a runnable task
 * that carries the error text. That is why a batch in DispatchTasks goes on past a task that can't
 * run. Both steps read the policy through the static CPolicyStore; nothing is kept here between
 * calls.
 */
#include "Common/AgentKit/dispatch/DispatchTasks.h"

#include <cstring>
#include <string>

#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/io/File.h"
#include "Common/PlatformKit/io/Path.h"

namespace ak::dispatch {

namespace {

// Carries the result of the first step into the second. The defaults suit the built-in requests:
// any signer is accepted, and paths, signers and manifest key stay empty, so BuiltInInfo sets just
// the type and the description.
struct EngineInfo {
    policy::ExecutionType executionType = policy::ExecutionType::Service;
    std::string executionPrefix;
    std::string description;
    std::string executionPath;
    bool trustAnySigner = true;
    std::vector<std::string> signers;
    std::string manifestKey;
};

// The level is checked before the text is handed to the trace, but the arguments are still
// evaluated at each call, so they should be cheap and free of side effects.
template <typename... Args>
void TraceVerbose(const char* format, const Args&... args) {
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Verbose)) pk::CTrace::Trace('V', __FILE__, __LINE__, format, args...);
}

bool Is(const CTask& task, const pk::CGuid& engine, const pk::CGuid& operation) {
    return task.engineId == engine && task.operationId == operation;
}

bool IsTelemetryTask(const CTask& task) { return Is(task, ids::AgentTelemetryEngine, ids::SendTelemetryDataOperation); }

// Used for the built-in data names, so "TASKS/3ae8d7b3-..." with any mix of cases still finds its
// entry.
bool SameIdIgnoringCase(const std::string& id, const char* builtIn) {
    return pk::CString::RawCaseInsensitiveCompare(id.c_str(), builtIn) == 0;
}

EngineInfo BuiltInInfo(policy::ExecutionType type, const char* description) {
    EngineInfo info;
    info.executionType = type;
    info.description = description;
    return info;
}

// The format needs two "%s": the engine id goes into the first, the operation id into the second.
// Because of [[noreturn]], ResolveEngineInfo can go on after a call as though the check had
// passed.
[[noreturn]] void ThrowEngineError(const char* format, const CTask& task, bool accessDenied, const char* function) {
    const std::string text = pk::CTrace::Format(format, task.engineId.ToString('D'), task.operationId.ToString('D'));
    if (accessDenied) throw pk::CAccessDeniedException(text, function, __FILE__, __LINE__);
    throw pk::CInvalidOperationException(text, function, __FILE__, __LINE__);
}

// The program must stay inside its package folder: the root daemon starts it.
bool HasParentComponent(const std::string& prefix) {
    // Compares whole components between slashes, so "a..b" passes while "bin/../../outside" is
    // caught at its second component. The <= lets an empty last component through the loop: for
    // "bin/" start becomes 4, equal to the size, which compare still accepts as a position.
    size_t start = 0;
    while (start <= prefix.size()) {
        size_t end = prefix.find('/', start);
        // The last component has no slash behind it; ending it at the size makes the next start
        // size + 1, which stops the loop.
        if (end == std::string::npos) end = prefix.size();
        if (prefix.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

EngineInfo ResolveEngineInfo(const CTask& task) {
    // Without a policy three engine and operation pairs are known. Both ids must match: the
    // updater engine with the telemetry operation is refused.
    if (!policy::CPolicyStore::HasPolicy()) {
        if (Is(task, ids::AgentUpdaterEngine, ids::CheckInOperation))
            return BuiltInInfo(policy::ExecutionType::CommandLine, "Agent Updater: CheckIn");
        if (Is(task, ids::AgentUpdaterEngine, ids::UninstallOperation))
            return BuiltInInfo(policy::ExecutionType::CommandLine, "Agent Updater: Uninstall");
        if (IsTelemetryTask(task)) return BuiltInInfo(policy::ExecutionType::RPCV1, "Agent Telemetry Report");
        // This text and the one in ResolveData differ by a comma before "and", which tells the
        // failed step apart. The tests compare both literally.
        throw pk::CInvalidOperationException(
            "The policy is invalid. The only supported requests are to check-in, update, telemetryreporter and "
            "uninstall.",
            "ResolveEngineInfo", __FILE__, __LINE__);
    }

    const auto currentPolicy = policy::CPolicyStore::GetPolicy();
    policy::CEngine engine;
    if (!currentPolicy->engines.GetEngine(task.engineId, engine)) {
        // A policy that doesn't list the telemetry engine still lets the report run, with the same
        // settings as without a policy. Once the policy lists the engine, its own entry and the
        // access rules below apply instead.
        if (IsTelemetryTask(task)) return BuiltInInfo(policy::ExecutionType::RPCV1, "Agent Telemetry Report");
        ThrowEngineError("Invalid engine. Engine id: '%s', Operation id: '%s'.", task, false, "ResolveEngineInfo");
    }

    // Applies when the policy has an access entry for the operation. With requireElevation, caller
    // type 1 passes and 2 is refused; a remote caller, type 0, is stopped by disableRemote alone.
    if (const auto access = engine.GetOperationAccess(task.operationId)) {
        if ((access->disableRemote && task.callerType == 0) || (access->requireElevation && task.callerType == 2))
            ThrowEngineError("Access denied. Engine id: '%s', Operation id: '%s'.", task, true, "ResolveEngineInfo");
    }

    EngineInfo info;
    info.description =
        pk::CTrace::Format("%s: %s", engine.description, engine.GetOperationDescription(task.operationId));

    // The engines named here skip the package folder check, and their executionPath stays empty.
    // For others the call below may throw, which fails the conversion before any data is looked
    // up.
    const bool builtInEngine = task.engineId == ids::AgentUpdaterEngine || task.engineId == ids::TidewakeEngine ||
                               task.engineId == ids::AgentTelemetryEngine;
    if (!builtInEngine) {
        info.executionPath =
            ResolveEnginePackageFolder(CAgentEnvironment::GetDefault()->enginesDirectory, engine.manifestKey,
                                       engine.executionPrefix, engine.executionType);
    }

    info.executionType = engine.executionType;
    info.executionPrefix = engine.executionPrefix;
    info.trustAnySigner = engine.signerInfo.trustAnySigner;
    info.signers = engine.signerInfo.subjects;
    info.manifestKey = engine.manifestKey;
    return info;
}

// Leaves out the terminating zero: "-checkin" gives 8 bytes.
std::vector<uint8_t> Bytes(const char* text) { return std::vector<uint8_t>(text, text + std::strlen(text)); }

// The order of the checks decides which source wins: inline data, then no data at all when the id
// is empty, then the built-in names, and last the policy's container parts.
std::vector<uint8_t> ResolveData(const CTask& task, const EngineInfo& info) {
    if (!task.taskData.empty()) return task.taskData;
    if (task.taskDataId.empty()) return {};

    // Answered before the policy is asked, so the two names work with or without one. Another id
    // falls through and either throws below or is looked up in the policy.
    if (IsTelemetryTask(task)) {
        if (SameIdIgnoringCase(task.taskDataId, ids::SendTelemetryToConsoleParametersName))
            return Bytes(ids::SendTelemetryToConsoleParameters);
        if (SameIdIgnoringCase(task.taskDataId, ids::SendTelemetryDirectParametersName))
            return Bytes(ids::SendTelemetryDirectParameters);
    }

    // A name counts only together with its own operation: check-in with the uninstall name matches
    // nothing here and reaches the throw.
    if (!policy::CPolicyStore::HasPolicy()) {
        if (Is(task, ids::AgentUpdaterEngine, ids::CheckInOperation)) {
            if (SameIdIgnoringCase(task.taskDataId, ids::CheckInParameter)) return Bytes("-checkin");
            if (SameIdIgnoringCase(task.taskDataId, ids::CheckInUpdateAllParameter))
                return Bytes("-checkinAndUpdateAll");
        }
        if (Is(task, ids::AgentUpdaterEngine, ids::UninstallOperation) &&
            SameIdIgnoringCase(task.taskDataId, ids::UninstallParameter))
            return Bytes("-uninstall");
        throw pk::CInvalidOperationException(
            "The policy is invalid. The only supported requests are to check-in, update, telemetryreporter, and "
            "uninstall.",
            "ResolveData", __FILE__, __LINE__);
    }

    std::vector<uint8_t> bytes = policy::CPolicyStore::GetContainerPartBytes(task.taskDataId);
    bool hasZero = false;
    for (uint8_t byte : bytes) hasZero = hasZero || byte == 0;
    // ASCII text in UTF-16LE has a zero in every second byte, "-x" being 2D 00 78 00, while
    // ordinary UTF-8 text has none. Other execution types get the part unchanged, zero bytes
    // included.
    if (info.executionType != policy::ExecutionType::CommandLine || !hasZero) return bytes;

    // Command lines are UTF-8: a part with zero bytes is UTF-16LE text (an odd last byte is dropped).
    std::u16string text(bytes.size() / 2, u'\0');
    // The low byte comes first, so 2D 00 becomes 0x002D, "-". For 5 bytes the text has 2 units and
    // the highest index read is 3.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(bytes[2 * i] | (static_cast<uint16_t>(bytes[2 * i + 1]) << 8));
    const std::string utf8 = pk::CString::ToUtf8String(text);
    return std::vector<uint8_t>(utf8.begin(), utf8.end());
}

// Keeps the engine id and the error; the operation id, description and data stay at their
// defaults. It gets a task id like any other, because DispatchTask returns that id to its caller.
CRunnableTask FailedTask(const CTask& task, std::string error) {
    CRunnableTask runnable;
    runnable.taskId = pk::CGuid::Generate();
    runnable.engineId = task.engineId;
    runnable.executionType = policy::ExecutionType::Service;
    runnable.error = std::move(error);
    runnable.trustAnySigner = true;
    runnable.localOnly = false;
    return runnable;
}

}  // namespace

std::string ResolveEnginePackageFolder(const std::string& enginesDirectory, const std::string& manifestKey,
                                       const std::string& executionPrefix, policy::ExecutionType executionType) {
    const std::string candidate = pk::io::CPath::Combine(enginesDirectory, manifestKey, executionPrefix);
    TraceVerbose("Running item '%s' from package '%s' and engines directory '%s'.", executionPrefix, manifestKey,
                 enginesDirectory);
    // A second place to look, directly in the package folder: for the prefix "tool.exe" in package
    // "pkg" it is "pkg/tool".
    const std::string alternative =
        pk::io::CPath::Combine(enginesDirectory, manifestKey, pk::io::CPath::GetFileNameWithoutExtension(candidate));
    // A service is exempt, and testing the type first spares it the file lookups. For the other
    // types one of the two paths is enough.
    const bool missing = executionType != policy::ExecutionType::Service && !pk::io::CFile::Exists(alternative) &&
                         !pk::io::CFile::Exists(candidate);
    // The ".." test holds for every execution type and also refuses a program that does exist, as
    // "../outside" may.
    if (HasParentComponent(executionPrefix) || missing)
        throw pk::CInvalidOperationException(pk::CTrace::Format("Invalid engine execution path: '%s'.", candidate),
                                             "ResolveEngineInfo", __FILE__, __LINE__);
    // Returns the folder without the program; the prefix travels beside it in the runnable task
    // and is relative to this folder.
    return pk::io::CPath::Combine(enginesDirectory, manifestKey);
}

CRunnableTask ConvertToRunnableTask(const CTask& task) {
    try {
        // Must come before ResolveData, which needs the execution type; it also means that a task
        // refused by the policy never has its data fetched.
        const EngineInfo info = ResolveEngineInfo(task);
        TraceVerbose("engineInfo.executionType '%d'", static_cast<int32_t>(info.executionType));
        TraceVerbose("executionPrefix '%s'", info.executionPrefix);
        TraceVerbose("description '%s'", info.description);
        TraceVerbose("executionPath '%s'", info.executionPath);
        TraceVerbose("manifestKey '%s'", info.manifestKey);
        std::vector<uint8_t> data = ResolveData(task, info);

        CRunnableTask runnable;
        // A new id for each conversion, so converting the same task twice gives two distinct
        // runnable tasks.
        runnable.taskId = pk::CGuid::Generate();
        runnable.engineId = task.engineId;
        runnable.operationId = task.operationId;
        runnable.executionType = info.executionType;
        runnable.executionPrefix = info.executionPrefix;
        runnable.executionPath = info.executionPath;
        runnable.description = info.description;
        runnable.data = std::move(data);
        runnable.trustAnySigner = info.trustAnySigner;
        runnable.signers = info.signers;
        runnable.manifestKey = info.manifestKey;
        runnable.localOnly = task.localOnly;
        return runnable;
    } catch (const pk::CException& e) {
        TraceVerbose("Error converting to runnable: %s", e.GetExceptionMessage());
        // The more specific handler comes first so that the task carries GetErrorMessage, the bare
        // text given to the exception, and the trace gets the longer form.
        return FailedTask(task, e.GetErrorMessage());
    } catch (const std::exception& e) {
        TraceVerbose("Error converting to runnable: %s", e.what());
        return FailedTask(task, e.what());
    }
}

pk::CGuid DispatchTasks(const std::vector<CTask>& tasks, ITaskDispatcher& dispatcher) {
    if (tasks.empty()) throw pk::CArgumentException("tasks", "", "DispatchTasks", __FILE__, __LINE__);
    const pk::CGuid jobId = pk::CGuid::Generate();
    std::vector<CRunnableTask> runnableTasks;
    runnableTasks.reserve(tasks.size());
    // A failed conversion still adds an entry, so the list keeps the length and order of the
    // request: entry i belongs to tasks[i].
    for (const CTask& task : tasks) runnableTasks.push_back(ConvertToRunnableTask(task));
    dispatcher.DispatchRunnableTasks(jobId, runnableTasks);
    return jobId;
}

pk::CGuid DispatchTask(const CTask& task, ITaskDispatcher& dispatcher) {
    const CRunnableTask runnable = ConvertToRunnableTask(task);
    // Outside any catch: if the dispatcher throws, the caller gets the exception and no task id.
    dispatcher.DispatchRunnableTask(runnable);
    return runnable.taskId;
}

}  // namespace ak::dispatch
