// Fetchling: the exported object of the REST download service, one per accepted connection. It holds no
// state: every call builds its own transfer context, authentication handler and time-outs, runs on a
// thread of its own and replies exactly once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Fetchling/Service/Transfer.h"
#include "Frameworks/Foundation/UserDefaults.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/IPC/FetchlingProtocol.h"

namespace fetchling {

inline constexpr std::string_view kTimeoutForRequestsKey = "Fetchling:TimeoutForRequests";
inline constexpr std::string_view kTimeoutForResourcesKey = "Fetchling:TimeoutForResources";
inline constexpr std::string_view kShowFileDownloadProgressKey = "ShowFileDownloadProgress";
inline constexpr std::string_view kDownloadFilePrefix = "tmp_downloadfile_";

class Fetchling : public FetchlingProtocol {
public:
    void sendRequest(ns::NSURLRequest request, std::optional<ns::NSURLCredential> credential, ns::Value options,
                     FetchlingRequestReply reply) override;
    void downloadFile(ns::NSURLRequest request, std::optional<ns::NSURLCredential> credential, ns::Value options,
                      FetchlingDownloadReply reply) override;

    // Options first (a number that is not 0), then the user defaults (not 0), else the configuration's own.
    static void configureTimeouts(SessionConfiguration& config, const ns::Value& options);
    static std::optional<double> getTimeoutValue(const ns::Value& options, std::string_view name,
                                                 std::string_view defaultsKey);
    // The suite named by the manufacturer id, else the standard user defaults.
    static std::shared_ptr<ns::UserDefaults> userDefaults();
    // What the service reads from those defaults: read once, and again when the suite's files change, so
    // that a change applies to the next call without a read of the files on every call.
    struct Settings {
        std::optional<double> timeoutForRequests, timeoutForResources;
        bool showFileDownloadProgress = false;
    };
    static Settings settings();
    // Where downloads are written: a folder on the file system of the agent's Data folder.
    static std::optional<std::string> temporaryDirectory(ns::ErrorPtr* error);
};

// Sets up every new connection with the protocol and a new Fetchling.
class ServiceDelegate : public ns::NSXPCListenerDelegate {
public:
    bool shouldAcceptNewConnection(ns::NSXPCListener& listener,
                                   std::shared_ptr<ns::NSXPCConnection> connection) override;
};

}  // namespace fetchling
