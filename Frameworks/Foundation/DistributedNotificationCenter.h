// ns::DistributedNotificationCenter: a notification posted by one process reaches the observers of
// every process of every user on the machine, the poster's own included.
//
// Transport: a folder ($BX_NOTIFICATION_DIR, else /var/run/DistributedNotifications) that is world-
// writable with the sticky bit. A post creates a file whose name carries the notification (a random
// token, the name and the user info as a binary property list, percent-escaped) and removes it at
// once; every observing process watches the folder with inotify and decodes the name from the
// creation event. Nothing is read from the files and nothing polls. Because a file name holds at
// most 255 bytes, the name and user info together are bounded (kMaxEncodedSize); a post over the
// bound fails. As on the platform, any local process may post any name: observers must not treat
// a notification as proof of who sent it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"

namespace ns {

struct Notification {
    std::string name;
    Dictionary userInfo;
};

// Identifies one observer registration; an empty token (id 0) stands for "none".
struct NotificationObserverToken {
    uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
    friend bool operator==(NotificationObserverToken, NotificationObserverToken) = default;
};

class DistributedNotificationCenter {
public:
    static constexpr const char* kFolderOverrideVariable = "BX_NOTIFICATION_DIR";
    static constexpr const char* kDefaultFolder = "/var/run/DistributedNotifications";
    static constexpr size_t kMaxEncodedSize = 255;

    // A file name of the folder as a notification; nullopt and why when it is not one (any local user may
    // create any name there).
    static std::optional<Notification> decodeFileName(std::string_view fileName, std::string& why);

    // The process-wide centre on the folder named above; never destroyed.
    static DistributedNotificationCenter& defaultCenter();
    // A centre on another folder (tests).
    explicit DistributedNotificationCenter(std::filesystem::path folder);
    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    using Block = std::function<void(const Notification&)>;
    // Calls `block` for every notification of that name (every notification when the name is empty),
    // on the centre's delivery thread, one at a time, in arrival order.
    NotificationObserverToken addObserverForName(std::string name, Block block);
    // After this returns the block is not called again (from inside a block it takes effect after
    // that block returns). Unknown and empty tokens are ignored.
    void removeObserver(NotificationObserverToken token);

    // Posts to every process; false with an error when the folder is unusable or the notification
    // is too large. Delivery is asynchronous, to the poster's observers too.
    bool postNotificationName(std::string_view name, const Dictionary& userInfo = {}, ErrorPtr* error = nullptr);

    const std::filesystem::path& folder() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ns
