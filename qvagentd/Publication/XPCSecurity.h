#pragma once
// XPCSecurity: the record of one peer of the daemon's services, and the decision whether to refuse its
// connection. The peer is what the kernel said about its connection (pid, effective user, the executable
// the XPC stand-in read when it pinned the process, and that pidfd), never what the peer says about itself
// nor a pid looked up later. The record is made once per connection and never changes afterwards.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Value.h"

namespace ns {
class NSXPCConnection;
}
class AgentContext;
class XPCSecuritySigningCache;

// Check types of the signature checks.
inline constexpr const char* kXPCSecurityCheckEngine = "engine";
inline constexpr const char* kXPCSecurityCheckAgentBinary = "agentbinary";

class XPCSecurity {
public:
    // A running peer: its pid and a pidfd that pins it (-1 when there is none: then the pid is resolved
    // when checked).
    struct PeerProcess {
        pid_t pid = -1;
        int pidfd = -1;
        ino_t inode = 0;  // the pidfd's inode in the pid file system when already read; 0: read when needed
    };
    // What the checks read of the installation, taken once from the program's context by the owner of the
    // listeners: where the agent's own programs and the engines lie, its id and whether connections are
    // traced.
    struct Installation {
        std::optional<std::string> manufacturerId;
        std::optional<std::string> binFolder;
        // The configured engines folder (a relative one is resolved at every check).
        std::optional<ns::URL> enginesFolder;
        // The XPC services folder of the daemon's own bundle, when it runs from one.
        std::optional<std::string> xpcServicesFolder;
        bool traceConnections = false;

        static Installation of(const AgentContext& context);
    };
    // What the kernel said about a connection.
    struct Peer {
        pid_t pid = -1;
        uid_t effectiveUserIdentifier = static_cast<uid_t>(-1);
        std::string executablePath;  // empty when unknown
        int pidfd = -1;              // borrowed: the connection keeps it open for the record's life
    };

    XPCSecurity(const std::shared_ptr<ns::NSXPCConnection>& connection, std::string requestedProtocol,
                std::string serviceNameSuffix, bool isEngineSDKProtocol, const Installation& installation);
    XPCSecurity(const Peer& peer, std::string requestedProtocol, std::string serviceNameSuffix,
                bool isEngineSDKProtocol, const Installation& installation);

    bool isAdmin() const { return isAdmin_; }
    bool isEngineSandbox() const { return isEngineSandbox_; }
    bool isBinSandbox() const { return isBinSandbox_; }
    bool isEngineSDKProtocol() const { return isEngineSDKProtocol_; }
    // The connection's effective user as the kernel gave it at accept.
    uid_t effectiveUserIdentifier() const { return effectiveUserIdentifier_; }
    pid_t remoteProcessIdentifier() const { return remoteProcessIdentifier_; }
    const std::string& endpointPath() const { return endpointPath_; }
    const std::string& endpointBundlePath() const { return endpointBundlePath_; }
    const std::string& requestedProtocol() const { return requestedProtocol_; }
    const std::string& endpointIdentifier() const { return endpointIdentifier_; }

    // 0 the MQTT service, 1 an administrator's process, 2 any other.
    int32_t callType() const;
    // The signature checks' verdicts are kept in `cache`.
    bool shouldRefuseConnection(XPCSecuritySigningCache& cache) const;
    std::optional<std::string> engineManifestKey() const;
    // Six lines: path, identifier, bin sandbox, engine sandbox, admin, requested protocol.
    std::string description() const;

    // Whether the path lies inside the directory: a plain, case-sensitive prefix test against the directory
    // with a trailing "/", so a sibling whose name only begins with the directory's name is outside.
    static bool pathIsInsideDirectory(const std::string& path, const std::string& directory);
    // Read once per process: "TraceXPCConnections" of the user defaults suite named by the manufacturer id.
    // Exported class → the bundle identifiers that may call it, in order.
    static const std::map<std::string, std::vector<std::string>>& validAgentProtocolCallers();
    // The CFBundleIdentifier of the program's bundle: "<bundle>/Contents/MacOS/<program>", or a flat bundle
    // whose Info.plist names the program as its CFBundleExecutable. Empty when neither gives one.
    // settledFiles (when given) tells whether the files it came from are old enough to be trusted unchanged.
    static std::optional<std::string> bundleIdentifierForExecutable(const std::string& executablePath,
                                                                    bool* settledFiles = nullptr);
    // The folder directly under the installation's engines folder, or empty.
    static std::optional<std::string> engineManifestKeyFromExecutablePath(
        const std::optional<std::string>& path, const std::optional<std::string>& manufacturerId);

