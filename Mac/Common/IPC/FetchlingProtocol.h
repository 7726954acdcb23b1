// FetchlingProtocol: the XPC protocol of the REST download service, declared once for the service and its
// clients, with the function that builds its interface and allowed classes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>

#include "Frameworks/Foundation/URLLoading.h"
#include "Frameworks/XPC/NSXPCInterface.h"
#include "Mac/Common/IPC/XPCProtocolTable.h"

namespace ns::xpc_detail {

// The URL-loading value classes travel as secure-coding objects of their own class.
template <class T>
struct URLLoadingCodec {
    static ClassSet classes() { return {std::string(T::kClassName)}; }
    static Value encode(const T& v) { return v.encode(); }
    static std::optional<T> decode(const Value& v) { return T::decode(v); }
};
template <>
struct Codec<NSURLRequest> : URLLoadingCodec<NSURLRequest> {};
template <>
struct Codec<NSHTTPURLResponse> : URLLoadingCodec<NSHTTPURLResponse> {};
template <>
struct Codec<NSURLCredential> : URLLoadingCodec<NSURLCredential> {};

}  // namespace ns::xpc_detail

inline constexpr std::string_view kFetchlingServiceName = "com.brellix.Fetchling";

// Option keys (values: numbers of seconds).
inline constexpr std::string_view kFetchlingRequestTimeoutKey = "RequestTimeout";
inline constexpr std::string_view kFetchlingResourceTimeoutKey = "ResourceTimeout";

// (body data or the untrusted server certificate, response, error); each may be absent.
using FetchlingRequestReply =
    std::function<void(std::optional<ns::Data>, std::optional<ns::NSHTTPURLResponse>, ns::ErrorPtr)>;
// (file URL (an NSURL) or nil, response, error).
using FetchlingDownloadReply = std::function<void(ns::Value, std::optional<ns::NSHTTPURLResponse>, ns::ErrorPtr)>;

// options: a dictionary of numbers, or nil.
inline constexpr xpcprotocol::Classes kFetchlingOptionsClasses =
    xpcprotocol::argument(2, {"NSDictionary", "NSString", "NSNumber"});

// The protocol's methods; the download's reply is a file URL.
#define FETCHLING_PROTOCOL_METHODS(M)                                                                          \
    M(sendRequest, (ns::NSURLRequest, std::optional<ns::NSURLCredential>, ns::Value, FetchlingRequestReply),   \
      "sendRequest:credential:options:withReply:", kFetchlingOptionsClasses)                                   \
    M(downloadFile, (ns::NSURLRequest, std::optional<ns::NSURLCredential>, ns::Value, FetchlingDownloadReply), \
      "downloadFile:credential:options:withReply:", kFetchlingOptionsClasses, xpcprotocol::reply(0, {"NSURL"}))

class FetchlingProtocol {
public:
    virtual ~FetchlingProtocol() = default;
    XPC_PROTOCOL_METHODS(FETCHLING_PROTOCOL_METHODS)
};

inline constexpr auto kFetchlingProtocolMethods = XPC_PROTOCOL_TABLE(FetchlingProtocol, FETCHLING_PROTOCOL_METHODS);

inline constexpr std::string_view kFetchlingSendRequestSelector =
    xpcprotocol::selectorOf<&FetchlingProtocol::sendRequest>(kFetchlingProtocolMethods);
inline constexpr std::string_view kFetchlingDownloadFileSelector =
    xpcprotocol::selectorOf<&FetchlingProtocol::downloadFile>(kFetchlingProtocolMethods);

// The interface of FetchlingProtocol; also registers the URL-loading classes with the XPC stand-in.
std::shared_ptr<ns::NSXPCInterface> FetchlingProtocolInterface();

class IPCService;
// The one place a client names the service: a new connection with the protocol's shared interface.
std::shared_ptr<IPCService> connectToFetchling();
