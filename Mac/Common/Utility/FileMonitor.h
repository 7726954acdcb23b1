#pragma once
// FileMonitor: watches one file and calls a block with the vnode event flags of every change (the
// dispatch stand-in's numbering: delete 0x1, write 0x2, extend 0x4, attrib 0x8, link 0x10, rename 0x20,
// revoke 0x40, funlock 0x100). A delete, which is also what an atomic replacement looks like, makes it
// watch whatever file is at the path then. It never keeps the watched file open: the kernel reports
// the delete of a replaced file only once no descriptor holds it.
#include "Frameworks/Dispatch/Source.h"
#include "Frameworks/Foundation/Value.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

class FileMonitor : public std::enable_shared_from_this<FileMonitor> {
    struct Token {};

public:
    using Block = std::function<void(unsigned long flags)>;

    // The events watched: every vnode event.
    static constexpr unsigned long kEventMask =
        dispatch::vnode::kDelete | dispatch::vnode::kWrite | dispatch::vnode::kExtend | dispatch::vnode::kAttrib |
        dispatch::vnode::kLink | dispatch::vnode::kRename | dispatch::vnode::kRevoke | dispatch::vnode::kFunlock;

    // "FileMonitor"
    static std::string logCategory();

    // A monitor of the file at a file URL; nothing is watched until monitorStart().
    static std::shared_ptr<FileMonitor> init(ns::URL path, Block block);
    FileMonitor(Token, ns::URL path, Block block);
    ~FileMonitor();
    FileMonitor(const FileMonitor&) = delete;
    FileMonitor& operator=(const FileMonitor&) = delete;

    // Starts watching; false (with a warning) when the file cannot be watched. While it watches, the
    // monitor keeps itself alive: call monitorStop() to let it go.
    bool monitorStart();
    // Stops watching; nothing when not watching.
    void monitorStop();
    // Creates the (suspended) event source; used by monitorStart().
    bool watcher();

    ns::URL path() const;
    void setPath(ns::URL path);
    Block block() const;
    void setBlock(Block block);
    dispatch::SourcePtr source() const;

private:
    struct Watch;
    // A suspended source watching the file now at the path; null (with a warning) when it cannot.
    dispatch::SourcePtr makeSource();
    void handleEvents(const std::shared_ptr<Watch>& watch);
    // Watches the file that replaced a deleted one, unless the monitor was stopped or restarted meanwhile.
    void restart(const Watch& replaced);

    mutable std::mutex mutex_;
    ns::URL path_;
    Block block_;
    dispatch::SourcePtr source_;
};
