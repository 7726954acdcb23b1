/*
 * Works out from the kernel's links, addresses and routes whether the machine has a usable network
 * path, and reports changes of that answer on a dispatch queue. PathMonitor::start subscribes one
 * netlink socket to change messages; each wake-up drains it and calls update, which takes a full
 * snapshot over a second, short-lived socket, evaluates it and calls the handler if the result
 * differs from current_. The handler should be set before start: one set after the first update
 * hears nothing until the next change. mutex_ guards the handler, the source and the current path,
 * and is not held while the handler runs.
 */
#include "Frameworks/System/PathMonitor.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "Frameworks/Environment/Overrides.h"

namespace sys {

namespace {

// Reads errno, so it has to come straight after the call that failed, before anything else can
// overwrite it.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

class Socket {
public:
    // Takes ownership of fd. A negative value is accepted, so a caller can wrap the result of
    // socket() first and check get() afterwards.
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The name becomes one component of a path, so anything that could lead to another folder is
// refused. A uevent file that cannot be opened yields no lines and counts as not mobile broadband.
bool isWwan(const std::string& name) {
    // Mobile broadband devices say so in their uevent ("DEVTYPE=wwan").
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    std::ifstream uevent("/sys/class/net/" + name + "/uevent");
    std::string line;
    while (std::getline(uevent, line))
        if (line == "DEVTYPE=wwan") return true;
    return false;
}

// Sends one dump request and hands every answer message to `each` until the dump is done.
template <typename Each>
void dump(int fd, unsigned short type, unsigned char family, std::uint32_t seq, Each each) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    // The 16-byte header plus the one-byte body makes 17. That is also the length sent, so the
    // struct's tail padding stays behind.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.body.rtgen_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        fail("netlink request");

    alignas(nlmsghdr) char buffer[32 * 1024];
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("netlink answer");
        }
        if (from.nl_pid != 0) continue;  // only the kernel answers
        int length = static_cast<int>(n);
        // One datagram can carry many messages; NLMSG_NEXT also takes each aligned message off
        // length, which is what ends the loop.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(length));
             h = NLMSG_NEXT(h, length)) {
            // The caller runs several dumps over one socket, and the sequence number keeps an
            // answer to an earlier one from being taken for this one.
            if (h->nlmsg_seq != seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return;
            if (h->nlmsg_type == NLMSG_ERROR) {
                auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(h));
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    throw std::runtime_error("netlink: short error message");
                // The kernel sends the error negated (-1 for EPERM), while fail expects a positive
                // errno.
                errno = -error->error;
                fail("netlink dump");
            }
            each(h);
        }
    }
}

}  // namespace

NetworkSnapshot readNetworkSnapshot() {
    Socket fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) fail("netlink socket");
    timeval timeout{5, 0};  // the kernel answers at once; this only bounds a broken one
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    NetworkSnapshot snapshot;
    // The three dumps follow one another and are not one atomic view, so an address or route may
    // name a link that is absent from links.
    dump(fd.get(), RTM_GETLINK, AF_UNSPEC, 1, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        NetworkSnapshot::Link link;
        link.index = info->ifi_index;
        link.flags = info->ifi_flags;
        int length = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == IFLA_IFNAME) {
                const char* name = static_cast<const char*>(RTA_DATA(a));
                // The attribute's payload size bounds the name, in case it has no NUL.
                link.name.assign(name, strnlen(name, RTA_PAYLOAD(a)));
            }
        }
        link.wwan = isWwan(link.name);
        snapshot.links.push_back(std::move(link));
    });
    dump(fd.get(), RTM_GETADDR, AF_UNSPEC, 2, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
        auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
        snapshot.addresses.push_back({static_cast<int>(info->ifa_index), info->ifa_family, info->ifa_scope});
    });
    dump(fd.get(), RTM_GETROUTE, AF_UNSPEC, 3, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
        auto* info = static_cast<rtmsg*>(NLMSG_DATA(h));
        NetworkSnapshot::Route route;
        route.family = info->rtm_family;
        route.table = info->rtm_table;
        route.type = info->rtm_type;
        route.dstLength = info->rtm_dst_len;
        int length = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            // rtm_table is a single byte, so a table number above 255 fits only in this attribute,
            // which therefore replaces the value set above.
            if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
                std::uint32_t table;
                std::memcpy(&table, RTA_DATA(a), sizeof table);
                route.table = table;
            } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
                int oif;
                std::memcpy(&oif, RTA_DATA(a), sizeof oif);
                route.interfaces.push_back(oif);
            } else if (a->rta_type == RTA_MULTIPATH) {
                auto* hop = static_cast<rtnexthop*>(RTA_DATA(a));
                int left = static_cast<int>(RTA_PAYLOAD(a));
                // A hop length below the header size would stop the walk from advancing, and one
                // beyond left would run past the attribute. left is signed because alignment can
                // take it below zero: a last hop of length 10 takes off 12 and leaves -2.
                while (left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
                       hop->rtnh_len <= left) {
                    route.interfaces.push_back(hop->rtnh_ifindex);
                    left -= RTNH_ALIGN(hop->rtnh_len);
                    hop = RTNH_NEXT(hop);
                }
            }
        }
        snapshot.routes.push_back(std::move(route));
    });
    return snapshot;
}

