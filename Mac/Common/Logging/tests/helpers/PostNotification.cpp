// Posts one distributed notification, as another process of the system would: post-notification <name>.
#include <cstdio>

#include "Frameworks/Foundation/DistributedNotificationCenter.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"

// Exit codes separate the causes: 2 for a wrong argument count, 1 for a failed post, 0 for
// success.
static int runProgram(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <notification name>\n", argc > 0 ? argv[0] : "post-notification");
        return 2;
    }
    ns::ErrorPtr error;
    if (!ns::DistributedNotificationCenter::defaultCenter().postNotificationName(argv[1], {}, &error)) {
        // The fallback text covers a failed post that left the error pointer empty.
        std::fprintf(stderr, "%s\n", error ? error->description().c_str() : "post failed");
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    // Program and context are built before the post and outlive it, because runProgram returns
    // before program.exit gets its result.
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
