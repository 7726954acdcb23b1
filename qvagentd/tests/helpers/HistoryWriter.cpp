// A second process for the crash-safety tests. "operation <file> <first>" and "installation <folder> <first>"
// add records numbered <first>, <first>+1, ... to that history, one after the other, and say "<n>" on a
// line after each record is saved, until the process is killed. "operation <file> <first> <step> <fold>"
// kills itself at that step ("entry-written", "entry-synced", "file-replaced", "journal-emptied") of its
// third save, the journal folded from <fold> bytes on (0: at every save).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/dispatcher/OperationHistory.h"
#include "tests/support/FixedLog.h"

namespace {

// Version and description texts that sort like their numbers.
std::string numbered(long n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08ld", n);
    return buf;
}

void said(long n) {
    std::printf("%ld\n", n);
    std::fflush(stdout);
}

}  // namespace

static int run(int argc, char** argv) {
    if (argc != 4 && argc != 6) return 64;
    const long first = std::atol(argv[3]);
    if (std::strcmp(argv[1], "operation") == 0) {
        std::optional<std::size_t> foldBytes;
        std::function<void(OperationHistory::Step)> atStep;
        long saves = 0;
        if (argc == 6) {
            const std::map<std::string, OperationHistory::Step> steps = {
                {"entry-written", OperationHistory::Step::EntryWritten},
                {"entry-synced", OperationHistory::Step::EntrySynced},
                {"file-replaced", OperationHistory::Step::FileReplaced},
                {"journal-emptied", OperationHistory::Step::JournalEmptied}};
            const auto step = steps.find(argv[4]);
            if (step == steps.end()) return 64;
            foldBytes = std::strtoul(argv[5], nullptr, 10);
            atStep = [target = step->second, &saves](OperationHistory::Step s) {
                if (s == target && saves == 3) ::raise(SIGKILL);
            };
        }
        OperationHistory history(argv[2], OperationHistory::kMaxFileBytes, foldBytes, atStep);
        for (long n = first;; ++n) {
            RunnableParameters::Values v;
            v.jobId = ns::UUID::random();
            v.engineId = ns::UUID::random();
            v.operationId = ns::UUID::random();
            v.engineName = "engine";
            v.status = RunnableParameters::kSucceeded;
            v.taskDescription = numbered(n);
            v.resultDescription = std::string(200, 'r');  // a file of some size, so that a kill can land mid-write
            v.startTime = ns::Date::dateWithTimeIntervalSince1970(1700000000.0 + double(n));
            v.endTime = v.startTime;
            ++saves;
            if (!history.addHistory(RunnableParameters(v), ns::UUID::random())) return 1;
            said(n);
        }
    }
    if (std::strcmp(argv[1], "installation") == 0) {
        InstallationHistory history(argv[2], "agent");
        for (long n = first;; ++n) {
            history.addToHistory(
                InstallationHistoryRecord::recordWithManifestKey("ENGINE", numbered(n), false, std::string(200, 'd')));
            said(n);
        }
    }
    return 64;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(run(argc, argv));
}
