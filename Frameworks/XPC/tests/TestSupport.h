// The XPC stand-in's tests: domains, children and the test peer program.
#pragma once

#include <string>

#include "tests/support/Child.h"
#include "tests/support/Processes.h"
#include "tests/support/TestBundle.h"

using bxtest::Child;
using bxtest::TemporaryDomain;

#ifdef XPC_TEST_PEER
inline std::string testPeerPath() { return XPC_TEST_PEER; }
#endif
