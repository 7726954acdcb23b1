// The test program's context, made by the test programs' main (TestMain.cpp) and the child entry points
// (Child.cpp) right after the program object. A test program above the stand-ins gets the agent's
// program context (TestContext.cpp); a test program of the stand-ins alone, which links no agent layer,
// gets none (NoTestContext.cpp). cmake/Project.cmake links one of the two into each program that links
// bx_test_support.
#pragma once

#include <memory>

namespace bxtest {

// Kept by the caller for the rest of the program.
std::shared_ptr<void> makeTestContext();

}  // namespace bxtest
