#include "Mac/Common/IPC/FetchlingProtocol.h"

#include <mutex>

void FetchlingProtocolProxy::sendRequest(ns::NSURLRequest request, std::optional<ns::NSURLCredential> credential,
                                         ns::Value options, FetchlingRequestReply reply) {
  invoke(kFetchlingSendRequestSelector, std::move(reply), request, credential, options);
}

void FetchlingProtocolProxy::downloadFile(ns::NSURLRequest request, std::optional<ns::NSURLCredential> credential,
                                          ns::Value options, FetchlingDownloadReply reply) {
  invoke(kFetchlingDownloadFileSelector, std::move(reply), request, credential, options);
}

std::shared_ptr<ns::NSXPCInterface> FetchlingProtocolInterface() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    ns::registerSecureCodingClass(std::string(ns::NSURLRequest::kClassName), [](const ns::CodedObject& o) {
      return ns::NSURLRequest::decode(ns::Value(o)).has_value();
    });
    ns::registerSecureCodingClass(std::string(ns::NSHTTPURLResponse::kClassName), [](const ns::CodedObject& o) {
      return ns::NSHTTPURLResponse::decode(ns::Value(o)).has_value();
    });
    ns::registerSecureCodingClass(std::string(ns::NSURLCredential::kClassName), [](const ns::CodedObject& o) {
      return ns::NSURLCredential::decode(ns::Value(o)).has_value();
    });
  });
  auto i = ns::NSXPCInterface::interfaceWithProtocol<FetchlingProtocol, FetchlingProtocolProxy>("FetchlingProtocol");
  for (auto selector : {kFetchlingSendRequestSelector, kFetchlingDownloadFileSelector}) {
    if (selector == kFetchlingSendRequestSelector)
      i->addMethod(std::string(selector), &FetchlingProtocol::sendRequest);
    else
      i->addMethod(std::string(selector), &FetchlingProtocol::downloadFile);
    i->setClasses({"NSDictionary", "NSString", "NSNumber"}, selector, 2, false);
  }
  i->setClasses({"NSURL"}, kFetchlingDownloadFileSelector, 0, true);
  return i;
}
