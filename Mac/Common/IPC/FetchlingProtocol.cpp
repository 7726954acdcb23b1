/*
 * Provides the client side of the download service's XPC protocol: the proxy class, the interface
 * with its decodable classes, and a connect function that reuses one interface for each connection
 * it opens.
 */
#include "Mac/Common/IPC/FetchlingProtocol.h"

#include <mutex>

#include "Mac/Common/IPC/IPCService.h"

namespace {
XPC_PROTOCOL_PROXY(FetchlingProtocolProxy, FetchlingProtocol, kFetchlingProtocolMethods, FETCHLING_PROTOCOL_METHODS);
}  // namespace

std::shared_ptr<ns::NSXPCInterface> FetchlingProtocolInterface() {
    // A caller may build several interfaces; the flag keeps the registrations to a single run, and
    // concurrent first callers wait until it is finished.
    static std::once_flag registered;
    std::call_once(registered, [] {
        ns::registerSecureCodingClass(std::string(ns::NSURLRequest::kClassName), [](const ns::CodedObject& o) {
            // The result only tells whether the object decodes as this class; the decoded request
            // is dropped.
            return ns::NSURLRequest::decode(ns::Value(o)).has_value();
        });
        ns::registerSecureCodingClass(std::string(ns::NSHTTPURLResponse::kClassName), [](const ns::CodedObject& o) {
            return ns::NSHTTPURLResponse::decode(ns::Value(o)).has_value();
        });
        ns::registerSecureCodingClass(std::string(ns::NSURLCredential::kClassName), [](const ns::CodedObject& o) {
            return ns::NSURLCredential::decode(ns::Value(o)).has_value();
        });
    });
    return xpcprotocol::makeInterface<FetchlingProtocol, FetchlingProtocolProxy, kFetchlingProtocolMethods>(
        "FetchlingProtocol");
}

std::shared_ptr<IPCService> connectToFetchling() {
    static const std::shared_ptr<ns::NSXPCInterface> interface = FetchlingProtocolInterface();
    return IPCService::init<FetchlingProtocol>(std::string(kFetchlingServiceName), interface);
}
