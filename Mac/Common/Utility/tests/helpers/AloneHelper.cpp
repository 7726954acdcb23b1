// Answers "1" or "0" (RunningProcesses::amIAlone) for every line read from standard input; ends with it.
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Utility/RunningProcesses.h"
#include "tests/support/FixedLog.h"

#include <cstdio>

static int runProgram() {
    int c;
    while ((c = std::getchar()) != EOF) {
        if (c != '\n') continue;
        std::printf("%d\n", RunningProcesses::amIAlone() ? 1 : 0);
        std::fflush(stdout);
    }
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram());
}
