/*
 * Holds what the control protocol's handlers share on each connection's instance: access to the
 * daemon and its parts, the peer's security record, the reply format, the administrator gate and
 * the trace lines. A gated handler asks allowAdministrator first and goes on only when it returns
 * true, since a refusal has already been answered. The peer record is guarded by a mutex, while
 * the daemon and the parts are set at construction. An instance without a daemon can still build
 * replies, but daemon() and parts() throw.
 */
#include "qvagentd/ControlService/XPCAgentCtl.h"

#include <stdexcept>

#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/io/AtomicDataCache.h"
#include "qvagentd/CoreServices.h"
#include "qvagentd/DefaultServices.h"
#include "qvagentd/qvagentd.h"

namespace {

constexpr const char* kAgentErrorDomain = "com.brellix.agent";

}  // namespace

const char* XPCAgentCtl::refusalText(AdminOnly method) {
    // There is no default case, so a compiler can warn about an enumerator without a text; the
    // return after the switch serves values outside the enumeration.
    switch (method) {
        case AdminOnly::Registration:
            return "Operation not permitted. Agent registration requires Admin privileges.";
        case AdminOnly::Uninstall:
            return ak::update::defaulttexts::kUninstallNotAdmin;
        case AdminOnly::PasswordReset:
            return "Operation not permitted. Password reset requires Admin privileges.";
        case AdminOnly::Download:
            return "Operation not permitted. Downloads require Admin privileges.";
    }
    return "Operation not permitted.";
}

// Copies the members, so the instance shares ownership of what the shared pointers hold. The
// context is a plain pointer and has to outlive the instance.
XPCAgentCtl::Parts XPCAgentCtl::Parts::of(const qvagentd::CoreParts& made) {
    return Parts{.updater = made.updater,
                 .uninstall = made.uninstall,
                 .launchdJobs = made.launchdJobs,
                 .agentDownload = made.agentDownload,
                 .stores = made.stores,
                 .senderFacts = made.senderFacts,
                 .mqttService = made.mqttService,
                 .context = made.context};
}

XPCAgentCtl::XPCAgentCtl(std::shared_ptr<qvagentd::qvagentd> daemon, Parts parts)
    : daemon_(std::move(daemon)), parts_(std::move(parts)) {}

// The parts are read from the member daemon_, not from the parameter, which has been moved from by
// then. This relies on daemon_ being declared before parts_, as members are initialized in
// declaration order.
XPCAgentCtl::XPCAgentCtl(std::shared_ptr<qvagentd::qvagentd> daemon)
    : daemon_(std::move(daemon)), parts_(daemon_ ? Parts::of(daemon_->services()) : Parts{}) {}

std::shared_ptr<XPCAgentCtl> XPCAgentCtl::withPeer(std::shared_ptr<const XPCSecurity> security,
                                                   std::shared_ptr<qvagentd::qvagentd> daemon,
                                                   pk::IDataCacheBackend* telemetry) {
    auto ctl = std::make_shared<XPCAgentCtl>(std::move(daemon));
    ctl->setSecurity(std::move(security));
    // Kept as a plain pointer: the queue must outlive the instance. Null selects the platform's
    // queue in telemetryQueue.
    ctl->telemetry_ = telemetry;
    return ctl;
}

// The caller keeps the daemon alive for as long as the instance is used. A null daemon gives a
// pointer that tests as empty, so the instance then counts as having no core.
std::shared_ptr<XPCAgentCtl> XPCAgentCtl::withPeer(std::shared_ptr<const XPCSecurity> security,
                                                   qvagentd::qvagentd* daemon, pk::IDataCacheBackend* telemetry) {
    // Not owned: the aliasing pointer shares no control block.
    return withPeer(std::move(security), std::shared_ptr<qvagentd::qvagentd>(std::shared_ptr<void>(), daemon),
                    telemetry);
}

pk::IDataCacheBackend& XPCAgentCtl::telemetryQueue() const {
    return telemetry_ ? *telemetry_ : pk::PlatformDataCacheBackend(pk::DataCacheType::Telemetry);
}

// Returns a copy of the pointer taken under the lock, so the record stays valid for the caller
// even if setSecurity replaces it meanwhile.
std::shared_ptr<const XPCSecurity> XPCAgentCtl::security() const {
    const std::lock_guard hold(lock_);
    return security_;
}

void XPCAgentCtl::setSecurity(std::shared_ptr<const XPCSecurity> security) {
    const std::lock_guard hold(lock_);
    security_ = std::move(security);
}

qvagentd::qvagentd& XPCAgentCtl::daemon() const {
    if (!daemon_) throw std::logic_error("the control service was made without its daemon core");
    return *daemon_;
}

const XPCAgentCtl::Parts& XPCAgentCtl::parts() const {
    // Tests the daemon rather than the parts, so parts handed to the constructor beside a null
    // daemon are refused as well.
    if (!daemon_) throw std::logic_error("the control service was made without its daemon core");
    return parts_;
}

ns::Dictionary XPCAgentCtl::controlReply(int32_t status, ns::Value description) {
    return ns::Dictionary{{std::string(kAgentCtlStatusKey), ns::Value(status)},
                          {std::string(kAgentCtlDescriptionKey), std::move(description)}};
}

ns::Dictionary XPCAgentCtl::notAvailableReply() { return controlReply(1, ns::Value(kNotAvailable)); }

ns::ErrorPtr XPCAgentCtl::notAvailableError() { return ns::Error::make(kAgentErrorDomain, 1, kNotAvailable); }

// A connection without a peer record is treated like one that is not an administrator. On false
// the reply has already been used, so the handler must not call it again.
bool XPCAgentCtl::allowAdministrator(AdminOnly method, const DictionaryReply& reply, std::source_location where) const {
    const auto peer = security();
    if (peer && peer->isAdmin()) return true;
    const char* refusal = refusalText(method);
    // Only a refused uninstall is also logged as an error; the other refusals appear just in the
    // exit trace.
    if (method == AdminOnly::Uninstall)
        writeToLog(BXLogCategoryAgentCtlProtocol, BXLogLevelError, where.file_name(), where.line(),
                   where.function_name(), "%s", refusal);
    traceExitLine(refusal, where);
    reply(controlReply(1, ns::Value(refusal)));
    return false;
}

// The default argument in the declaration takes the source location at the call, so the line names
// the handler and not this helper.
void XPCAgentCtl::traceEntry(const std::string& detail, std::source_location where) {
    traceEnter([&] { return detail; }, BXLogCategoryAgentCtlProtocol, where.file_name(), where.function_name(),
               where.line());
}

void XPCAgentCtl::traceExitLine(const std::string& detail, std::source_location where) {
    traceExit([&] { return detail; }, BXLogCategoryAgentCtlProtocol, where.file_name(), where.function_name(),
              where.line());
}
