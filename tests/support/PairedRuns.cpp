/*
 * Times two pieces of code against each other and supplies an XPC echo service that such code can
 * call. runPairs passes each block to perIteration, which reads the wall and CPU clocks around a
 * loop and divides by the iteration count; medians then condense the pairs, and printPairs turns
 * seconds into microseconds. On the service side, EchoDelegate exports a new Echo on each
 * connection, described by the EchoInterface that ties the protocol to its proxy.
 */
#include "tests/support/PairedRuns.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

namespace benchpairs {

void EchoProxy::echo(const std::string& text, std::function<void(std::string)> reply) {
    // The selector must stay the same text that EchoInterface registers, so change both together.
    invoke("echo:withReply:", std::move(reply), text);
}

std::shared_ptr<ns::NSXPCInterface> EchoInterface() {
    auto i = ns::NSXPCInterface::interfaceWithProtocol<EchoProtocol, EchoProxy>("EchoProtocol");
    i->addMethod("echo:withReply:", &EchoProtocol::echo);
    return i;
}

bool EchoDelegate::shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) {
    connection->setExportedInterface(EchoInterface());
    connection->setExportedObject<EchoProtocol>(std::make_shared<Echo>());
    // Resuming comes last because messages are handled from then on, and they need the interface
    // and object already set.
    connection->resume();
    return true;
}

double processCpuSeconds(pid_t pid) {
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    // For pid 0 the clock stays this process's own. clock_getcpuclockid returns an error number
    // rather than -1, hence the test against 0.
    if (pid != 0 && ::clock_getcpuclockid(pid, &clock) != 0) return -1;
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) return -1;
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

Timing perIteration(size_t n, const std::function<void()>& body, pid_t other) {
    const double cpuStart = processCpuSeconds();
    const double otherStart = other ? processCpuSeconds(other) : 0;
    // The wall clock starts after the CPU readings and is read before them at the end, so they add
    // nothing to the wall time. n must be at least 1, as the totals are divided by it.
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; ++i) body();
    Timing timing;
    timing.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(n);
    timing.cpu = (processCpuSeconds() - cpuStart) / double(n);
    if (other) timing.otherCpu = (processCpuSeconds(other) - otherStart) / double(n);
    return timing;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    // Sorted {1, 2, 3} gives the middle value 2; {1, 2, 3, 4} gives (2 + 3) / 2 = 2.5.
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

PairsResult runPairs(size_t count, size_t n, const std::function<void()>& reference,
                     const std::function<void()>& subject, pid_t other) {
    reference();  // warm both
    subject();
    std::vector<double> refs, subs, refCpus, subCpus, refOthers, subOthers, ratios;
    for (size_t p = 0; p < count; ++p) {
        const Timing r = perIteration(n, reference, other);
        const Timing s = perIteration(n, subject, other);
        refs.push_back(r.wall);
        subs.push_back(s.wall);
        refCpus.push_back(r.cpu);
        subCpus.push_back(s.cpu);
        refOthers.push_back(r.otherCpu);
        subOthers.push_back(s.otherCpu);
        // Above 1 the subject is slower. The median of these can differ from the quotient of the
        // medians: references 1, 2, 4 and subjects 3, 2, 4 give ratios 3, 1, 1 with median 1,
        // while the medians give 3 / 2 = 1.5.
        ratios.push_back(s.wall / r.wall);
    }
    PairsResult result;
    result.reference = median(refs);
    result.subject = median(subs);
    result.referenceCpu = median(refCpus);
    result.subjectCpu = median(subCpus);
    result.referenceOtherCpu = median(refOthers);
    result.subjectOtherCpu = median(subOthers);
    result.ratio = median(ratios);
    // With no pairs, min_element would return the end iterator, which must not be dereferenced;
    // the range then stays 0.
    if (!ratios.empty()) {
        result.lowest = *std::min_element(ratios.begin(), ratios.end());
        result.highest = *std::max_element(ratios.begin(), ratios.end());
    }
    return result;
}

void printPairs(const std::string& name, size_t count, const PairsResult& r, bool withOther) {
    if (withOther)
        std::printf(
            "%-22s reference %9.2f us (CPU %7.2f + other %7.2f)  subject %9.2f us (CPU %7.2f + other %7.2f)  ratio "
            "%5.2fx  (pairs %zu, ratios %.2f..%.2f)\n",
            name.c_str(), r.reference * 1e6, r.referenceCpu * 1e6, r.referenceOtherCpu * 1e6, r.subject * 1e6,
            r.subjectCpu * 1e6, r.subjectOtherCpu * 1e6, r.ratio, count, r.lowest, r.highest);
    else
        std::printf(
            "%-22s reference %9.2f us (CPU %7.2f)  subject %9.2f us (CPU %7.2f)  ratio %5.2fx  (pairs %zu, ratios "
            "%.2f..%.2f)\n",
            name.c_str(), r.reference * 1e6, r.referenceCpu * 1e6, r.subject * 1e6, r.subjectCpu * 1e6, r.ratio, count,
            r.lowest, r.highest);
    std::fflush(stdout);
}

}  // namespace benchpairs
