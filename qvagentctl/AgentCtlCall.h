// What the command files share about calling the control protocol.
#pragma once

#include "Mac/Common/IPC/AgentCtlProtocol.h"
#include "qvagentctl/AgentCtl.h"

// A reply block that keeps the daemon's dictionary as the captured reply.
inline AgentCtlProtocol::DictionaryReply keepReply(ns::Value& captured) {
    return [&captured](ns::Dictionary reply) { captured = ns::Value(std::move(reply)); };
}
