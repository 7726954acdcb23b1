#include "tests/support/TestContext.h"

#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"

// The logger is made at the first line: a fixed one a test asked for before then is the program's.
std::shared_ptr<void> bxtest::makeTestContext() {
    return std::make_shared<AgentContext>(AgentContext::Options{.makeLog = makeTestLog});
}
