#pragma once
// Dispatch sources: wall-clock timers, signals and file-system (vnode) events, each delivering to
// an event handler on a queue. A source starts suspended; resume() lets it deliver. Events that
// arrive while it is suspended, or while its handler runs, are merged into one later call (data()
// tells how many, or which event flags). A source lives as long as someone holds it; dropping the
// last reference cancels it.
#include "Frameworks/Dispatch/Clock.h"
#include "Frameworks/Dispatch/Queue.h"

#include <chrono>
#include <memory>

#include <csignal>

namespace dispatch {

// Event flags of file-system sources, numbered as the platform numbers them.
namespace vnode {
constexpr unsigned long kDelete = 0x1;
constexpr unsigned long kWrite = 0x2;
constexpr unsigned long kExtend = 0x4;
constexpr unsigned long kAttrib = 0x8;
constexpr unsigned long kLink = 0x10;
constexpr unsigned long kRename = 0x20;
constexpr unsigned long kRevoke = 0x40;
constexpr unsigned long kFunlock = 0x100;  // never reported here: the kernel has no such event
}  // namespace vnode

// A repeat interval that means "no repetition".
constexpr std::chrono::nanoseconds kForever = std::chrono::nanoseconds::max();

class Source : public std::enable_shared_from_this<Source> {
public:
    enum class Type { timer, signal, fileSystem, read };

    // A wall-clock timer; nothing fires until setTimer() and resume().
    static std::shared_ptr<Source> createTimer(QueuePtr queue);

    // A signal source. It blocks the signal in the calling thread and sets its disposition to
    // "ignore" (SIGCHLD keeps its default, so children are not reaped by the kernel), so that it stays
    // pending for the source. Every thread blocks the asynchronous signals already: the program object
    // blocks them in the main thread before any other thread exists, and every stand-in thread starts
    // with them blocked. data() is the number of deliveries merged into one call.
    static std::shared_ptr<Source> createSignal(int signo, QueuePtr queue);

    // A file-system source on an open descriptor (not owned: close it in the cancel handler). The
    // mask and data() use the vnode flags. Throws std::system_error when the file cannot be watched.
    static std::shared_ptr<Source> createFileSystem(int fd, unsigned long mask, QueuePtr queue);

    // A read source on a descriptor (not owned): the handler is called when it is readable, and again
    // after the handler returned if it still is. data() is the number of bytes waiting where the kernel
    // tells (pipes, sockets), else 1.
    static std::shared_ptr<Source> createRead(int fd, QueuePtr queue);

    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    Type type() const;
    const QueuePtr& queue() const;

    void setEventHandler(Block handler);
    // Runs once on the source's queue after cancel(), when no event handler call is running.
    void setCancelHandler(Block handler);

    // Schedules a timer: the first expiry at `start` on the wall clock, then every `interval` (kForever
    // or a non-positive interval: once). Deadlines follow the wall clock: setting it forward past a
    // deadline fires the timer at once; periods missed meanwhile arrive as one call. Replaces any
    // earlier schedule and drops expiries not yet delivered. Leeway is accepted and ignored: timers
    // here are always strict.
    void setTimer(WallTime start, std::chrono::nanoseconds interval,
                  std::chrono::nanoseconds leeway = std::chrono::nanoseconds::zero());

    // Suspension nests; resume() more often than suspend() (counting the initial suspension) throws
    // std::logic_error.
    void suspend();
    void resume();

    // Stops the source for good: no event handler call starts afterwards. May be called from the
    // handler itself.
    void cancel();
    bool isCancelled() const;

    // In the event handler: the count (timers, signals) or the vnode flags of this call.
    unsigned long data() const;
    // The signal number or descriptor, and the vnode mask.
    int handle() const;
    unsigned long mask() const;

    struct Impl;

private:
    explicit Source(Type type, QueuePtr queue);
    void timerFired(std::uint64_t generation);
    void addData(unsigned long data);
    void fileEvent(std::uint32_t inotifyMask);
    void deliver();
    void scheduleLocked();
    void armTimerLocked();
    void disarmTimerLocked();
    void finishCancelLocked(Block& released);
    void unregisterLocked();

    std::unique_ptr<Impl> impl_;
};

using SourcePtr = std::shared_ptr<Source>;

// The program's default for a signal that no signal source takes (the program object's orderly end on
// SIGTERM and SIGINT): called on the event thread, so it must be short. A signal source of the signal,
// created before or after, takes precedence while it lives.
void setDefaultSignalHandler(int signo, std::function<void()> handler);

// The signals taken over by signal sources so far; a process runner unblocks them and restores their
// default disposition in a child before it executes another program.
sigset_t sourceSignals();

}  // namespace dispatch
