#include "qvagentd/Daemon.h"

#include <mutex>
#include <utility>

#include "Common/AgentKit/TelemetryDataManager.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/IPC/AgentCtlProtocol.h"
#include "Mac/Common/IPC/UpdaterProtocol.h"
#include "qvagentd/ControlService/XPCAgentCtl.h"
#include "qvagentd/DaemonParts.h"
#include "qvagentd/EngineRequests/EventRequest.h"
#include "qvagentd/EngineRequests/OperationRequest.h"
#include "qvagentd/EngineSDK/EngineAgentServices.h"
#include "qvagentd/EngineSDK/EngineSDKV1_0.h"
#include "qvagentd/EngineSDK/EngineSDKV1_1.h"
#include "qvagentd/EngineSDK/EngineSDKV1_2.h"
#include "qvagentd/EngineSDK/EngineSDKV1_3.h"
#include "qvagentd/EngineSDK/EngineSDKV1_4.h"
#include "qvagentd/EngineSDK/EngineSDKV1_5.h"
#include "qvagentd/EngineSDK/EngineSDKV1_6.h"
#include "qvagentd/EngineSDK/EngineSDKV1_7.h"
#include "qvagentd/JobManager.h"
#include "qvagentd/Maintenance/XPCUpdater.h"
#include "qvagentd/Publication/XPCSecuritySigningCache.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"

namespace qvagentd {

namespace {

PublishedFactories adjusted(PublishedFactories factories, const std::function<void(PublishedFactories&)>& adjust) {
    if (adjust) adjust(factories);
    return factories;
}

}  // namespace

PublishedFactories servingFactories(const std::shared_ptr<qvagentd>& core) {
    const auto agentCtlInterface = AgentCtlProtocolInterface();
    // The request services need only the job manager; holding it through the core keeps the core alive.
    const std::shared_ptr<JobManager> jobManager(core, &core->jobManager());
    // The parts the core made, handed to each serving class that uses them: none looks them up at a call.
    const CoreParts& made = core->services();
    const AgentContext& context = *made.context;
    // One context store for every connection of 1.0: a context one connection hands out is read on another.
    const auto agent = EngineAgentServices::platform(context);
    return PublishedFactories{
        .agentCtl = ServingFactory::of<AgentCtlProtocol, XPCAgentCtl>(
            [agentCtlInterface] { return agentCtlInterface; },
            [core, parts = XPCAgentCtl::Parts::of(made)]() -> std::shared_ptr<XPCAgentCtl> {
                return std::make_shared<XPCAgentCtl>(core, parts);
            }),
        .updater = ServingFactory::of<UpdaterProtocol, XPCUpdater>(
            UpdaterProtocolInterface,
            [updater = made.updater, uninstall = made.uninstall, download = made.agentDownload]()
                -> std::shared_ptr<XPCUpdater> { return std::make_shared<XPCUpdater>(updater, uninstall, download); }),
        .engineSDKV1_0 = EngineSDKV1_0::servingFactory(core, EngineSDKV1_0::Parts::of(made), agent),
        .engineSDKV1_1 = EngineSDKV1_1::servingFactory(core),
        // One table of built-in event reports for every connection, as long as the factories live.
        .engineSDKV1_2 = EngineSDKV1_2::servingFactory(std::make_shared<BuiltinEventReports>(),
                                                       ak::diagnostics::CTelemetryDataManager()),
        .engineSDKV1_3 = EngineSDKV1_3::servingFactory(core),
        .engineSDKV1_4 = EngineSDKV1_4::servingFactory(core, EngineSDKV1_4::logLevelsOf(context.logManager()),
                                                       EngineSDKV1_4::windowIn(made.stores.Low())),
        .engineSDKV1_5 = EngineSDKV1_5::servingFactory(core),
        .engineSDKV1_6 = EngineSDKV1_6::servingFactory(core),
        .engineSDKV1_7 = EngineSDKV1_7::servingFactory(made.agentDownload, agent),
        .eventRequest = EventRequest::servingFactory(jobManager),
        .operationRequest = OperationRequest::servingFactory(jobManager),
    };
}

namespace {

Daemon::CommandLineParts commandLinePartsOf(const CoreParts& made) {
    return Daemon::CommandLineParts{made.launchdJobs, made.uninstall, made.uninstallFlag};
}

AgentModeParts agentModePartsOf(const CoreParts& made) {
    return AgentModeParts{.uninstallFlag = made.uninstallFlag,
                          .launchdJobs = made.launchdJobs,
                          .peerDownloadService = made.peerDownloadService,
                          .mqttService = made.mqttService,
                          .initializeLogLevel = made.initializeLogLevel,
                          .registration = Registration::Parts::of(made)};
}

}  // namespace

struct Daemon::EndpointSlot {
    std::mutex mutex;
    EngineService* service = nullptr;
};

Daemon::Daemon(DaemonOptions options)
    : anonymousListeners_(options.anonymousListeners),
      endpoints_(std::make_shared<EndpointSlot>()),
      signingCache_(std::make_shared<XPCSecuritySigningCache>()),
      core_(std::make_shared<qvagentd>(
          std::move(options.services),
          [slot = endpoints_](const std::string& className) -> std::shared_ptr<const ns::NSXPCListenerEndpoint> {
              std::lock_guard lock(slot->mutex);
              return slot->service ? slot->service->findEndpoint(className) : nullptr;
          })),
      commandLineParts_(commandLinePartsOf(core_->services())),
      agentModeParts_(agentModePartsOf(core_->services())),
      engineService_(std::make_unique<EngineService>(
          publishedServiceTable(adjusted(servingFactories(core_), options.adjustFactories)), signingCache_,
          XPCSecurity::Installation::of(*core_->services().context))) {
    std::lock_guard lock(endpoints_->mutex);
    endpoints_->service = engineService_.get();
}

Daemon::~Daemon() {
    {
        std::lock_guard lock(endpoints_->mutex);
        endpoints_->service = nullptr;
    }
    engineService_.reset();
    // Nothing new is dispatched; jobs still running are cancelled with the dispatcher.
    core_->setTaskDispatchAllowed(false);
    core_->dispatcher().cancelAllJobs(-1);
    // A connection still open may hold the core: it then finds no core object.
    core_->resetAgent();
}

void Daemon::publishServices() { engineService_->publishXPCListeners(anonymousListeners_); }

}  // namespace qvagentd
