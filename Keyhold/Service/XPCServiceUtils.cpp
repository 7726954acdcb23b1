/*
 * Submits telemetry events to a Mach service over XPC without making the caller wait.
 * sendTelemetryEvent queues each event on one serial queue, where send() opens a connection,
 * submits the event and closes the connection again, so events go out one at a time. Connection
 * errors are logged and not returned to the caller.
 */
#include "Keyhold/Service/XPCServiceUtils.h"

#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocolv1_2.h"

namespace {

void send(const std::optional<std::string>& manufacturerID, const std::string& eventName,
          const ns::Dictionary& eventData) {
    const ns::Dictionary description = enginesdk::EngineSDKProtocolv1_2Description();
    // Without a manufacturer ID the name starts directly with ".qvagentd".
    const std::string name =
        manufacturerID.value_or("") + ".qvagentd" + *description.at(enginesdk::kServiceNameSuffixKey).string();
    auto connection = ns::NSXPCConnection::connectionWithMachServiceName(name, ns::NSXPCConnectionPrivileged);
    connection->setRemoteObjectInterface(EngineSDKProtocolv1_2Interface());
    connection->setInterruptionHandler([] {
        writeToLog(BXLogCategoryTelemetry, BXLogLevelWarning, __FILE__, __LINE__, __func__,
                   "telemetry connection interrupted");
    });
    connection->resume();
    // The synchronous proxy holds the call until the reply or the error handler has run, so
    // invalidating the connection afterwards does not cut off a pending reply.
    auto proxy =
        connection->synchronousRemoteObjectProxyWithErrorHandler<EngineSDKProtocolv1_2>([](ns::ErrorPtr error) {
            writeToLog(BXLogCategoryTelemetry, BXLogLevelError, __FILE__, __LINE__, "sendTelemetryEvent",
                       "error sending telemetry data: %@", error);
        });
    proxy->SubmitAppInsightsEvent(
        enginesdk::defaultKeyMarker(), eventName, ns::Value(eventData), [](ns::Value result, ns::ErrorPtr error) {
            writeToLog(BXLogCategoryTelemetry, BXLogLevelVerbose, __FILE__, __LINE__, "sendTelemetryEvent",
                       "Send telementry: reply = %@, error = %@", result, error);
        });
    connection->invalidate();
}

}  // namespace

dispatch::QueuePtr XPCServiceUtils::telemetryQueue() {
    // Created once on first use, so all events share the same queue and keep their order.
    static const dispatch::QueuePtr queue = dispatch::Queue::createSerial("telemetry-queue");
    return queue;
}

void XPCServiceUtils::sendTelemetryEvent(const std::optional<std::string>& manufacturerID, const std::string& eventName,
                                         const ns::Dictionary& eventData) {
    traceEnter([&] { return eventName + " " + ns::Value(eventData).description(); }, BXLogCategoryTelemetry);
    // The values are captured by copy because the block can run after the caller's arguments are
    // gone.
    telemetryQueue()->async([manufacturerID, eventName, eventData] {
        send(manufacturerID, eventName, eventData);
        traceExit(BXLogCategoryTelemetry);
    });
    traceExit(BXLogCategoryTelemetry);
}
