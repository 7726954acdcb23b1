#pragma once
// CommandLine: runs one program to completion and hands back its termination status and what it wrote
// to standard output and standard error. The program starts directly from its path with separate
// arguments (never through a shell), with its path as argv[0], the caller's environment and working
// directory, no other descriptor of the caller, an empty signal mask and every signal's default
// disposition.
#include "Frameworks/Foundation/Value.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CommandLine {
public:
    // One started process. It is reaped only under its lock, so a signal sent through it never reaches
    // another process that got its pid later.
    class Task {
    public:
        enum class TerminationReason : int64_t { exit = 1, uncaughtSignal = 2 };

        explicit Task(pid_t pid);
        ~Task();
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;

        pid_t processIdentifier() const { return pid_; }
        bool isRunning() const;
        // The exit status, or the number of the signal that ended it; 0 while running.
        int32_t terminationStatus() const;
        // exit or uncaughtSignal; exit while running.
        TerminationReason terminationReason() const;
        // SIGTERM while running.
        void terminate();
        void sendSignal(int signo);

        // Waits until the process has ended and records how (the run's own thread calls this).
        void waitUntilExit();

    private:
        const pid_t pid_;
        mutable std::mutex mutex_;
        bool running_ = true;
        int32_t status_ = 0;
        TerminationReason reason_ = TerminationReason::exit;
    };

    // The most a stream's text may grow to; what a program writes beyond it is read and dropped.
    static constexpr std::size_t kMaxOutput = 256u << 20;

    CommandLine();
    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // Runs the program at the file URL and waits for it. Returns its termination status (the exit
    // status, or the number of the signal that ended it), or -1 when it could not be started. With
    // input, the text is written to its standard input, which is then closed; without, standard input
    // is inherited. Blocks until the program has ended and both streams were read to their end, or 10
    // seconds after it ended.
    int32_t run(const ns::URL& executable, const std::optional<std::vector<std::string>>& arguments,
                const std::optional<std::string>& input);
    int32_t run(const ns::URL& executable, const std::optional<std::vector<std::string>>& arguments);

    bool isRunning() const;
    // Of the last run's process: 0 before any run, and 0 with a warning while it runs.
    int32_t exitCode() const;
    // 1 (exited) or 2 (ended by a signal); 0 before any run, 1 with a warning while it runs.
    int64_t exitReason() const;
    // SIGTERM to the running process; nothing when none runs. Any thread, also during run().
    void terminate();
    void sendSignal(int signo);

    // Seconds; 0 means none. A run that lasts longer sends SIGTERM, and SIGKILL 5 seconds later to a
    // program that ignores it.
    int32_t timeout() const { return timeout_.load(); }
    void setTimeout(int32_t seconds) { timeout_.store(seconds); }
    bool timeoutFired() const { return state_->timeoutFired.load(); }

    // How long the streams are read after the program ended (a child it left behind may hold them
    // open), and how long a program that ignores the time-out's SIGTERM has before SIGKILL.
    static constexpr std::chrono::milliseconds kReadGrace{10'000};
    static constexpr std::chrono::milliseconds kKillGrace{5'000};
    // Shorter periods for tests that wait for them; not while a run is under way.
    void setGracePeriods(std::chrono::milliseconds read, std::chrono::milliseconds kill);

    // Of the last run: the texts as UTF-8 (none when the bytes are not UTF-8, or before a run ends);
    // errorOutResult holds the launch failure when the program could not be started.
    std::optional<std::string> standardOutResult() const;
    std::optional<std::string> errorOutResult() const;
    std::shared_ptr<Task> task() const;

private:
    struct State {
        std::atomic<bool> timeoutFired{false};
    };

    void setResults(std::optional<std::string> out, std::optional<std::string> err);

    std::atomic<int32_t> timeout_{0};
    std::chrono::milliseconds readGrace_ = kReadGrace;
    std::chrono::milliseconds killGrace_ = kKillGrace;
    std::shared_ptr<State> state_;
    mutable std::mutex mutex_;
    std::shared_ptr<Task> task_;
    std::optional<std::string> standardOutResult_;
    std::optional<std::string> errorOutResult_;
};
