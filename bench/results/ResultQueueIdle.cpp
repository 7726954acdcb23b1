// The wake-ups of a running result queue with nothing queued, in real time: a handler starts its queue over
// an empty temporary folder with the platform's timers and the program sleeps (60 s unless given in seconds
// as the first argument). Each thread's voluntary context switches and schedstat run count are read from
// /proc before and after; the threads that Start made are the queue's. Expected: 0 for them.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "Common/AgentKit/results/ResultReportHandler.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TempDir.h"

namespace {

using namespace ak::results;

// The kernel's totals since each thread began, so only the difference between two snapshots says
// anything about the idle period.
struct ThreadCounts {
    std::string name;
    unsigned long long voluntary = 0, involuntary = 0, runs = 0;
};

// This process's threads by id.
std::map<int, ThreadCounts> Threads() {
    std::map<int, ThreadCounts> threads;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) throw std::runtime_error("cannot list /proc/self/task");
    while (const dirent* entry = ::readdir(dir)) {
        // atoi gives 0 for "." and "..", which the next line skips; thread ids are positive.
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0) continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        ThreadCounts counts;
        // Extraction stops at white space, so a thread name with a space keeps only its first
        // word.
        std::ifstream(base + "/comm") >> counts.name;
        std::ifstream status(base + "/status");
        for (std::string line; std::getline(status, line);) {
            // rfind with position 0 is a prefix test, so the "nonvoluntary" line does not match
            // here. 24 is the length of the prefix with its colon, 27 that of the other; stoull
            // skips the white space before the number.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) counts.voluntary = std::stoull(line.substr(24));
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) counts.involuntary = std::stoull(line.substr(27));
        }
        unsigned long long onCpu = 0, waiting = 0;
        // The first two fields are times and are read only to reach the third, the run count. If
        // the file cannot be read, runs stays 0.
        std::ifstream(base + "/schedstat") >> onCpu >> waiting >> counts.runs;
        threads[tid] = counts;
    }
    ::closedir(dir);
    return threads;
}

class UnusedClient final : public IResultImportClient {
public:
    // Nothing is queued, so a call here would mean that the queue was not idle.
    void SendResult(const std::string&, const std::string&) override {
        throw std::logic_error("an idle queue sent a result");
    }
};

int runProgram(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    // Declared before the handler and so destroyed after it: the queue's folder object outlives
    // the queue.
    bxtest::TempDir dir("result-idle");
    CResultReportHandlerServices services;
    services.hasPolicy = [] { return true; };
    services.makeConfig = [&] {
        return CFileTransferQueueConfig({}, kAgentDispatchQueue, 30, 30, (dir.path() / "FTQ").string());
    };
    services.queue.customRoutes = [] { return CFileTransferQueueServices::Routes{}; };
    services.queue.wrapForUpload = [](const pk::CGuid&, const pk::CGuid&, const std::string&,
                                      const std::vector<uint8_t>& data) { return data; };
    // The arguments are ignored, so no route or setting can lead to a client that really sends.
    services.queue.makeClient = [](const CFileTransferQueueConfig&, const ak::policy::CCustomResultRoute*,
                                   pk::mqtt::IMqttClient*) -> std::unique_ptr<IResultImportClient> {
        return std::make_unique<UnusedClient>();
    };
    services.queue.now = [] { return pk::CUtcDateTime::Now(); };
    services.queue.counter = std::make_shared<std::atomic<int64_t>>(0);

    // Taken before the handler is even constructed, so threads made by its constructor or by Start
    // are missing here and count as the queue's.
    const auto beforeStart = Threads();
    CResultReportHandler handler(nullptr, services);
    if (!handler.Start()) throw std::runtime_error("the handler did not start");
    // Let the first pass over the empty folders end.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The baseline comes after the settling second, which keeps the wake-ups of starting out of
    // the result.
    const auto before = Threads();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = Threads();

    unsigned long long queueWakeups = 0;
    for (const auto& [tid, end] : after) {
        const auto start = before.find(tid);
        // A thread that appeared during the sleep has no baseline and is left out, as is one that
        // ended, since the loop walks the later snapshot.
        if (start == before.end()) continue;
        const bool queueThread = beforeStart.count(tid) == 0;
        const auto voluntary = end.voluntary - start->second.voluntary;
        // A thread that wakes and then blocks again gives up the processor voluntarily, so this
        // count stands for wake-ups: 40 before and 43 after means 3. Involuntary switches are
        // preemptions and are only printed.
        if (queueThread) queueWakeups += voluntary;
        std::printf("thread %d %-16s %s: %llu voluntary, %llu involuntary switches, %llu runs\n", tid, end.name.c_str(),
                    queueThread ? "(started by the queue)" : "(the program's)", voluntary,
                    end.involuntary - start->second.involuntary, end.runs - start->second.runs);
    }
    std::printf("idle result queue, %d s: %llu wake-ups of the queue's threads\n", seconds, queueWakeups);
    // Stopping wakes the queue's threads, so it has to follow the last snapshot.
    handler.Stop();
    // The figure is not judged here: wake-ups above 0 still end with exit code 0, and the reader
    // has to look at the printed line.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
