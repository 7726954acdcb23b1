// The network path monitor: reports whether the machine has a usable network path, at start and at
// every change, read from the kernel's routing netlink (links, addresses, routes).
//
// A path is satisfied when an interface other than loopback is up and running, has an address of
// global scope, and carries a default route of that address family. With the environment variable
// BX_PATH_MONITOR_LOOPBACK=1, an up loopback interface with an address also counts: system tests in a
// private network namespace (only loopback, no default route) use it to reach a local console.
#pragma once

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/Source.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sys {

struct Path {
    enum class Status { satisfied, unsatisfied, requiresConnection };
    Status status = Status::unsatisfied;
    // Every interface the path may use is a mobile broadband (WWAN) device.
    bool isExpensive = false;

    friend bool operator==(const Path&, const Path&) = default;
};

// What the kernel reports, reduced to what decides the path.
struct NetworkSnapshot {
    struct Link {
        int index = 0;
        std::string name;
        unsigned flags = 0;  // IFF_*
        bool wwan = false;
    };
    struct Address {
        int index = 0;
        int family = 0;      // AF_INET, AF_INET6
        unsigned scope = 0;  // RT_SCOPE_*
    };
    struct Route {
        int family = 0;
        unsigned table = 0;  // RT_TABLE_*
        unsigned type = 0;   // RTN_*
        unsigned dstLength = 0;
        std::vector<int> interfaces;  // the output interface, or each hop's
    };
    std::vector<Link> links;
    std::vector<Address> addresses;
    std::vector<Route> routes;
};

// Reads the kernel's current links, addresses and routes. Throws std::system_error on failure.
NetworkSnapshot readNetworkSnapshot();

// The path a snapshot gives.
Path evaluatePath(const NetworkSnapshot& snapshot, bool loopbackCounts);

// Whether BX_PATH_MONITOR_LOOPBACK=1 is set.
bool loopbackCountsFromEnvironment();

class PathMonitor : public std::enable_shared_from_this<PathMonitor> {
public:
    using UpdateHandler = std::function<void(const Path&)>;

    // A monitor of all interfaces; it lives as long as its owner holds it.
    static std::shared_ptr<PathMonitor> create();
    ~PathMonitor();
    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    void setPathUpdateHandler(UpdateHandler handler);
    // Delivers the current path and then every change, one at a time, on `queue`. Once only.
    // Throws std::system_error when the kernel cannot be asked.
    void start(dispatch::QueuePtr queue);
    // No report is delivered after this returns, except one already being delivered.
    void cancel();
    // The latest report, if any.
    std::optional<Path> currentPath() const;

private:
    PathMonitor() = default;
    void update();

    mutable std::mutex mutex_;
    UpdateHandler handler_;
    std::optional<Path> current_;
    bool started_ = false;
    std::atomic<bool> cancelled_{false};
    bool loopbackCounts_ = false;
    int socket_ = -1;
    dispatch::QueuePtr queue_;
    dispatch::SourcePtr source_;
};

}  // namespace sys
