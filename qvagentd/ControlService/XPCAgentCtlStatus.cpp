// The control protocol's handlers for status and agent state.
#include <algorithm>

#include "Common/AgentKit/AgentState.h"
#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/environment/Environment.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvagentd/Agent.h"
#include "qvagentd/ControlService/AgentCtlStatusText.h"
#include "qvagentd/ControlService/XPCAgentCtl.h"
#include "qvagentd/Impls/AgentStateImpl.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/qvagentd.h"

// Status and agent state are both gathered through the core's agent state code, with a platform
// object supplying what that code needs from this daemon. The status handler collects its inputs
// into one structure and formats them as text. The state handlers return JSON bytes or a list of
// topic names. Each handler catches failures around the gathering and turns them into a reply, so
// the caller hears back even when a store, the policy or the core object throws.
#define STATUS_LOG(level, ...) \
    writeToLog(BXLogCategoryAgentCtlProtocol, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// The platform part of one request over the core object of that moment, or none.
ak::AgentState::MacImpl agentStateImpl(const AgentConfiguration& configuration,
                                       const std::shared_ptr<QVAgent::CAgent>& core) {
    // Without a core object the platform part knows only the configuration.
    if (!core) return ak::AgentState::MacImpl(&configuration);
    // The reboot locks and the scheduler are raw pointers into the core, valid only as long as it
    // lives. The shared pointer goes along as the last member so that the platform part can hold
    // the core while using them.
    return ak::AgentState::MacImpl(
        &configuration, {core->m_rebootLocks.get(), &core->m_scheduler, core->GetResultReportHandler(), core});
}

agentctl::StatusTextInputs gatherStatusInputs(InstallationHistory& installationHistory,
                                              const pk::CConfigurationStores& stores,
                                              const AgentConfiguration& configuration) {
    pk::CConfigurationStore& store = stores.Low();
    agentctl::StatusTextInputs inputs;
    // Built from the configuration alone: the two topics asked for below are gathered without the
    // core object.
    ak::AgentState::MacImpl impl(&configuration);
    ak::AgentState::AgentState state = ak::AgentState::GetAgentState({"status", "platform"}, &impl, stores);
    inputs.status = std::move(state.status);
    inputs.platform = std::move(state.platform);
    // The policy can still come back null after this test, so the pointer is checked again. In
    // either case the engine lines stay empty and the rest of the status is gathered as usual.
    if (ak::policy::CPolicyStore::HasPolicy()) {
        const auto policy = ak::policy::CPolicyStore::GetPolicy();
        if (policy) {
            // The lookup captures the policy by reference, which holds because the lines are built
            // before the policy goes out of scope.
            inputs.engineLines = agentctl::statusEngineLines(
                installationHistory.fetchInstalledEnginesDetails(),
                [&](const std::string& key) { return policy->engines.GetEngines(key); },
                configuration.platformManifestKey());
        }
    }
    inputs.appleSilicon = isAppleSilicon();
    // Only exactly 1 counts as translated; any other value, a negative one included, reads as not
    // translated.
    inputs.translated = processIsTranslated() == 1;
    inputs.diagnostics = ak::diagnostics::AgentStatus::GetFormattedDiagnosticValues(store);
    return inputs;
}

}  // namespace

void XPCAgentCtl::getStatus(DictionaryReply reply) {
    traceEntry();
    // The failure answer is prepared first. It is what the last catch branch leaves in place, as
    // an unknown exception has no text to report.
    ns::Dictionary result = controlReply(1, ns::Value("Unknown error occurred gathering data."));
    try {
        result =
            controlReply(0, ns::Value(agentctl::statusText(gatherStatusInputs(
                                daemon().installationHistory(), parts().stores, parts().context->configuration()))));
    } catch (const std::exception& e) {
        STATUS_LOG(BXLogLevelError, "%s", e.what());
        result = controlReply(1, ns::Value(e.what()));
    } catch (...) {
        STATUS_LOG(BXLogLevelError, "unknown exception");
    }
    traceExitLine();
    reply(std::move(result));
}

void XPCAgentCtl::getAgentState(const ns::Value& topics, DataReply reply) {
    traceEntry();
    std::vector<std::string> names;
    // A list is taken as it stands, skipping entries that are not strings: "status" and 5 give
    // just "status". Only a value that is not a list means "all"; an empty list stays empty.
    if (const ns::Array* list = topics.array()) {
        for (const ns::Value& name : *list)
            if (const std::string* text = name.string()) names.push_back(*text);
    } else {
        names.emplace_back("all");
    }
    std::string json;
    // The guard runs the work and returns an error if it threw, or null. The JSON is meant to be
    // used only in the null case.
    const ns::ErrorPtr error = __GetReturnExceptionAsNSErrorImp(__func__, __FILE__, __LINE__)(
        BXLogCategoryAgentCtlProtocol, "getAgentState", [&] {
            // Made inside the guarded work, so a failure in reaching the configuration or the core
            // becomes an error reply too. The core is fetched anew for each request.
            ak::AgentState::MacImpl impl = agentStateImpl(parts().context->configuration(), daemon().agent());
            json = ak::AgentState::GetAgentStateAsJson(names, &impl, parts().stores);
        });
    traceExitLine(error ? error->localizedDescription() : std::string());
    if (error)
        reply(std::nullopt, error);
    else
        reply(ns::Data(json.begin(), json.end()), nullptr);
}

void XPCAgentCtl::getAgentStateTopics(NamesReply reply) {
    traceEntry();
    std::vector<std::string> names;
    const ns::ErrorPtr error = __GetReturnExceptionAsNSErrorImp(__func__, __FILE__, __LINE__)(
        BXLogCategoryAgentCtlProtocol, "getAgentStateTopics", [&] { names = ak::AgentState::GetAgentStateTopics(); });
    traceExitLine(error ? error->localizedDescription() : std::string());
    if (error) {
        // On failure the list is an empty value, not an empty array, and the error explains why.
        reply(ns::Value(), error);
        return;
    }
    // Sorting gives clients a fixed order whatever order the core lists the topics in.
    std::sort(names.begin(), names.end());
    ns::Array array;
    for (std::string& name : names) array.emplace_back(std::move(name));
    reply(ns::Value(std::move(array)), nullptr);
}
