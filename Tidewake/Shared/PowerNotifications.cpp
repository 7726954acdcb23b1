/*
 * Turns login-window notifications into handler calls on a listener thread that the object starts
 * itself. The centre's callback holds just a token and gives it to deliver(), which queues it on
 * the current channel; listen() takes it off, finds the handler registered under it and calls that
 * handler with no lock held. Where mutex_ and a channel's mutex are held together, mutex_ is taken
 * first. A stopped channel is never started again: the next registration makes a new one with a
 * new thread.
 */
#include "Tidewake/Shared/PowerNotifications.h"

#include <cerrno>
#include <condition_variable>
#include <deque>

#include "Common/PlatformKit/core/LogSink.h"

// A macro, so that __FILE__, __LINE__ and __func__ are those of the logging call.
#define POWER_LOG(level, ...) writeToLog(BXLogCategoryReboot, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace tidewake {

// Shared by the object and its listener thread, so it outlives channel_.reset() until the listener
// has left its loop. Its mutex guards the other members; stopped goes from false to true once and
// stays there.
struct PowerNotifications::Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<int32_t> tokens;
    bool stopped = false;
};

std::string_view caseName(PowerNotificationType type) {
    switch (type) {
        case PowerNotificationType::logoutInitiated:
            return "logoutInitiated";
        case PowerNotificationType::restartInitiated:
            return "restartInitiated";
        case PowerNotificationType::shutdownInitiated:
            return "shutdownInitiated";
        case PowerNotificationType::logoutCanceled:
            return "logoutCanceled";
        case PowerNotificationType::logoutPointOfNoReturn:
            return "logoutPointOfNoReturn";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "unknown";
}

// The spellings follow no single pattern ("logoutcancelled", "shutdownInitiated",
// "logoutNoReturn"), so a name cannot be derived from caseName().
std::string_view notificationName(PowerNotificationType type) {
    switch (type) {
        case PowerNotificationType::logoutInitiated:
            return "com.apple.system.loginwindow.sulogoutinitiated";
        case PowerNotificationType::restartInitiated:
            return "com.apple.system.loginwindow.restartinitiated";
        case PowerNotificationType::shutdownInitiated:
            return "com.apple.system.loginwindow.shutdownInitiated";
        case PowerNotificationType::logoutCanceled:
            return "com.apple.system.loginwindow.logoutcancelled";
        case PowerNotificationType::logoutPointOfNoReturn:
            return "com.apple.system.loginwindow.logoutNoReturn";
    }
    // registerForMachNotification() refuses this empty name with EINVAL.
    return "";
}

PowerNotifications::PowerNotifications(ns::DistributedNotificationCenter& center) : center_(center) {}

PowerNotifications::~PowerNotifications() {
    std::vector<ns::NotificationObserverToken> observers;
    {
        // The tokens are taken out first so that the centre is called without mutex_, which a
        // delivery in progress needs in deliver().
        std::lock_guard lock(mutex_);
        observers.swap(observers_);
    }
    // After this no delivery reaches deliver(); then the listener is stopped and every thread joined.
    for (const auto token : observers) center_.removeObserver(token);
    unregisterFromMachNotifications();
    std::vector<std::thread> listeners;
    {
        std::lock_guard lock(mutex_);
        // Joining happens outside the lock, because a listener may still need mutex_ to look up a
        // token before it sees that its channel has stopped.
        listeners.swap(listeners_);
    }
    for (auto& listener : listeners)
        if (listener.joinable()) listener.join();
}

bool PowerNotifications::registerForMachNotification(const std::optional<std::string>& name, Handler handler,
                                                     ns::ErrorPtr* error) {
    const std::string shown = name.value_or("(null)");
    POWER_LOG(BXLogLevelDebug, "Registering for power notification '%s'", shown);
    // An empty name would observe every notification, and one over the centre's bound can never be posted.
    int status = 0;
    // A name of exactly kMaxEncodedSize passes; one more gives ENAMETOOLONG.
    if (!name || name->empty())
        status = EINVAL;
    else if (name->size() > ns::DistributedNotificationCenter::kMaxEncodedSize)
        status = ENAMETOOLONG;
    if (status != 0) {
        ns::setError(error, ns::Error::make("PowerNotifications", status,
                                            "Error registering for mach notification '" + shown + "'"));
        return false;
    }
    int32_t token = 0;
    {
        std::lock_guard lock(mutex_);
        // Tokens run 1, 2, 3 and so on and are not reused after unregistration, so a late token
        // cannot reach a handler registered afterwards.
        token = nextToken_++;
    }
    POWER_LOG(BXLogLevelDebug, "Token for power notification '%s': %d", *name, token);
    // The observer captures the token, not the handler; unregistering can therefore drop the
    // handler while the observer stays in place.
    const auto observer = center_.addObserverForName(*name, [this, token](const ns::Notification&) { deliver(token); });
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        observers_.push_back(observer);
        registered_.emplace_back(token, Entry{*name, std::move(handler)});
        // Only the first registration, or the first after an unregistration, starts a thread;
        // later ones share the channel.
        if (!channel_) {
            finished = takeFinishedListeners();
            channel_ = std::make_shared<Channel>();
            // The lambda holds its own reference to this channel, so the thread never switches to
            // a later one.
            listeners_.emplace_back([this, channel = channel_] { listen(channel); });
        }
    }
    // Outside the lock: a stopped listener may still be looking up its last token.
    for (auto& listener : finished) listener.join();
    return true;
}

