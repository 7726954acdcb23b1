#include <unistd.h>

#include <cstdio>

#include "Frameworks/Log/Log.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"

static int runProgram() {
    std::fputs(AgentConfiguration::shared().description().c_str(), stdout);
    std::fflush(stdout);

    for (auto level : {BXLogLevelCritical, BXLogLevelError, BXLogLevelWarning, BXLogLevelInfo, BXLogLevelVerbose,
                       BXLogLevelDebug, BXLogLevelTrace}) {
        writeToLog(BXLogCategoryDefault, level, __FILE__, __LINE__, __func__, "qvagentd logs at level %@",
                   description(level));
    }

    // On a terminal the lines were shown as they were logged; otherwise show what the log store now holds.
    if (!::isatty(STDERR_FILENO)) {
        oslog::Store& store = oslog::Store::shared();
        std::printf("log records in %s:\n", store.currentFile().c_str());
        int shown = 0;
        for (const auto& record : oslog::readRecords(store.currentFile())) {
            if (record.pid != ::getpid()) continue;
            std::printf("  %-7s [%s:%s] %s\n", std::string(oslog::typeName(record.type)).c_str(),
                        record.subsystem.c_str(), record.category.c_str(), record.message.c_str());
            ++shown;
        }
        if (shown == 0) std::printf("  none stored: %s\n", store.lastError().c_str());
    }
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram());
}
