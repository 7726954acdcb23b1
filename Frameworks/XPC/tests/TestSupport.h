// The XPC stand-in's tests: domains, children and the test peer program.
#pragma once

#include <string>

#include "Frameworks/XPC/XPCTransport.h"
#include "tests/support/Child.h"
#include "tests/support/Processes.h"
#include "tests/support/TestBundle.h"

using bxtest::Child;
using bxtest::TemporaryDomain;

// Gives the process back the connection limits it had, whatever a test tuned meanwhile.
class ScopedConnectionLimits {
public:
    ScopedConnectionLimits() : saved_(ns::xpc::connectionLimits()) {}
    ~ScopedConnectionLimits() { ns::xpc::connectionLimits() = saved_; }
    ScopedConnectionLimits(const ScopedConnectionLimits&) = delete;
    ScopedConnectionLimits& operator=(const ScopedConnectionLimits&) = delete;

private:
    ns::xpc::ConnectionLimits saved_;
};

#ifdef XPC_TEST_PEER
inline std::string testPeerPath() { return XPC_TEST_PEER; }
#endif
