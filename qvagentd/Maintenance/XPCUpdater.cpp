/*
 * Serves one peer's update, uninstall and cache requests by passing them to three components and
 * sending back a single dictionary reply. The peer's record has to be stored through setSecurity
 * first, because a caller without one counts as no administrator. Update requests pass allowUpdate
 * and then componentReply, which turns an exception into a status 1 reply. Uninstalling hands the
 * administrator flag to its component instead, and the cache sweep does its own check. The mutex
 * guards the record alone; the component pointers are set once, in the constructor.
 */
#include "qvagentd/Maintenance/XPCUpdater.h"

#include <exception>
#include <functional>

#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"

// A macro, so that file, line and function in the log are those of the place that logs.
#define UPDATER_LOG(level, ...) writeToLog(BXLogCategoryUpdater, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

ns::Value controlReply(int32_t status, const std::string& description) {
    return ns::Value(ns::Dictionary{{"status", int64_t{status}}, {"description", description}});
}

// The component's reply; one that throws is answered with status 1 and its message, so every call replies.
ns::Value componentReply(const std::function<ns::Dictionary()>& call) {
    try {
        // Only the component runs inside the try. The caller sends the reply after this function
        // has returned, so an exception from the reply itself cannot lead to a second one.
        return ns::Value(call());
    } catch (const std::exception& e) {
        UPDATER_LOG(BXLogLevelError, "%s", e.what());
        return controlReply(1, errorWithDomain("XPCUpdater", e)->localizedDescription());
    }
}

}  // namespace

XPCUpdater::XPCUpdater(std::shared_ptr<ak::update::IUpdater> updater, std::shared_ptr<ak::update::IUninstall> uninstall,
                       std::shared_ptr<ak::download::IAgentDownload> agentDownload)
    : updater_(std::move(updater)), uninstall_(std::move(uninstall)), agentDownload_(std::move(agentDownload)) {}

std::shared_ptr<const XPCSecurity> XPCUpdater::security() const {
    const std::lock_guard hold(lock_);
    // The copy made under the lock keeps the record alive for the caller even if setSecurity
    // replaces it right after.
    return security_;
}

void XPCUpdater::setSecurity(std::shared_ptr<const XPCSecurity> security) {
    const std::lock_guard hold(lock_);
    security_ = std::move(security);
}

bool XPCUpdater::callerIsAdmin() const {
    // Taken once, so the null test and isAdmin look at the same record.
    const auto record = security();
    return record && record->isAdmin();
}

void XPCUpdater::checkin(Reply reply) {
    // Needs no administrator. The false is what sets this apart from checkinAndUpdateAll, which
    // makes the same call with true.
    reply(componentReply([&] { return updater_->checkIn(false); }));
}

bool XPCUpdater::allowUpdate(const Reply& reply) const {
    // Nothing has been sent when this returns true. After false the reply is already used, so the
    // handler must return at once or the peer is answered twice.
    if (callerIsAdmin()) return true;
    UPDATER_LOG(BXLogLevelError, "%s", kUpdateNotAdmin);
    reply(controlReply(1, kUpdateNotAdmin));
    return false;
}

void XPCUpdater::checkinAndUpdateAll(Reply reply) {
    if (!allowUpdate(reply)) return;
    reply(componentReply([&] { return updater_->checkIn(true); }));
}

void XPCUpdater::updateDataForPackage(const std::string& package, Reply reply) {
    if (!allowUpdate(reply)) return;
    reply(componentReply([&] { return updater_->updateContent(package); }));
}

void XPCUpdater::updateBinaries(Reply reply) {
    if (!allowUpdate(reply)) return;
    reply(componentReply([&] { return updater_->updateBinaries(); }));
}

void XPCUpdater::uninstall(Reply reply) {
    // A plain user is not turned away here: the component gets the flag and words its own refusal.
    auto answer = uninstall_->xpcUninstall(callerIsAdmin());
    if (answer) return reply(ns::Value(std::move(*answer)));
    // No answer would read as success on the tool's side.
    UPDATER_LOG(BXLogLevelError, "Uninstall ended with an unexpected result");
    reply(controlReply(1, "Uninstall failed: unexpected result."));
}

void XPCUpdater::cleanDownloadCache(Reply reply) {
    if (!callerIsAdmin()) {
        UPDATER_LOG(BXLogLevelError, "%s", kCacheNotAdmin);
        return reply(controlReply(1, kCacheNotAdmin));
    }
    // The helper runs the sweep and hands back an exception as an error; null means the sweep ran
    // to its end.
    const ns::ErrorPtr error = __GetReturnExceptionAsNSErrorImp(__func__, __FILE__, __LINE__)(
        BXLogCategoryUpdater, "XPCUpdater", [this] { agentDownload_->CleanExpiredCacheFiles(); });
    if (error) {
        UPDATER_LOG(BXLogLevelError, "Error running cache sweep: %@", error->localizedDescription());
        return reply(controlReply(1, error->localizedDescription()));
    }
    reply(controlReply(0, kCacheSweepDone));
}
