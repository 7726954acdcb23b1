#include "Frameworks/Program/Program.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/RunLoop.h"
#include "Frameworks/Dispatch/Source.h"
#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Log/Log.h"
#include "Frameworks/Program/AddressSanitizer.h"

#if defined(BX_ADDRESS_SANITIZER)
// The address checker's runtime (up to clang 16) takes a dynamic TLS block whose address falls at a page offset
// of 16 for one with the header glibc stopped writing in 2.25, records the two words before it as a range, and
// its leak check at exit then dies on that range ("Tracer caught signal 11"). Without the interception the
// blocks stay reachable through each thread's vector of them, which the check scans with the thread's TLS.
// Every program of the sanitizer build has it, the daemons that get no ASAN_OPTIONS included.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

namespace lifetime {
namespace {

Program* gCurrent = nullptr;

void fault(const std::string& text) {
    oslog::write(oslog::defaultLog(), oslog::Type::Fault, text);
    std::fprintf(stderr, "%s\n", text.c_str());
}

// The one way down on a fault: what a crash handler hooks into. The record reaches the store before the
// process goes (each record is one write).
[[noreturn]] void terminateHandler() {
    std::string text = "The program terminates";
    if (auto error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            text += ": uncaught exception: " + std::string(e.what());
        } catch (...) {
            text += ": uncaught exception";
        }
    }
    fault(text);
    std::abort();
}

}  // namespace

struct Program::Impl {
    std::mutex mutex;
    bool requested = false;  // a shutdown was requested: `status` is the program's
    int status = 0;
    bool inRun = false;
    std::jthread signalEnd;  // the end of a program that was not in run() when SIGTERM or SIGINT came

    std::mutex endMutex;
    std::condition_variable endDone;
    bool ended = false;

    // On the event thread: must not wait for anything the end stops.
    void signalled(int signo) {
        std::lock_guard lock(mutex);
        if (!requested) {
            requested = true;
            status = 128 + signo;
        }
        // A program already ending on request (a daemon told to stop, then its launchd's SIGTERM) keeps
        // the status it ends with: the signal only makes sure it ends.
        const int code = status;
        if (inRun) {
            dispatch::RunLoop::main().stop();
            return;
        }
        if (signalEnd.joinable()) return;
        // The main thread is busy with the program's work: the end runs beside it, then the process goes
        // without running static destructors under that work.
        signalEnd = startThread([this, code] {
            endInOrder(code);
            ::_exit(code);
        });
    }

    void endInOrder(int code) {
        std::mutex watchMutex;
        std::condition_variable watchCv;
        bool finished = false;
        {
            std::lock_guard lock(endMutex);
            if (ended) return;
        }
        std::jthread watchdog = startThread([&] {
            std::unique_lock lock(watchMutex);
            if (watchCv.wait_for(lock, kEndWatchdog, [&] { return finished; })) return;
            std::string queues;
            for (const auto& label : dispatch::runningQueueLabels()) queues += (queues.empty() ? "" : ", ") + label;
            fault("The program's end did not finish within " + std::to_string(kEndWatchdog.count()) +
                  " s; blocks still running on queues: " + (queues.empty() ? std::string("none") : queues));
            ::_exit(code);
        });
        runEndSteps();
        {
            std::lock_guard lock(watchMutex);
            finished = true;
        }
        watchCv.notify_all();
        watchdog.join();
        std::lock_guard lock(endMutex);
        ended = true;
    }
};

Program::Program(int argc, char** argv, Options options) : impl_(std::make_unique<Impl>()) {
    if (gCurrent) throw std::logic_error("a process has one program object");
    gCurrent = this;
    if (options.mallocArenas > 0) ::mallopt(M_ARENA_MAX, options.mallocArenas);
    if (options.mallocMmapThreshold > 0) ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(options.mallocMmapThreshold));
    if (options.mallocTrimThreshold > 0) ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(options.mallocTrimThreshold));
    // No process of the same user may attach to it, read its memory or take a core of it: the platform's
    // hardened programs refuse debuggers, and peers judge this process by its signature.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    blockAsyncSignals();
    setProgramArgument0(argc > 0 && argv && argv[0] ? argv[0] : "");
    std::set_terminate(terminateHandler);
    for (int signo : {SIGTERM, SIGINT}) {
        dispatch::setDefaultSignalHandler(signo, [impl = impl_.get(), signo] { impl->signalled(signo); });
    }
}

Program::~Program() {
    end(0);
    gCurrent = nullptr;
}

Program* Program::current() { return gCurrent; }

int Program::run(const std::function<void()>& start) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->inRun = true;
    }
    start();
    for (;;) {
        {
            std::lock_guard lock(impl_->mutex);
            if (impl_->requested) break;
        }
        // Other code may stop a slice of the run loop; only a request ends the program.
        dispatch::RunLoop::main().run();
    }
    int status;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->inRun = false;
        status = impl_->status;
    }
    end(status);
    return status;
}

void Program::requestShutdown(int status) {
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->requested) {
            impl_->requested = true;
            impl_->status = status;
        }
    }
    dispatch::RunLoop::main().stop();
}

void Program::exit(int status) {
    end(status);
    bool bySignal;
    {
        std::lock_guard lock(impl_->mutex);
        bySignal = impl_->signalEnd.joinable();
        if (bySignal) status = impl_->status;
    }
    // The signal's end thread exits with the same status; static destructors do not run beside it.
    if (bySignal) ::_exit(status);
    std::exit(status);
}

void Program::end(int status) { impl_->endInOrder(status); }

}  // namespace lifetime
