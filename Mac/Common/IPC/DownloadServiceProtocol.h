// The values the daemon and the outside download service exchange, declared once for both sides: download
// requests and results, the settings of one call, and the settings of the service's peer side. Each is a
// secure-coding object whose coder keys are its property names; those keys and value kinds are the wire
// contract with the service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/AgentKit/download/ZQDownload/DownloadSettings.h"
#include "Common/AgentKit/download/ZQDownload/PeerServiceSettings.h"
#include "Common/PlatformKit/core/ZeroMemory.h"
#include "Common/PlatformKit/net/DownloadRequest.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCInterface.h"
#include "Mac/Common/IPC/XPCProtocolTable.h"

// The conversions from the core values name this domain in their errors.
inline constexpr std::string_view kSharedDownloadSettingsErrorDomain = "SharedDownloadSettings";

// Decoding, for every class below: nothing for another class or a key holding a value of the wrong kind;
// missing keys keep their defaults.

// One file to download. The user name and password are kept as wiping bytes and travel as data, never as
// string objects; no description shows them.
class DownloadRequest {
public:
    static constexpr std::string_view kClassName = "DownloadRequest";

    std::optional<std::string> filename;
    std::optional<ns::URL> downloadUrl;
    std::optional<std::string> downloadLocation;
    std::optional<ns::Data> digest;
    uint64_t digestAlgorithm = 0;

    // Nil when empty.
    std::optional<std::string> username() const;
    std::optional<std::string> password() const;
    // Nil empties.
    void setUsername(const std::optional<std::string>& text);
    void setPassword(const std::optional<std::string>& text);

    // Nil (after an error line) when a text of the request is not UTF-8. An algorithm above 3 is not
    // carried (0).
    static std::optional<DownloadRequest> initWithXplatRequest(const pk::CDownloadRequest& request);
    // A digest only when there are digest bytes: the algorithm when it is 1 to 3, else SHA-1. Nil texts
    // become empty.
    pk::CDownloadRequest xplatRequest() const;

    ns::Value encode() const;
    static std::optional<DownloadRequest> decode(const ns::Value& value);
    std::string description() const;
    static void registerForXPC();

    friend bool operator==(const DownloadRequest&, const DownloadRequest&) = default;

private:
    qvstd::zeromemory_string m_username;
    qvstd::zeromemory_string m_password;
};

// The outcome of one request.
struct DownloadResult {
    static constexpr std::string_view kClassName = "DownloadResult";

    std::optional<std::string> requestedFilename;
    std::optional<ns::URL> requestedDownloadUrl;
    std::optional<std::string> downloadedFile;
    uint32_t errorCode = 0;
    uint64_t downloadSourceIndex = 0;

    // Nil (after an error line) when a text of the result is not UTF-8.
    static std::optional<DownloadResult> initWithXplatResult(const pk::CDownloadResult& result);
    pk::CDownloadResult xplatResult() const;

    ns::Value encode() const;
    // errorCode keeps the low 32 bits of its number.
    static std::optional<DownloadResult> decode(const ns::Value& value);
    std::string description() const;
    static void registerForXPC();

    friend bool operator==(const DownloadResult&, const DownloadResult&) = default;
};

// The settings of one download or cache-cleaning call.
struct DownloadSettings {
    static constexpr std::string_view kClassName = "DownloadSettings";

    bool shareWithPeers = false;
    bool downloadFromPeers = false;
    uint64_t percentLanUtilization = 0;
    uint64_t percentWanUtilization = 0;
    uint16_t multicastPort = 0;
    std::optional<std::string> cacheDirectory;
    std::optional<std::string> logStatsDirectory;
    bool verboseLogging = false;
    std::optional<std::string> httpProxy;

    // The cache folder always (empty stays empty); the log folder and the proxy only when not empty. Nil
    // (after an error line) when a text is not UTF-8.
    static std::optional<DownloadSettings> initWithXplatSettings(
        const ak::download::zqdownload::CZQDownloadSettings& settings);
    ak::download::zqdownload::CZQDownloadSettings xplatSettings() const;

    ns::Value encode() const;
    // Numbers are taken through their unsigned 32-bit value, as the service reads them: the percentages keep
    // their low 32 bits, the port its low 16.
    static std::optional<DownloadSettings> decode(const ns::Value& value);
    std::string description() const;
    static void registerForXPC();

    friend bool operator==(const DownloadSettings&, const DownloadSettings&) = default;
};

// The peer side's settings of the outside download service, as it fetches them from the daemon. Texts are
// absent (nil) rather than empty when the backend has none.
struct PeerDownloadServiceSettings {
    static constexpr std::string_view kClassName = "PeerDownloadServiceSettings";

