// ServiceEngine: the registration of one service engine: its id, the listener endpoint it takes operations
// on, its name and its manifest key. Complete, endpoint included, before it is registered.
#pragma once

#include <memory>
#include <string>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCConnection.h"

struct ServiceEngine {
    ns::UUID engineID;
    std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint;
    std::string name;
    std::string manifestKey;

    static std::shared_ptr<const ServiceEngine> create(ns::UUID engineID,
                                                       std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint,
                                                       std::string name, std::string manifestKey);
};
