#pragma once
// NetworkReachability: watches the machine's network path and tells its owner when the network is
// usable (the path monitor reports it satisfied). Keeps the latest report for isConnected/isExpensive.
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/System/PathMonitor.h"

#include <functional>
#include <memory>
#include <optional>

class NetworkReachability : public std::enable_shared_from_this<NetworkReachability> {
    struct Token {};

public:
    // Gets the path's expensive flag; returning true asks to stop watching.
    using AvailableHandler = std::function<bool(bool expensive)>;

    // Watches without a handler: only keeps the path current.
    static std::shared_ptr<NetworkReachability> init();
    // Watches and calls the handler at each satisfied report until it returns true. The handler runs
    // on the monitor's queue while the object's sync queue is held: it must not read isConnected or
    // isExpensive of the same object. The owner may drop the object from inside it.
    static std::shared_ptr<NetworkReachability> initWithAvailableHandler(AvailableHandler handler);

    explicit NetworkReachability(Token);
    NetworkReachability(const NetworkReachability&) = delete;
    NetworkReachability& operator=(const NetworkReachability&) = delete;

    // A report is present and satisfied (false before the first report). Any thread.
    bool isConnected();
    // The latest report's expensive flag (false before the first report). Any thread.
    bool isExpensive();

private:
    void startMonitor(bool onlyOnce, AvailableHandler handler);

    std::shared_ptr<sys::PathMonitor> monitor_;
    std::optional<sys::Path> path_;  // read and written on syncQueue_ only
    dispatch::QueuePtr syncQueue_;
    dispatch::QueuePtr monitorQueue_;
};