void PowerNotifications::unregisterFromMachNotifications() {
    std::lock_guard lock(mutex_);
    // Without a channel there is no listener to stop, so a repeated call does no harm.
    if (channel_) {
        {
            std::lock_guard channelLock(channel_->mutex);
            // Set under the channel's mutex so that the listener cannot miss it between testing
            // its condition and going to sleep.
            channel_->stopped = true;
        }
        channel_->changed.notify_all();
        channel_.reset();
    }
    registered_.clear();
}

// Takes the two mutexes one after the other, never nested, and runs no handler, so the posting
// side is not held up by one.
void PowerNotifications::deliver(int32_t token) {
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(mutex_);
        channel = channel_;
    }
    if (!channel) return;
    {
        std::lock_guard lock(channel->mutex);
        // The channel may have been stopped after mutex_ was released above; its token is then
        // dropped.
        if (channel->stopped) return;
        channel->tokens.push_back(token);
    }
    channel->changed.notify_one();
}

// Handlers of one channel run one at a time, in the order their tokens were queued. A slow handler
// delays those behind it.
void PowerNotifications::listen(const std::shared_ptr<Channel>& channel) {
    POWER_LOG(BXLogLevelDebug, "Power notifications listener thread started.");
    for (;;) {
        int32_t token = 0;
        {
            std::unique_lock lock(channel->mutex);
            channel->changed.wait(lock, [&] { return channel->stopped || !channel->tokens.empty(); });
            // Tested before the queue is read, so tokens still waiting at the stop are discarded.
            if (channel->stopped) break;
            token = channel->tokens.front();
            channel->tokens.pop_front();
        }
        POWER_LOG(BXLogLevelDebug, "Received power notification with token %d", token);
        // A copy of the entry, so the handler can run without mutex_ and may itself register or
        // unregister.
        std::optional<Entry> entry;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [registeredToken, registeredEntry] : registered_)
                if (registeredToken == token) entry = registeredEntry;
        }
        if (!entry) {
            POWER_LOG(BXLogLevelWarning, "Received power notification with token %d, but no registered handler found!",
                      token);
            continue;
        }
        if (entry->handler) entry->handler(entry->notificationName);
    }
    POWER_LOG(BXLogLevelDebug, "Power notifications listener thread done.");
}

// Every listener is of a dropped channel when a new one is made, so it has ended or is ending. A handler may
// register from its own listener thread, which is then kept to be joined by the destructor.
std::vector<std::thread> PowerNotifications::takeFinishedListeners() {
    // The caller holds mutex_. The calling thread is left in the list, since a thread cannot join
    // itself.
    std::vector<std::thread> finished;
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        if (it->get_id() != std::this_thread::get_id()) {
            finished.push_back(std::move(*it));
            it = listeners_.erase(it);
        } else {
            ++it;
        }
    }
    return finished;
}

void registerForPowerNotifications(PowerNotifications& notifications,
                                   std::function<void(PowerNotificationType)> notificationHandler) {
    // The five registrations share one function object, so state kept inside the handler is common
    // to all types instead of being copied for each.
    auto shared = std::make_shared<std::function<void(PowerNotificationType)>>(std::move(notificationHandler));
    for (const auto type : kPowerNotificationTypes) {
        ns::ErrorPtr error;
        const bool registered = notifications.registerForMachNotification(
            std::string(notificationName(type)),
            [type, shared](const std::string& name) {
                POWER_LOG(BXLogLevelInfo, "%s (%s)", std::string(caseName(type)), name);
                if (*shared) (*shared)(type);
            },
            &error);
        if (!registered)
            POWER_LOG(BXLogLevelError, "Error registering for power notifications %s: %s", std::string(caseName(type)),
                      error ? error->description() : std::string("unknown error"));
    }
}

}  // namespace tidewake
