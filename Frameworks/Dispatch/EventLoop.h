#pragma once
// The stand-in's one event thread: wall-clock and steady deadlines (timerfd), signals (signalfd) and
// file-system events (inotify), all waited for in one epoll. It sleeps until something is due, so an
// idle process makes no wake-ups. Callbacks run on the event thread and must be short: they hand work
// to queues. Internal to the dispatch stand-in.
#include "Frameworks/Dispatch/Clock.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace dispatch::detail {

class EventLoop {
public:
    using Id = std::uint64_t;

    static EventLoop& shared();

    // One-shot deadlines. remove() after the callback has started does nothing.
    Id addWallDeadline(WallTime when, std::function<void()> callback);
    Id addSteadyDeadline(std::chrono::steady_clock::time_point when, std::function<void()> callback);
    void removeDeadline(Id id);

    // Signals: the callback gets how many arrived since the last call (the kernel merges repeats of a
    // pending standard signal). The signal is blocked in the calling thread and ignored (SIGCHLD keeps
    // its default); every thread blocks it already (the program object blocks the asynchronous signals
    // before any thread exists). A fallback callback is called only while no other callback takes the
    // signal: the program object's default end on SIGTERM and SIGINT.
    Id addSignal(int signo, std::function<void(unsigned long)> callback, bool fallback = false);
    void removeSignal(Id id);

    // inotify watches: the callback gets the inotify mask bits of each event. Throws std::system_error
    // when the path cannot be watched.
    Id addWatch(const std::string& path, std::uint32_t mask, std::function<void(std::uint32_t)> callback);
    void removeWatch(Id id);

    // A readable descriptor (not owned): the callback runs once when it is readable, and again only
    // after rearmReadable(), so a reader that has not drained it yet is not called in a loop.
    Id addReadable(int fd, std::function<void()> callback);
    void rearmReadable(Id id);
    void removeReadable(Id id);

    // Re-evaluates wall-clock deadlines (after the test clock moved).
    void wallClockChanged();

    // The program's end: joins the event thread and drops every registration; later ones are refused
    // (their callbacks dropped at once).
    void stop();

    // Wake-ups of the event thread so far (for tests and benchmarks of idle behaviour); one that only saw the
    // machine's clock set is left out.
    std::uint64_t wakeups() const;

    // Wall-clock deadlines registered now (for tests: a wall-clock wait has begun).
    std::size_t wallDeadlines() const;

    struct Impl;

private:
    EventLoop();
    Impl* impl_;
};

// Cancels every source still alive (Source.cpp): the first part of the event stage of the end.
void cancelLiveSources();

}  // namespace dispatch::detail
