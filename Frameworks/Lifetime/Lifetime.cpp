#include "Frameworks/Lifetime/Lifetime.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace lifetime {
namespace {

constexpr size_t kStages = static_cast<size_t>(Stage::log) + 1;

// Never destroyed: stand-in threads register and read it until the very end.
struct EndState {
    std::mutex mutex;
    std::array<std::vector<std::function<void()>>, kStages> steps;
    bool running = false;
    bool done = false;
    std::condition_variable finished;
};

EndState& endState() {
    static EndState* state = new EndState;
    return *state;
}

std::atomic<bool> gEndBegun{false};

sigset_t makeAsyncSignals() {
    sigset_t set;
    sigfillset(&set);
    // Faults go to the faulting thread whatever its mask; blocking them would only hide a crash.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, sig);
    return set;
}

std::mutex gArgumentMutex;
std::optional<std::string>* gArgument0 = new std::optional<std::string>;

}  // namespace

void atEnd(Stage stage, std::function<void()> step) {
    auto& s = endState();
    std::lock_guard lock(s.mutex);
    s.steps[static_cast<size_t>(stage)].push_back(std::move(step));
}

bool endBegun() { return gEndBegun.load(); }

void runEndSteps() {
    auto& s = endState();
    std::unique_lock lock(s.mutex);
    if (s.running || s.done) {
        s.finished.wait(lock, [&] { return s.done; });
        return;
    }
    s.running = true;
    gEndBegun = true;
    // Stages in order; a step added to a passed stage meanwhile (a thread started late) is taken on the
    // next round, so nothing started during the end outlives it.
    for (bool more = true; more;) {
        more = false;
        for (size_t stage = 0; stage < kStages; ++stage) {
            auto steps = std::exchange(s.steps[stage], {});
            if (steps.empty()) continue;
            more = true;
            lock.unlock();
            for (auto& step : steps) step();
            steps.clear();
            lock.lock();
        }
    }
    s.running = false;
    s.done = true;
    s.finished.notify_all();
}

const sigset_t& asyncSignals() {
    static const sigset_t set = makeAsyncSignals();
    return set;
}

void blockAsyncSignals() { pthread_sigmask(SIG_BLOCK, &asyncSignals(), nullptr); }

std::jthread startThread(std::function<void()> body) {
    // A new thread inherits its creator's mask: set it around the creation, then restore the caller's.
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &asyncSignals(), &saved);
    std::jthread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return thread;
}

void resetSignalsInChild() noexcept {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    // Every number, the C library's internal ones included (sigfillset leaves those out); SIGKILL and
    // SIGSTOP simply refuse.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void setChildSignalDefaults(posix_spawnattr_t& attributes) {
    // Every bit set: sigfillset and sigaddset leave out the C library's internal signals, which posix_spawn
    // would then leave as they are.
    sigset_t none, all;
    sigemptyset(&none);
    std::memset(&all, 0xff, sizeof all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = 0;
    posix_spawnattr_getflags(&attributes, &flags);
    posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

void setProgramArgument0(std::string argv0) {
    std::lock_guard lock(gArgumentMutex);
    *gArgument0 = std::move(argv0);
}

std::optional<std::string> programArgument0() {
    std::lock_guard lock(gArgumentMutex);
    return *gArgument0;
}

}  // namespace lifetime
