// Sets up signal sources for SIGUSR1 and SIGTERM on its main thread, then starts a plain thread and
// queue work (threads that must not take the signals), says "ready" and reports what arrived:
// "usr1 <n>" once, when SIGTERM ends it, "term", then "inotify <n>" (the inotify instances it holds: a
// program that watches no file holds none) and exit status 0.
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/Semaphore.h"
#include "Frameworks/Dispatch/Source.h"
#include "Frameworks/Program/Program.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

static int inotifyInstances() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == "anon_inode:inotify") ++count;
    }
    return count;
}

static int runProgram() {
    auto queue = dispatch::Queue::createSerial("signal-child");
    unsigned long usr1 = 0;
    auto done = dispatch::Semaphore::create(0);

    auto usr1Source = dispatch::Source::createSignal(SIGUSR1, queue);
    usr1Source->setEventHandler([&] { usr1 += usr1Source->data(); });
    usr1Source->resume();
    auto termSource = dispatch::Source::createSignal(SIGTERM, queue);
    termSource->setEventHandler([&] { done->signal(); });
    termSource->resume();

    // Other threads exist while the signals arrive; none of them may take them.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    dispatch::Queue::global()->async([] {});

    std::printf("ready\n");
    std::fflush(stdout);
    done->wait();
    queue->sync([&] { std::printf("usr1 %lu\nterm\ninotify %d\n", usr1, inotifyInstances()); });
    std::fflush(stdout);
    stop = true;
    busy.join();
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram());
}
