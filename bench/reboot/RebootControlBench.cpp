// A prevent lock's acquire + release on reboot control, on the platform's timer, against the work every
// such call must do anyway: one new lock id and one timer change under one mutex. Interleaved pairs.
// Run twice: with the trace lines written to the unified log as the daemon writes them, and with them handed
// to a facility that drops them, which leaves reboot control's own work. Arguments: pairs, iterations per pair.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "Common/AgentKit/policy/RebootSettings.h"
#include "Common/AgentKit/reboot/RebootControl.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/timer/Timer.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"

namespace {

class NoInvoke final : public pk::CTimerInvoker {
public:
    void Invoke(void*) override {}
};

int runProgram(int argc, char** argv) {
    const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 21;
    const size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;

    auto seams = ak::RebootControl::RebootLocks::Seams::platform();
    seams.rebootSettings = [] { return std::shared_ptr<const ak::policy::CAgentRebootSettings>(); };
    seams.programName = [] { return std::string("Agent"); };
    ak::RebootControl::RebootLocks locks(true, std::nullopt, std::nullopt, seams);

    NoInvoke invoker;
    pk::CTimer timer(&invoker, nullptr);
    std::mutex mutex;
    pk::CGuid sink;
    bool failed = false;
    const auto measure = [&](const char* name) {
        const auto result = benchpairs::runPairs(
            count, n,
            [&] {
                std::lock_guard lock(mutex);
                sink = pk::CGuid::Generate();
                timer.Change(pk::CUtcDateTime::Now() + pk::CUtcDateTime::Ticks(600 * pk::CUtcDateTime::TicksPerSecond));
            },
            [&] {
                pk::CGuid id;
                pk::CUtcDateTime expiration;
                failed = failed || locks.AcquireRebootPreventLock(600, id, expiration) != 0;
                failed = failed || locks.ReleaseRebootLock(id) != 0;
            });
        benchpairs::printPairs(name, count, result);
    };
    measure("prevent lock acquire + release vs a lock id and a timer change under a mutex, lines logged");
    bxtest::programContext().log().setCustomLoggingFacility(
        [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
    measure("the same, lines dropped");
    bxtest::programContext().log().setCustomLoggingFacility(nullptr);
    timer.CancelAndWait();
    if (failed) std::fprintf(stderr, "a lock was refused\n");
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
