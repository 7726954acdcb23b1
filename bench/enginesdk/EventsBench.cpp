// One job-status event to ten subscriptions: the daemon's job manager on the engine SDK test daemon
// delivering to ten SubscribeToEvent subscriptions of the framework's C interface, each event waited for
// until the C procedure of all ten has run, against a job manager of its own delivering the same event to
// ten RecordingEngines (the stand-in's connection, one-way call and close alone). Interleaved pairs
// (reference, then subject); the ratio is the median of the per-pair ratios. Everything runs in this
// process, so the CPU figure is the whole cost of both sides.
// Usage: bench_enginesdk_events [pairs [events per block]]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Context/AgentContext.h"
#include "bxEngineSDK/ServiceDescriptions.h"
#include "bxEngineSDK/bxEngineSDK.h"
#include "qvagentd/JobManager.h"
#include "tests/support/EngineDoubles.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/EngineServiceName.h"
#include "tests/support/FixedLog.h"
#include "tests/support/OwnDomainListener.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/TestBundle.h"

namespace {

constexpr int kSubscriptions = 10;

ns::Dictionary jobEvent() {
    return {{std::string(kEventTypeKey), ns::Value(uint64_t(kJobEventJobStatus))},
            {"engineId", ns::Value(ns::UUID::random().UUIDString())},
            {"operationId", ns::Value(ns::UUID::random().UUIDString())},
            {"requestorId", ns::Value(ns::UUID::random().UUIDString())},
            {"started", ns::Value(int64_t(1))}};
}

// How often the C procedures ran, with a wait for a count.
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    size_t count = 0;
    bool wrong = false;

    static void procedure(const QVJobEvent* event, int started, void* context) {
        auto* calls = static_cast<Calls*>(context);
        std::lock_guard lock(calls->mutex);
        calls->wrong = calls->wrong || !event || started != 1;
        ++calls->count;
        calls->changed.notify_all();
    }
    bool waitFor(size_t total) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return count >= total; }) && !wrong;
    }
};

size_t openDescriptors() {
    std::error_code ignored;
    return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd", ignored),
                                std::filesystem::directory_iterator()));
}

int run(int argc, char** argv) {
    const size_t pairs = argc > 1 ? size_t(std::atol(argv[1])) : 21;
    const size_t perBlock = argc > 2 ? size_t(std::atol(argv[2])) : 200;
    bxtest::TemporaryDomain domain;  // the run's own names

    // The reference: a job manager of its own and ten recording engines.
    auto manager = JobManager::create();
    std::vector<std::shared_ptr<bxtest::RecordingEngine>> engines;
    for (int i = 0; i < kSubscriptions; ++i) {
        engines.push_back(bxtest::RecordingEngine::start());
        if (!engines.back()) return 1;
        manager->addEventRequest({{std::string(kEventTypeKey), ns::Value(int64_t(kJobEventJobStatus))},
                                  {std::string(kRequestIDKey), ns::Value(ns::UUID::random().UUIDString())},
                                  {std::string(kEngineEndpointKey), engines.back()->endpoint()->encode()},
                                  {std::string(kEngineManifestKeyKey), ns::Value("SUBSCRIBER" + std::to_string(i))}});
    }
    size_t recorded = 0;
    auto reference = [&] {
        manager->postEventNotification(jobEvent());
        ++recorded;
        for (auto& engine : engines)
            if (!engine->waitForEvents(recorded, std::chrono::seconds(60))) {
                std::fprintf(stderr, "a recording engine lost an event\n");
                std::_Exit(1);
            }
    };

    // The subject: ten C subscriptions through the framework to the test daemon's event service.
    enginesdktest::EngineSDKTestDaemon daemon;
    const bxtest::OwnDomainListener version1_0(bxtest::engineServiceName("EngineSDKProtocolv1_0"),
                                               daemon.delegate("EngineSDKV1_0"));
    const bxtest::OwnDomainListener events(bxtest::engineServiceName("EventNotificationProtocol"),
                                           daemon.delegate("EventRequest"));
    Calls calls;
    std::vector<QVSubscriptionHandle> handles;
    for (int i = 0; i < kSubscriptions; ++i) {
        QVEventSubscription request;
        std::memset(&request, 0, sizeof request);
        request.eventType = kJobEventJobStatus;
        request.procedure.job = &Calls::procedure;
        request.context = &calls;
        QVSubscriptionHandle handle = nullptr;
        if (SubscribeToEvent(&request, &handle) != 0) {
            std::fprintf(stderr, "subscription %d failed\n", i);
            return 1;
        }
        handles.push_back(handle);
    }
    size_t delivered = 0;
    auto subject = [&] {
        daemon.core().jobManager().postEventNotification(jobEvent());
        delivered += kSubscriptions;
        if (!calls.waitFor(delivered)) {
            std::fprintf(stderr, "a subscription lost an event\n");
            std::_Exit(1);
        }
    };

    // The recording engines keep every connection they accepted (the job manager makes one a delivery),
    // so they are closed before each pair, outside the timing; otherwise the reference slows as they pile
    // up and the process runs out of descriptors.
    reference();  // warm both
    subject();
    std::vector<double> refs, subs, refCpus, subCpus, ratios;
    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    std::printf("descriptors before: %zu\n", openDescriptors());
    for (size_t p = 0; p < pairs; ++p) {
        for (auto& engine : engines) engine->dropConnections();
        const auto r = benchpairs::perIteration(perBlock, reference);
        const auto s = benchpairs::perIteration(perBlock, subject);
        refs.push_back(r.wall);
        subs.push_back(s.wall);
        refCpus.push_back(r.cpu);
        subCpus.push_back(s.cpu);
        ratios.push_back(s.wall / r.wall);
    }
    std::printf("descriptors after: %zu\n", openDescriptors());
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    benchpairs::PairsResult result;
    result.reference = benchpairs::median(refs);
    result.subject = benchpairs::median(subs);
    result.referenceCpu = benchpairs::median(refCpus);
    result.subjectCpu = benchpairs::median(subCpus);
    result.ratio = benchpairs::median(ratios);
    result.lowest = *std::min_element(ratios.begin(), ratios.end());
    result.highest = *std::max_element(ratios.begin(), ratios.end());
    benchpairs::printPairs("one job event to ten subscriptions: recording engines vs the framework's C procedures",
                           pairs, result);

    int failed = 0;
    for (auto handle : handles) failed += UnsubscribeFromEvent(handle) != 0;
    if (failed) {
        std::fprintf(stderr, "%d subscriptions did not end\n", failed);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(run(argc, argv));
}
