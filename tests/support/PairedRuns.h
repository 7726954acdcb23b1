// What the XPC benchmarks share: the echo protocol they call, and their timing in interleaved pairs. A
// reference block runs, then the subject block, again and again; the ratio reported is the median of the
// per-pair ratios, so a change of load between blocks moves both sides of a pair alike.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"

namespace benchpairs {

class EchoProtocol {
public:
    virtual ~EchoProtocol() = default;
    virtual void echo(const std::string& text, std::function<void(std::string)> reply) = 0;
};

class EchoProxy final : public EchoProtocol, public ns::NSXPCProxy {
public:
    using NSXPCProxy::NSXPCProxy;
    void echo(const std::string& text, std::function<void(std::string)> reply) override;
};

std::shared_ptr<ns::NSXPCInterface> EchoInterface();

class Echo : public EchoProtocol {
public:
    void echo(const std::string& text, std::function<void(std::string)> reply) override { reply(text); }
};

// Accepts every connection and exports an Echo.
class EchoDelegate final : public ns::NSXPCListenerDelegate {
public:
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override;
};

// CPU seconds of a process so far (0: this one), or -1 when it cannot be read.
double processCpuSeconds(pid_t pid = 0);

struct Timing {
    double wall = 0;      // seconds per iteration
    double cpu = 0;       // this process's CPU seconds per iteration
    double otherCpu = 0;  // the other process's, when one was named
};
// Runs `body` n times.
Timing perIteration(size_t n, const std::function<void()>& body, pid_t other = 0);

double median(std::vector<double> values);
std::string loadAverage();

struct PairsResult {
    double reference = 0, subject = 0;        // median wall seconds per iteration
    double referenceCpu = 0, subjectCpu = 0;  // median CPU seconds of this process
    double referenceOtherCpu = 0, subjectOtherCpu = 0;
    double ratio = 0, lowest = 0, highest = 0;  // median, smallest and largest per-pair ratio
};
// `count` pairs of `n` iterations each, after one warming run of each side; `other` names a second process
// whose CPU time is reported too (the server of a client that measures).
PairsResult runPairs(size_t count, size_t n, const std::function<void()>& reference,
                     const std::function<void()>& subject, pid_t other = 0);
// One line: the name, both sides' wall and CPU times (and the other process's), the ratio and its range.
void printPairs(const std::string& name, size_t count, const PairsResult& result, bool withOther = false);

}  // namespace benchpairs
