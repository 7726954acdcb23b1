#include "Frameworks/Dispatch/Thread.h"

#include <csignal>
#include <pthread.h>

namespace dispatch::detail {
namespace {

// Blocks the asynchronous signals in the calling thread for its lifetime; new threads inherit the
// creator's mask, so the mask is set around the creation and restored after it.
class BlockedSignalsScope {
public:
    BlockedSignalsScope() {
        sigset_t all;
        sigfillset(&all);
        // Faults are delivered to the faulting thread whatever its mask; keep them deliverable.
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
            sigdelset(&all, sig);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~BlockedSignalsScope() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    BlockedSignalsScope(const BlockedSignalsScope&) = delete;
    BlockedSignalsScope& operator=(const BlockedSignalsScope&) = delete;

private:
    sigset_t saved_;
};

} // namespace

std::thread startJoinableThread(std::function<void()> body) {
    BlockedSignalsScope blocked;
    return std::thread(std::move(body));
}

void startThread(std::function<void()> body) {
    startJoinableThread(std::move(body)).detach();
}

} // namespace dispatch::detail
