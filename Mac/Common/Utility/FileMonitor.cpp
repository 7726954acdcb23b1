#include "Mac/Common/Utility/FileMonitor.h"

#include "Mac/Common/Logging/BXLog.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

using namespace dispatch::vnode;

constexpr std::uint32_t kInotifyMask =
    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

}  // namespace

// One watch of one file: the inotify instance that reports its events and what the file looked like.
struct FileMonitor::Watch {
    int fd = -1;  // the inotify instance, closed by the source's cancel handler
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    nlink_t links = 0;
    off_t size = 0;
    bool deleted = false;                      // reported once; the file is gone from the path and a restart follows
    const dispatch::Source* source = nullptr;  // the source reporting this watch's events
};

std::string FileMonitor::logCategory() { return "FileMonitor"; }

std::shared_ptr<FileMonitor> FileMonitor::init(ns::URL path, Block block) {
    return std::make_shared<FileMonitor>(Token{}, std::move(path), std::move(block));
}

FileMonitor::FileMonitor(Token, ns::URL path, Block block) : path_(std::move(path)), block_(std::move(block)) {}

FileMonitor::~FileMonitor() { monitorStop(); }

bool FileMonitor::watcher() {
    dispatch::SourcePtr source = makeSource();
    if (!source) return false;
    dispatch::SourcePtr previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::move(source_);
        source_ = std::move(source);
    }
    if (previous) previous->cancel();
    return true;
}

dispatch::SourcePtr FileMonitor::makeSource() {
    const ns::URL url = path();
    auto watch = std::make_shared<Watch>();
    watch->path = url.path();

    auto fail = [&] {
        writeToLog(logCategory(), BXLogLevelWarning, __FILE__, __LINE__, __func__,
                   "Could not start event monitor for file %@ ", url);
        return dispatch::SourcePtr();
    };

    // The descriptor pins the file whose identity is recorded and whose inode is watched; it is closed
    // at once, so the watch alone never delays the kernel's delete of a replaced file.
    int pinned = watch->path.empty() ? -1 : open(watch->path.c_str(), O_PATH | O_CLOEXEC);
    if (pinned < 0) return fail();
    struct stat st {};
    int inotify = -1;
    if (fstat(pinned, &st) == 0) inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    bool watching = inotify >= 0 &&
                    inotify_add_watch(inotify, ("/proc/self/fd/" + std::to_string(pinned)).c_str(), kInotifyMask) >= 0;
    close(pinned);
    if (!watching) {
        if (inotify >= 0) close(inotify);
        return fail();
    }
    watch->fd = inotify;
    watch->device = st.st_dev;
    watch->inode = st.st_ino;
    watch->links = st.st_nlink;
    watch->size = st.st_size;

    dispatch::SourcePtr source;
    try {
        source = dispatch::Source::createRead(inotify, dispatch::Queue::global(dispatch::Priority::normal));
    } catch (const std::exception&) {
        close(inotify);
        return fail();
    }
    // The handler holds the monitor: a started monitor lives until it is stopped.
    source->setEventHandler([self = shared_from_this(), watch] { self->handleEvents(watch); });
    source->setCancelHandler([fd = inotify] { close(fd); });
    watch->source = source.get();
    return source;
}

void FileMonitor::restart(const Watch& replaced) {
    writeToLog(logCategory(), BXLogLevelInfo, __FILE__, __LINE__, __func__, "Restarting watcher");
    dispatch::SourcePtr source = makeSource();
    dispatch::SourcePtr previous;
    {
        std::lock_guard lock(mutex_);
        // A stop while this handler ran is kept: the new watch is dropped, not started.
        if (source_.get() == replaced.source) {
            previous = std::move(source_);
            source_ = source;
        } else {
            previous = std::move(source);
            source.reset();
        }
    }
    if (previous) previous->cancel();
    if (source) source->resume();
}

void FileMonitor::handleEvents(const std::shared_ptr<Watch>& watch) {
    std::uint32_t events = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = read(watch->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + offset);
            events |= event->mask;
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (watch->deleted) return;

    unsigned long flags = 0;
    if (events & (IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) flags |= kWrite;
    if (events & IN_ATTRIB) flags |= kAttrib;
    if (events & IN_DELETE_SELF) flags |= kDelete;
    if (events & IN_MOVE_SELF) flags |= kRename;
    if (events & IN_UNMOUNT) flags |= kRevoke;
    if (events & (IN_MODIFY | IN_ATTRIB)) {
        // Without a descriptor the file is seen through its path: while the path names it, its link
        // count and size are read there; an attribute change after which the path no longer names it
        // is its unlink (the kernel reports that as an attribute change) and counts as delete.
        struct stat st {};
        bool same = stat(watch->path.c_str(), &st) == 0 && st.st_dev == watch->device && st.st_ino == watch->inode;
        if (same) {
            if (st.st_size > watch->size) flags |= kExtend;
            if (st.st_nlink != watch->links) flags |= kLink;
            if (st.st_nlink == 0) flags |= kDelete;
            watch->size = st.st_size;
            watch->links = st.st_nlink;
        } else if (events & IN_ATTRIB) {
            flags |= kDelete | kLink;
        }
    }
    flags &= kEventMask;
    if (!flags) return;
    if (flags & kDelete) watch->deleted = true;

    writeToLog(logCategory(), BXLogLevelInfo, __FILE__, __LINE__, __func__, "triggering function with flags %ld",
               static_cast<long>(flags));
    // The new file is watched before the block runs: a change made before the watch began is read by the
    // block, one made after it is reported by the watch. A restart left for later would miss the changes
    // made meanwhile.
    if (flags & kDelete) restart(*watch);
    if (Block b = block()) dispatch::Queue::global(dispatch::Priority::background)->async([b, flags] { b(flags); });
}

bool FileMonitor::monitorStart() {
    if (!watcher()) return false;
    if (auto s = source()) s->resume();
    return true;
}

void FileMonitor::monitorStop() {
    dispatch::SourcePtr source;
    {
        std::lock_guard lock(mutex_);
        source = std::move(source_);
        source_.reset();
    }
    if (source) source->cancel();  // its cancel handler closes the descriptor once no handler call runs
}

ns::URL FileMonitor::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void FileMonitor::setPath(ns::URL path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
}

FileMonitor::Block FileMonitor::block() const {
    std::lock_guard lock(mutex_);
    return block_;
}

void FileMonitor::setBlock(Block block) {
    std::lock_guard lock(mutex_);
    block_ = std::move(block);
}

dispatch::SourcePtr FileMonitor::source() const {
    std::lock_guard lock(mutex_);
    return source_;
}
