// What every stand-in needs to start and stop its threads in order: the one way to start a thread
// (asynchronous signals blocked), the end steps the program object runs, the child set-up every started
// program begins with, and the program's argv[0]. The program object itself (Frameworks/Program) sits
// above the stand-ins; they register with it here, below all of them.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace lifetime {

// The order of the orderly end. Steps of one stage run in the order they were added.
enum class Stage {
    program,        // steps of the layers above the stand-ins
    xpc,            // listeners and connections invalidated, the I/O thread joined
    events,         // sources cancelled, the event thread joined
    pool,           // no new blocks, running ones finish, the workers joined
    notifications,  // the notification centres' threads joined
    log,            // the log store flushed
};

// Adds a step to the end. A step added once its stage has passed runs before the end returns.
void atEnd(Stage stage, std::function<void()> step);
// Runs every step once, in stage order; later calls return at once (the program object calls it).
void runEndSteps();
// True once the end has begun: the stand-ins start no new thread afterwards.
bool endBegun();

// Every signal but the synchronous faults (SEGV, BUS, FPE, ILL, TRAP, SYS) and ABRT: what every thread
// of the program blocks, so that signals are taken only through signalfd.
const sigset_t& asyncSignals();
// Blocks them in the calling thread (the program object: in the main thread before any other exists).
void blockAsyncSignals();
// Starts a thread with the asynchronous signals blocked, whatever the caller's mask.
std::jthread startThread(std::function<void()> body);

// A child starts with an empty signal mask and every signal at its default disposition. For a forked
// child before exec (async-signal-safe), and for posix_spawn (sets the attributes and their flags).
void resetSignalsInChild() noexcept;
void setChildSignalDefaults(posix_spawnattr_t& attributes);

// argv[0] as the program object recorded it; empty before.
void setProgramArgument0(std::string argv0);
std::optional<std::string> programArgument0();

}  // namespace lifetime
