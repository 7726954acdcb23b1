/*
 * Builds the shared record of one service engine from arguments taken by value and moved in; being
 * const, it cannot be changed through the returned pointer.
 */
#include "qvagentd/types/ServiceEngine.h"

std::shared_ptr<const ServiceEngine> ServiceEngine::create(ns::UUID engineID,
                                                           std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint,
                                                           std::string name, std::string manifestKey) {
    return std::make_shared<const ServiceEngine>(
        ServiceEngine{engineID, std::move(endpoint), std::move(name), std::move(manifestKey)});
}
