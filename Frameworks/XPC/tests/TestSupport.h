// The XPC stand-in's tests: domains, children and the test peer program.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/XPC/XPCTransport.h"
#include "Frameworks/XPC/XPCWire.h"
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

// The next message a raw socket carries, read whole; none at the end of the stream. The message is empty
// when the frame is no message.
inline std::optional<std::optional<ns::xpc::Message>> readRawMessage(int fd) {
    uint8_t header[4];
    if (::recv(fd, header, 4, MSG_WAITALL) != 4) return std::nullopt;
    const size_t n = (size_t(header[0]) << 24) | (size_t(header[1]) << 16) | (size_t(header[2]) << 8) | header[3];
    std::vector<uint8_t> body(n);
    if (::recv(fd, body.data(), n, MSG_WAITALL) != ssize_t(n)) return std::nullopt;
    return ns::xpc::decodeMessage(body);
}

#ifdef XPC_TEST_PEER
inline std::string testPeerPath() { return XPC_TEST_PEER; }
#endif
