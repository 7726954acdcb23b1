// A second process for the crash-safety tests. "operation <file> <first>" and "installation <folder> <first>"
// add records numbered <first>, <first>+1, ... to that history, one after the other, and say "<n>" on a
// line after each record is saved, until the process is killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Frameworks/Program/Program.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/dispatcher/OperationHistory.h"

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
    if (argc != 4) return 64;
    const long first = std::atol(argv[3]);
    if (std::strcmp(argv[1], "operation") == 0) {
        OperationHistory history(argv[2]);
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
    program.exit(run(argc, argv));
}