// Depends on its arguments alone. A default route counts when one of its interfaces is up and
// running and has a universe-scope address of the route's own family, so a link-local IPv6 address
// does not satisfy an IPv6 default route.
Path evaluatePath(const NetworkSnapshot& snapshot, bool loopbackCounts) {
    auto linkOf = [&](int index) -> const NetworkSnapshot::Link* {
        for (const auto& link : snapshot.links)
            if (link.index == index) return &link;
        return nullptr;
    };
    auto hasAddress = [&](int index, int family, bool globalOnly) {
        return std::any_of(snapshot.addresses.begin(), snapshot.addresses.end(), [&](const auto& a) {
            return a.index == index && (family == AF_UNSPEC || a.family == family) &&
                   (!globalOnly || a.scope == RT_SCOPE_UNIVERSE);
        });
    };
    auto upAndRunning = [](const NetworkSnapshot::Link& link) {
        return (link.flags & IFF_UP) && (link.flags & IFF_RUNNING);
    };

    Path path;
    bool cheap = false;
    for (const auto& route : snapshot.routes) {
        if (route.dstLength != 0 || route.type != RTN_UNICAST || route.table != RT_TABLE_MAIN) continue;
        for (int index : route.interfaces) {
            const auto* link = linkOf(index);
            if (!link || (link->flags & IFF_LOOPBACK) || !upAndRunning(*link)) continue;
            if (!hasAddress(index, route.family, true)) continue;
            path.status = Path::Status::satisfied;
            // One usable link that is not mobile broadband is enough to make the path cheap:
            // Ethernet plus wwan is not expensive, wwan alone is.
            if (!link->wwan) cheap = true;
        }
    }
    if (loopbackCounts) {
        for (const auto& link : snapshot.links) {
            // Loopback reports no carrier flag everywhere; up with an address is enough.
            if ((link.flags & IFF_LOOPBACK) && (link.flags & IFF_UP) && hasAddress(link.index, AF_UNSPEC, false)) {
                path.status = Path::Status::satisfied;
                cheap = true;
            }
        }
    }
    path.isExpensive = path.status == Path::Status::satisfied && !cheap;
    return path;
}

bool loopbackCountsFromEnvironment() {
    const char* value = bxenv::get("BX_PATH_MONITOR_LOOPBACK");
    return value && std::strcmp(value, "1") == 0;
}

std::shared_ptr<PathMonitor> PathMonitor::create() { return std::shared_ptr<PathMonitor>(new PathMonitor()); }

PathMonitor::~PathMonitor() { cancel(); }

void PathMonitor::setPathUpdateHandler(UpdateHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// Works once, and not after cancel. The monitor must be owned by a shared_ptr, as create arranges,
// or weak_from_this yields an empty pointer and no update runs.
void PathMonitor::start(dispatch::QueuePtr queue) {
    std::lock_guard lock(mutex_);
    if (started_ || cancelled_) return;
    Socket fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (fd.get() < 0) fail("netlink socket");
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("netlink subscription");
    // Set only after socket and bind succeeded, so a start that threw there can be tried again.
    // Subscribing before the first snapshot means a change in between still wakes the source.
    started_ = true;
    loopbackCounts_ = loopbackCountsFromEnvironment();
    queue_ = std::move(queue);
    socket_ = fd.release();
    source_ = dispatch::Source::createRead(socket_, queue_);
    int socketFd = socket_;
    // A strong pointer in the handler would form a cycle through source_ and keep the monitor
    // alive for good.
    std::weak_ptr<PathMonitor> weak = weak_from_this();
    source_->setEventHandler([weak, socketFd] {
        // Any change message means "look again": drain them all, then take one fresh snapshot.
        char buffer[8192];
        // ENOBUFS says messages were lost to a full buffer, which does not matter as their content
        // is ignored. The socket is non-blocking, so an empty queue ends the loop with EAGAIN.
        while (recv(socketFd, buffer, sizeof buffer, 0) > 0 || errno == ENOBUFS) {
        }
        if (auto self = weak.lock()) self->update();
    });
    // From release() on, this handler is what closes the descriptor; cancel() itself leaves that
    // to the source.
    source_->setCancelHandler([socketFd] { close(socketFd); });
    source_->resume();
    // Gives the first path without waiting for a change message, which may not come for a long
    // time.
    queue_->async([weak] {
        if (auto self = weak.lock()) self->update();
    });
}

void PathMonitor::cancel() {
    dispatch::SourcePtr source;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        // Moving the source out makes a second cancel, such as the destructor's, find nothing to
        // do, and lets the source be cancelled without the lock.
        source = std::move(source_);
    }
    if (source) source->cancel();
}

// Holds nullopt until the first update has stored a path.
std::optional<Path> PathMonitor::currentPath() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void PathMonitor::update() {
    if (cancelled_) return;
    Path path;
    try {
        // Done without the lock because each read may wait up to five seconds.
        path = evaluatePath(readNetworkSnapshot(), loopbackCounts_);
    } catch (const std::exception&) {
        path = Path{};  // a kernel that cannot be asked gives no usable path
    }
    UpdateHandler handler;
    {
        std::lock_guard lock(mutex_);
        // current_ is empty the first time, so the first path is reported whatever it is.
        if (current_ && *current_ == path) return;  // only changes are reported
        current_ = path;
        handler = handler_;
    }
    // Called on a copy and outside the lock, so the handler may itself call currentPath,
    // setPathUpdateHandler or cancel. cancelled_ is checked again because a cancel may have
    // arrived during the snapshot.
    if (handler && !cancelled_) handler(path);
}

}  // namespace sys
