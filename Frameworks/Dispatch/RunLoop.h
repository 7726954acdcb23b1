#pragma once
// The main run loop: the thread that runs it runs the blocks of the main queue. It runs in slices
// (runMode:beforeDate: style): each call waits until blocks arrive or its time is up, runs the blocks
// queued at that moment and returns; stop() ends the current or next slice at once.
#include "Frameworks/Dispatch/Clock.h"

#include <chrono>

namespace dispatch {

class RunLoop {
public:
    static RunLoop& main();

    // One slice that lasts at most until `date` on the wall clock. Returns false when it ended
    // because stop() was called, true otherwise.
    bool runBeforeDate(WallTime date);
    // One slice of at most `timeout` on the steady clock.
    bool runFor(std::chrono::nanoseconds timeout);
    // Runs slices until stop() is called.
    void run();
    // Ends the running slice, or the next one when none runs, at once. Callable from any thread.
    void stop();

    // For a program whose main thread runs another event loop (a toolkit's): a descriptor that is readable
    // while blocks wait on the main queue or a stop is pending. That loop watches it and calls runPending()
    // on the main thread. Made on the first call; it stays open for the process's life.
    int wakeDescriptor();
    // Runs the blocks queued at this moment without waiting. Returns false when a stop was pending (taken
    // back, as a slice would), true otherwise.
    bool runPending();

private:
    RunLoop() = default;
    bool runUntil(std::chrono::steady_clock::time_point until);
};

}  // namespace dispatch
