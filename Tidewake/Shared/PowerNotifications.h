#pragma once
// The login window's notifications (log-out begun, given up, past its point of no return), received on one
// listener thread. Each registration observes one name on the distributed notification centre and gets a
// token of its own; a delivery carries the token over the object's channel to the listener thread, which
// calls the handler registered under it. Unregistration drops the channel and its listener and forgets the
// handlers, but not the tokens: a token of before still arrives on the next channel, where it finds no
// handler and is only logged. The next registration makes a new channel and listener thread.
//
// Any local process may post these names: a forged "logoutNoReturn" only hastens an enforcement that was due,
// a forged "logoutcancelled" delays it at most to its deadline.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Frameworks/Foundation/DistributedNotificationCenter.h"
#include "Frameworks/Foundation/Error.h"

namespace tidewake {

enum class PowerNotificationType {
    logoutInitiated,
    restartInitiated,
    shutdownInitiated,
    logoutCanceled,
    logoutPointOfNoReturn
};

inline constexpr std::array<PowerNotificationType, 5> kPowerNotificationTypes = {
    PowerNotificationType::logoutInitiated, PowerNotificationType::restartInitiated,
    PowerNotificationType::shutdownInitiated, PowerNotificationType::logoutCanceled,
    PowerNotificationType::logoutPointOfNoReturn};

// "logoutCanceled", ...; and the login window's name of each.
std::string_view caseName(PowerNotificationType type);
std::string_view notificationName(PowerNotificationType type);

class PowerNotifications {
public:
    using Handler = std::function<void(const std::string& notificationName)>;

    explicit PowerNotifications(ns::DistributedNotificationCenter& center);
    // Unregisters and stops observing; waits for a handler that is running.
    ~PowerNotifications();
    PowerNotifications(const PowerNotifications&) = delete;
    PowerNotifications& operator=(const PowerNotifications&) = delete;

    // False and an error of the domain "PowerNotifications" (code: the status) for a nil, empty or
    // unpostable name.
    bool registerForMachNotification(const std::optional<std::string>& name, Handler handler, ns::ErrorPtr* error);
    void unregisterFromMachNotifications();

    struct Channel;

private:
    struct Entry {
        std::string notificationName;
        Handler handler;
    };
    void deliver(int32_t token);
    void listen(const std::shared_ptr<Channel>& channel);
    std::vector<std::thread> takeFinishedListeners();

    ns::DistributedNotificationCenter& center_;
    std::mutex mutex_;  // the access queue: every member below
    int32_t nextToken_ = 1;
    std::shared_ptr<Channel> channel_;
    std::vector<std::pair<int32_t, Entry>> registered_;
    std::vector<ns::NotificationObserverToken> observers_;
    std::vector<std::thread> listeners_;
};

// Registers the five login-window notifications in order; each delivery logs "<case> (<name>)" and calls
// the handler with its case. A failed registration is logged and the others go on.
void registerForPowerNotifications(PowerNotifications& notifications,
                                   std::function<void(PowerNotificationType)> notificationHandler);

}  // namespace tidewake