    std::optional<std::string> multicastAddressIPv4;
    std::optional<std::string> multicastAddressIPv6;
    std::optional<std::string> cacheDirectory;
    std::optional<std::string> detectVpnKeywords;
    uint16_t multicastPort = 0;
    bool shareWithPeers = false;
    bool downloadFromPeers = false;
    bool verboseLogging = false;

    // Texts only when not empty. Nil (after an error line) when a text is not UTF-8.
    static std::optional<PeerDownloadServiceSettings> initWithXplatSettings(
        const ak::download::zqdownload::CZQPeerServiceSettings& settings);
    ak::download::zqdownload::CZQPeerServiceSettings xplatSettings() const;
    // Through the core settings, so an empty text comes back nil; nil after an error line.
    std::optional<PeerDownloadServiceSettings> copy() const;
    // False unless the other value is an object of this class; then by every property, nil and empty texts
    // apart.
    bool isEqual(const ns::Value& other) const;

    // A coded object whose keys are the property names.
    ns::Value encode() const;
    // Numbers are taken through their unsigned 32-bit value and the port keeps the low 16 bits, as the
    // service does.
    static std::optional<PeerDownloadServiceSettings> decode(const ns::Value& value);
    // verboseLogging is not shown.
    std::string description() const;
    // Makes the class known to the XPC coder (done by AgentCtlProtocolInterface()).
    static void registerForXPC();

    friend bool operator==(const PeerDownloadServiceSettings&, const PeerDownloadServiceSettings&) = default;
};

// Makes the four classes known to the XPC coder.
void registerDownloadServiceClassesForXPC();

namespace ns::xpc_detail {

template <class T>
struct DownloadServiceCodec {
    static ClassSet classes() { return {std::string(T::kClassName)}; }
    static Value encode(const T& v) { return v.encode(); }
    static std::optional<T> decode(const Value& v) { return T::decode(v); }
};
template <>
struct Codec<DownloadRequest> : DownloadServiceCodec<DownloadRequest> {};
template <>
struct Codec<DownloadResult> : DownloadServiceCodec<DownloadResult> {};
template <>
struct Codec<DownloadSettings> : DownloadServiceCodec<DownloadSettings> {};
template <>
struct Codec<PeerDownloadServiceSettings> : DownloadServiceCodec<PeerDownloadServiceSettings> {};

}  // namespace ns::xpc_detail

// ---- The service's protocol ----

inline constexpr std::string_view kDownloadServiceName = "com.brellix.DownloadService";

// The source type sent with a download: the number of the source's type, 0 to 3.
using DownloadSettingsSourceType = uint64_t;
// (an array of DownloadResult, or nil; error or nil): an error stands for every request.
using DownloadServiceDownloadReply = std::function<void(ns::Value, ns::ErrorPtr)>;
// Nil when the call did what it was asked.
using DownloadServiceErrorReply = std::function<void(ns::ErrorPtr)>;

// The download's requests: an array of DownloadRequest (see DownloadServiceCustomClasses()).
#define DOWNLOAD_SERVICE_PROTOCOL_METHODS(M)                                                                      \
    M(download,                                                                                                   \
      (ns::Value, DownloadSettingsSourceType, std::string, DownloadSettings, bool, DownloadServiceDownloadReply), \
      "download:source:requestId:settings:useDownloadCache:reply:")                                               \
    M(cancelDownload, (std::string, DownloadServiceErrorReply), "cancelDownload:reply:")                          \
    M(updateMulticastSettings, (DownloadServiceErrorReply), "updateMulticastSettings:")                           \
    M(removeExpiredCacheFiles, (DownloadSettings, DownloadServiceErrorReply), "removeExpiredCacheFiles:reply:")

class DownloadServiceProtocol {
public:
    virtual ~DownloadServiceProtocol() = default;
    XPC_PROTOCOL_METHODS(DOWNLOAD_SERVICE_PROTOCOL_METHODS)
};

inline constexpr auto kDownloadServiceProtocolMethods =
    XPC_PROTOCOL_TABLE(DownloadServiceProtocol, DOWNLOAD_SERVICE_PROTOCOL_METHODS);
inline constexpr std::string_view kDownloadServiceDownloadSelector =
    xpcprotocol::selectorOf<&DownloadServiceProtocol::download>(kDownloadServiceProtocolMethods);

class IPCCustomClassParam;

// The interface of DownloadServiceProtocol; also registers the four classes with the XPC stand-in. Both
// sides apply DownloadServiceCustomClasses() to it.
std::shared_ptr<ns::NSXPCInterface> DownloadServiceProtocolInterface();
// The download's request array holds DownloadRequest, its reply's array DownloadResult.
std::vector<IPCCustomClassParam> DownloadServiceCustomClasses();
