// The protocol the peer-check tests serve: one call that answers what the serving object knows of its peer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "Frameworks/XPC/NSXPCInterface.h"
#include "Mac/Common/IPC/XPCProtocolTable.h"

class PeerTestProtocol {
public:
    // (caller type, administrator, the peer's identifier, the serving object's address as text)
    using Reply = std::function<void(int64_t, bool, std::string, std::string)>;
    virtual ~PeerTestProtocol() = default;
    virtual void whoIsCalling(Reply reply) = 0;
};

inline constexpr auto kPeerTestProtocolMethods = std::tuple{
    xpcprotocol::Method<&PeerTestProtocol::whoIsCalling>{"whoIsCalling:"},
};

class PeerTestProtocolProxy final : public xpcprotocol::Proxy<PeerTestProtocol, kPeerTestProtocolMethods> {
public:
    using Proxy::Proxy;
    void whoIsCalling(Reply reply) override { call<&PeerTestProtocol::whoIsCalling>(std::move(reply)); }
};

inline std::shared_ptr<ns::NSXPCInterface> PeerTestProtocolInterface() {
    return xpcprotocol::makeInterface<PeerTestProtocol, PeerTestProtocolProxy, kPeerTestProtocolMethods>(
        "PeerTestProtocol");
}
