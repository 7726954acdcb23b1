// The protocol the peer-check tests serve: one call that answers what the serving object knows of its peer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "Frameworks/XPC/NSXPCInterface.h"
#include "Mac/Common/IPC/XPCProtocolTable.h"

#define PEER_TEST_PROTOCOL_METHODS(M) M(whoIsCalling, (Reply), "whoIsCalling:")

class PeerTestProtocol {
public:
    // (caller type, administrator, the peer's identifier, the serving object's address as text)
    using Reply = std::function<void(int64_t, bool, std::string, std::string)>;
    virtual ~PeerTestProtocol() = default;
    XPC_PROTOCOL_METHODS(PEER_TEST_PROTOCOL_METHODS)
};

inline constexpr auto kPeerTestProtocolMethods = XPC_PROTOCOL_TABLE(PeerTestProtocol, PEER_TEST_PROTOCOL_METHODS);

XPC_PROTOCOL_PROXY(PeerTestProtocolProxy, PeerTestProtocol, kPeerTestProtocolMethods, PEER_TEST_PROTOCOL_METHODS);

inline std::shared_ptr<ns::NSXPCInterface> PeerTestProtocolInterface() {
    return xpcprotocol::makeInterface<PeerTestProtocol, PeerTestProtocolProxy, kPeerTestProtocolMethods>(
        "PeerTestProtocol");
}