    // The check of a running peer by check type, its verdict kept in `cache`. An engine's manifest key is
    // read from its path under the engines folder of the installation of `manufacturerId`.
    static bool validateSignatureOfProcess(XPCSecuritySigningCache& cache, const PeerProcess& process,
                                           const std::string& type, const std::string& bundleIdentifier,
                                           const std::string& executablePath,
                                           const std::optional<std::string>& manufacturerId);
    // The engine check: the file against its package's signers, then the running process.
    static bool validateSignatureOfEngineWithBundleIdentifier(const std::string& bundleIdentifier,
                                                              const std::string& executablePath,
                                                              const PeerProcess& process,
                                                              const std::optional<std::string>& manufacturerId);
    // The engine check of the file alone (no process).
    static bool validateSignatureOfEngineWithBundleIdentifier(const std::string& bundleIdentifier,
                                                              const std::string& executablePath,
                                                              const std::optional<std::string>& manufacturerId);
    // The running process against the maker's code requirement for its identifier.
    static bool validateSignatureOfAgentComponentWithBundleIdentifier(const std::string& bundleIdentifier,
                                                                      const std::string& executablePath,
                                                                      const PeerProcess& process);

    // The start time of the pinned process (clock ticks since boot), or empty when it has ended.
    static std::optional<uint64_t> processStartTime(const PeerProcess& process);

    // Tests of the serving classes: the record of a made-up accepted peer, an administrator (root) or not (a
    // plain user's uid); the MQTT service (caller type 0) when asked, else caller type 1 or 2 by isAdmin. With
    // an executable path, the peer is that program (an engine under the engines folder of the installation
    // of `manufacturerId` has its manifest key) and isMqttService is not read.
    static std::shared_ptr<const XPCSecurity> madeUpPeer(bool isAdmin, bool isMqttService = false,
                                                         std::string requestedProtocol = "XPCAgentCtl",
                                                         std::optional<std::string> executablePath = std::nullopt,
                                                         std::optional<std::string> manufacturerId = std::nullopt);

private:
    XPCSecurity() = default;
    static bool validateEngine(const std::string& bundleIdentifier, const std::string& executablePath,
                               const PeerProcess* process, const std::optional<std::string>& manufacturerId);
    void updateEndpointInfo(pid_t pid, const std::string& executablePath, const Installation& installation);
    // The bundle identifier, asked once per pinned process and executable path.
    std::optional<std::string> identifierOfProcess(const std::string& executablePath) const;
    void traceConnection(uid_t uid, const std::string& serviceNameSuffix) const;

    bool isAdmin_ = false;
    bool isEngineSandbox_ = false;
    bool isBinSandbox_ = false;
    bool isEngineSDKProtocol_ = false;
    pid_t remoteProcessIdentifier_ = -1;
    uid_t effectiveUserIdentifier_ = static_cast<uid_t>(-1);
    int pidfd_ = -1;
    ino_t processInode_ = 0;  // the pidfd's inode in the pid file system, 0 elsewhere
    std::string endpointPath_;
    std::string endpointBundlePath_;
    std::string requestedProtocol_;
    std::string endpointIdentifier_;
    std::optional<std::string> manufacturerId_;
};

// Adopted by every class a daemon service exports: the listener gives each instance its peer's record.
class XPCSecurityProtocol {
public:
    virtual ~XPCSecurityProtocol() = default;
    virtual std::shared_ptr<const XPCSecurity> security() const = 0;
    virtual void setSecurity(std::shared_ptr<const XPCSecurity> security) = 0;
};
