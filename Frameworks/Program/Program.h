// The program object: one start and one orderly end for every program (daemon, services, tools, test
// programs and their helpers). Its constructor is the first thing `main` does.
//
//   int main(int argc, char** argv) {
//     lifetime::Program program(argc, argv);
//     return program.run([] { ...set up listeners, sources... });    // serves until requestShutdown()
//   }
//   // or, for a program that does its work and returns:  program.exit(doTheWork());
//
// The end, in this order, under a watchdog (kEndWatchdog, then _exit with the same status, the queues
// whose blocks still ran named in the log): the layers' own steps (lifetime::atEnd(Stage::program)),
// every XPC listener and connection invalidated and the XPC I/O thread joined, sources cancelled and the
// event thread joined, the dispatch pool stopped (no new blocks, running ones finish) and joined, the
// notification centre's thread joined, the log store flushed. Afterwards only the calling thread is left.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace lifetime {

class Program {
public:
    static constexpr std::chrono::seconds kEndWatchdog{10};

    struct Options {
        // At most this many malloc arenas (glibc's M_ARENA_MAX), set before any thread exists; 0 keeps the
        // default of eight per core. Each thread that allocates otherwise gets an arena of its own, which
        // keeps its freed memory: a long-running program of mostly idle threads sets a small number.
        int mallocArenas = 0;
        // Allocations of at least this many bytes are mapped on their own and unmapped when freed (glibc's
        // M_MMAP_THRESHOLD); 0 keeps glibc's sliding threshold, which rises to the size of the largest block
        // freed (up to 32 MiB), after which such blocks come from an arena that keeps them.
        std::size_t mallocMmapThreshold = 0;
        // Freed memory at an arena's top beyond this many bytes goes back to the system at once (glibc's
        // M_TRIM_THRESHOLD); 0 keeps glibc's (128 KiB, and twice a sliding mapping threshold).
        std::size_t mallocTrimThreshold = 0;
    };
    // For the daemon and its services: blocks up to glibc's largest mapping threshold come from an arena and
    // its freed space stays for the next call, where a block mapped on its own costs fresh pages each time
    // (a 1 MB XPC call makes several such blocks a side; a fresh page costs up to ~150 µs on a virtual
    // machine). The XPC layer gives the kept space back once the process's frames stop for a while.
    static constexpr std::size_t kKeptMmapThreshold = 32u * 1024 * 1024;
    static constexpr std::size_t kKeptTrimThreshold = 64u * 1024 * 1024;

    // Blocks the asynchronous signals (see lifetime::asyncSignals) before any thread exists, records
    // argv[0] (AgentConfiguration takes the program path from it), sends std::terminate to the unified
    // log, and makes SIGTERM and SIGINT end the program in order with status 128 + signal unless the
    // program has a signal source of its own for them. One per process.
    Program(int argc, char** argv) : Program(argc, argv, Options()) {}
    Program(int argc, char** argv, Options options);
    // Ends in order when neither run() nor exit() did.
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The process's program object, or null before it exists.
    static Program* current();

    // Calls `start`, then runs the main run loop until requestShutdown(); ends in order and returns the
    // status to return from main.
    int run(const std::function<void()>& start);
    // Ends run() with `status`; any thread, the first request wins.
    void requestShutdown(int status = 0);
    // Ends in order, then exits with `status` (static destructors run: no thread of the stand-ins is left).
    [[noreturn]] void exit(int status);
    // The orderly end without exiting; idempotent. For programs that check what is left afterwards.
    void end(int status);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lifetime
