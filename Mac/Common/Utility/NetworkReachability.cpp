/*
 * Runs a path monitor that delivers its reports on one serial queue and stores the latest under a
 * second one, where the query methods read it. Both factories finish building the object before
 * they call startMonitor, because the weak reference taken there exists only once a shared_ptr
 * owns the object.
 */
#include "Mac/Common/Utility/NetworkReachability.h"

NetworkReachability::NetworkReachability(Token)
    : monitor_(sys::PathMonitor::create()),
      syncQueue_(dispatch::Queue::createSerial("NetworkReachability.SyncQueue")),
      monitorQueue_(dispatch::Queue::createSerial("NetworkReachability.MonitorQueue")) {}

std::shared_ptr<NetworkReachability> NetworkReachability::init() {
    auto reachability = std::make_shared<NetworkReachability>(Token{});
    reachability->startMonitor(false, nullptr);
    return reachability;
}

std::shared_ptr<NetworkReachability> NetworkReachability::initWithAvailableHandler(AvailableHandler handler) {
    auto reachability = std::make_shared<NetworkReachability>(Token{});
    reachability->startMonitor(true, std::move(handler));
    return reachability;
}

void NetworkReachability::startMonitor(bool onlyOnce, AvailableHandler handler) {
    // Captured weakly since this object owns the monitor: a strong capture would let the callback
    // keep its own owner alive.
    std::weak_ptr<NetworkReachability> weak = weak_from_this();
    monitor_->setPathUpdateHandler([weak, onlyOnce, handler = std::move(handler)](const sys::Path& report) {
        // Held until the report is handled, cancel included, even if the owner lets go inside the handler.
        auto self = weak.lock();
        if (!self) return;
        self->syncQueue_->sync([&] {
            // Stored whatever its status, so an unsatisfied report replaces an earlier satisfied
            // one and isConnected turns false.
            self->path_ = report;
            if (handler && report.status == sys::Path::Status::satisfied) {
                // The handler's answer counts only with onlyOnce: false leaves the monitor running
                // for the next satisfied report.
                if (handler(report.isExpensive) && onlyOnce) self->monitor_->cancel();
            }
        });
    });
    monitor_->start(monitorQueue_);
}

bool NetworkReachability::isConnected() {
    bool connected = false;
    syncQueue_->sync([&] { connected = path_ && path_->status == sys::Path::Status::satisfied; });
    return connected;
}

bool NetworkReachability::isExpensive() {
    bool expensive = false;
    syncQueue_->sync([&] { expensive = path_ && path_->isExpensive; });
    return expensive;
}
