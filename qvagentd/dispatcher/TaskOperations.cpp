#include "qvagentd/dispatcher/TaskOperations.h"

#include <filesystem>
#include <system_error>

#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/AgentKit/policy/Engines.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Bridge/DateConversions.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "Mac/Common/SignatureValidation/SignatureValidation.h"

#define DISPATCH_LOG(level, ...) writeToLog(BXLogCategoryDispatch, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

namespace fs = std::filesystem;

ns::UUID toUUID(const pk::CGuid& guid) { return *convertXToNative(guid).uuid(); }

ns::URL appending(const ns::URL& url, const std::string& component) {
    return ns::URL::fileURLWithPath((fs::path(url.path()) / component).string());
}

std::string extension(const std::string& name) {
    const std::string ext = fs::path(name).extension().string();
    return ext.empty() ? ext : ext.substr(1);
}

std::string withoutExtension(const std::string& name) { return fs::path(name).replace_extension().string(); }

}  // namespace

TaskOperations::TaskOperations(Places places) : places_(std::move(places)) {}

std::shared_ptr<DispatchOperation> TaskOperations::make(const ns::UUID& jobId,
                                                        const ak::dispatch::CRunnableTask& task) const {
    std::string engineName = task.executionPrefix;
    std::optional<ns::URL> engineFolder = ns::URL::fileURLWithPath(task.executionPath);
    DISPATCH_LOG(BXLogLevelDebug, "engineName: %@, executionFolder: %@", engineName, engineFolder->absoluteString());

    std::optional<ns::URL> platformFolder;
    if (places_.enginesFolder && places_.platformManifestKey)
        platformFolder = appending(*places_.enginesFolder, *places_.platformManifestKey);
    const bool isUpdater = task.engineId == ak::ids::AgentUpdaterEngine;
    if (isUpdater) {
        engineName = "qvagentupdater";
        engineFolder = platformFolder;
    } else if (task.engineId == ak::ids::AgentTelemetryEngine) {
        // The name the build installs: a differently cased one resolves only on a case-insensitive disk.
        engineName = "qvtelemetryreporter";
        engineFolder = platformFolder ? std::optional(appending(*platformFolder, "qvtelemetryreporter")) : std::nullopt;
    } else if (task.engineId == ak::ids::TidewakeEngine) {
        engineName = "Tidewake.app";
        engineFolder = platformFolder;
    }

    if (extension(engineName) == "exe") engineName = withoutExtension(engineName);
    std::optional<ns::URL> bundleURL;
    if (extension(engineName) == "app") {
        if (engineFolder) {
            bundleURL = appending(*engineFolder, engineName);
            engineFolder = appending(*bundleURL, "Contents/MacOS");
        }
        engineName = withoutExtension(engineName);
        DISPATCH_LOG(BXLogLevelDebug, "engineName: %@", engineName);
    }

    RunnableParameters::Values v;
    v.jobId = jobId;
    v.engineId = toUUID(task.engineId);
    v.operationId = toUUID(task.operationId);
    v.taskId = toUUID(task.taskId);
    v.engineFolder = engineFolder;
    v.engineName = engineName;
    v.engineType = 0;
    v.status = task.error.empty() ? RunnableParameters::kPending : RunnableParameters::kNotRunnable;
    v.engineData = ns::Data(task.data.begin(), task.data.end());
    v.taskDescription = task.description;
    v.resultDescription = task.error;
    v.localOnly = task.localOnly;

    std::optional<ns::URL> program;
    if (engineFolder && !engineName.empty()) program = appending(*engineFolder, engineName);
    std::error_code ec;
    if (!program || !fs::exists(program->path(), ec)) {
        v.status = RunnableParameters::kNotRunnable;
        if (v.resultDescription->empty())
            v.resultDescription = bxformat::format("Invalid engine path (%@), engine not found",
                                                   program ? program->path() : std::string("(null)"));
    } else if (!isUpdater) {
        // The updater is exempt: a failing check would cut the agent off from check-in and repair.
        if (!IsSignatureValid(bundleURL.value_or(*program), task.trustAnySigner, task.signers)) {
            v.status = RunnableParameters::kNotRunnable;
            v.resultDescription = "Invalid signature";
        }
    }

    const auto executionType = static_cast<int32_t>(task.executionType);
    auto parameters = RunnableParameters::create(v);
    if (task.engineId == ak::ids::TidewakeEngine && task.operationId == ak::ids::TidewakeReboot) {
        parameters->setEngineType(RunnableParameters::kCommandLine);
        return std::make_shared<TidewakeDispatchOperation>(parameters);
    }
    switch (executionType) {
        case static_cast<int32_t>(ak::policy::ExecutionType::Service):
            parameters->setEngineType(RunnableParameters::kService);
            return std::make_shared<ServiceDispatchOperation>(parameters);
        case static_cast<int32_t>(ak::policy::ExecutionType::RPCV1):
            parameters->setEngineType(RunnableParameters::kRPC);
            return std::make_shared<XPCDispatchOperation>(parameters);
        case static_cast<int32_t>(ak::policy::ExecutionType::CommandLine):
            parameters->setEngineType(RunnableParameters::kCommandLine);
            return std::make_shared<CmdLnDispatchOperation>(parameters);
        default:
            parameters->update([](RunnableParameters::Values& values) {
                values.status = RunnableParameters::kNotRunnable;
                if (!values.resultDescription || values.resultDescription->empty())
                    values.resultDescription = "Invalid engine type";
            });
            return std::make_shared<DispatchOperation>(parameters);
    }
}

std::vector<std::shared_ptr<DispatchOperation>> TaskOperations::forJob(
    const ns::UUID& jobId, const std::vector<ak::dispatch::CRunnableTask>& tasks) const {
    std::vector<std::shared_ptr<DispatchOperation>> operations;
    operations.reserve(tasks.size());
    for (const auto& task : tasks) operations.push_back(make(jobId, task));
    return operations;
}

ns::Dictionary TaskOperations::windowEvent(ak::MaintenanceWindowEventType what, pk::CUtcDateTime start,
                                           pk::CUtcDateTime end) {
    return {{"eventType", ns::Value(uint64_t(3))},
            {"maintenancewindowswhat", ns::Value(std::to_string(static_cast<int32_t>(what)))},
            {"maintenancewindowstart", ns::Value(pk::CUtcDateTimeExtensions::ToNSDate(start))},
            {"maintenancewindowend", ns::Value(pk::CUtcDateTimeExtensions::ToNSDate(end))}};
}
