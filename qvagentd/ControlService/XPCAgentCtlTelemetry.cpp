// The control protocol's handlers for telemetry.
#include <exception>
#include <utility>

#include "Common/PlatformKit/io/AtomicDataCache.h"
#include "qvagentd/ControlService/XPCAgentCtl.h"
#include "qvagentd/CtlHandlers/AgentCtlTelemetry.h"

namespace {

// The work's own reply, or status 1 with the failure's text: every path replies once.
template <class Work>
ns::Dictionary telemetryReplyOf(const char* task, Work&& work) {
    // The task name opens the failure text: "write-telemetry" with the message "disk full" gives
    // "write-telemetry task failed: disk full".
    try {
        return std::forward<Work>(work)();
    } catch (const std::exception& e) {
        return XPCAgentCtl::controlReply(1, std::string(task) + " task failed: " + e.what());
    } catch (...) {
        // An exception outside the standard hierarchy has no message to add. Without this branch
        // it would leave the handler before the reply was sent.
        return XPCAgentCtl::controlReply(1, std::string(task) + " task failed");
    }
}

}  // namespace

ns::Dictionary XPCAgentCtl::anonymizeTelemetry(const ns::Dictionary& properties) {
    return agentctl::anonymizeTelemetry(properties);
}

void XPCAgentCtl::writeTelemetry(const ns::Value& event, DictionaryReply reply) {
    traceEntry();
    // The queue is fetched inside the callable, so a failure to obtain it is answered like a
    // failure to write.
    ns::Dictionary answer =
        telemetryReplyOf("write-telemetry", [&] { return agentctl::writeTelemetry(event, telemetryQueue()); });
    traceExitLine();
    reply(std::move(answer));
}

void XPCAgentCtl::reportTelemetry(const ns::Data& target, DictionaryReply reply) {
    traceEntry();
    // The sender and the queue are both obtained within the guarded work; moving either out would
    // let its exception skip the reply.
    ns::Dictionary answer = telemetryReplyOf("send-telemetry", [&] {
        return agentctl::reportTelemetry(target, agentctl::defaultTelemetrySender(), telemetryQueue());
    });
    traceExitLine();
    reply(std::move(answer));
}

void XPCAgentCtl::fetchTelemetry(DictionaryReply reply) {
    traceEntry();
    ns::Dictionary answer =
        telemetryReplyOf("show-telemetry", [&] { return agentctl::fetchTelemetry(telemetryQueue()); });
    traceExitLine();
    reply(std::move(answer));
}
