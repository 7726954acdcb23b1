// Fetchling: the exported object of the REST download service, one per accepted connection. It holds no
// state: every call builds its own transfer context, authentication handler and time-outs, runs on a
// thread of its own and replies exactly once.
#pragma once

#include <functional>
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
    // What the service takes from the agent's configuration.
    struct Configuration {
        // Names the suite of user defaults the service reads.
        std::optional<std::string> manufacturerID;
        // Downloads are written under its "tmp" folder.
        std::optional<std::string> dataFolder;
    };

    explicit Fetchling(Configuration configuration) : configuration_(std::move(configuration)) {}

    void sendRequest(ns::NSURLRequest request, std::optional<ns::NSURLCredential> credential, ns::Value options,
                     FetchlingRequestReply reply) override;
    void downloadFile(ns::NSURLRequest request, std::optional<ns::NSURLCredential> credential, ns::Value options,
                      FetchlingDownloadReply reply) override;

    // Options first (a number that is not 0), then the user defaults (not 0), else the configuration's own.
    void configureTimeouts(SessionConfiguration& config, const ns::Value& options) const;
    std::optional<double> getTimeoutValue(const ns::Value& options, std::string_view name,
                                          std::string_view defaultsKey) const;
    // The suite named by the manufacturer id, else the standard user defaults.
    static std::shared_ptr<ns::UserDefaults> userDefaults(const std::optional<std::string>& manufacturerID);
    // What the service reads from those defaults: read once, and again when the suite's files change, so
    // that a change applies to the next call without a read of the files on every call.
    struct Settings {
        std::optional<double> timeoutForRequests, timeoutForResources;
        bool showFileDownloadProgress = false;
    };
    Settings settings() const;
    // Where downloads are written: a folder on the file system of the agent's Data folder.
    static std::optional<std::string> temporaryDirectory(const std::optional<std::string>& dataFolder,
                                                         ns::ErrorPtr* error);

private:
    Configuration configuration_;
};

// Sets up every new connection with the protocol and a new Fetchling of the configuration, read when a
// connection comes (not at the start: a service that is never called never reads it).
class ServiceDelegate : public ns::NSXPCListenerDelegate {
public:
    explicit ServiceDelegate(std::function<Fetchling::Configuration()> configuration)
        : configuration_(std::move(configuration)) {}

    bool shouldAcceptNewConnection(ns::NSXPCListener& listener,
                                   std::shared_ptr<ns::NSXPCConnection> connection) override;

private:
    std::function<Fetchling::Configuration()> configuration_;
};

}  // namespace fetchling
