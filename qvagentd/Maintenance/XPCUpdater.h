// XPCUpdater: the daemon's side of the updater protocol. One object per accepted connection, holding that
// peer's record; check-in, updates and uninstalling go to the same components as the control protocol and
// their replies pass on unchanged. Updates, uninstalling and the cache sweep are administrators' only.
#pragma once

#include <memory>
#include <mutex>

#include "Mac/Common/IPC/UpdaterProtocol.h"
#include "qvagentd/CoreServices.h"
#include "qvagentd/Publication/XPCSecurity.h"

class XPCUpdater : public UpdaterProtocol, public XPCSecurityProtocol {
public:
    static constexpr const char* kCacheNotAdmin =
        "Cache cleaning failed: calling application does not have admin privileges";
    static constexpr const char* kCacheSweepDone = "Cache sweep done.";
    // Updates install and replace root's programs: an administrator's (the agent's own updater runs as root).
    static constexpr const char* kUpdateNotAdmin = "Operation not permitted. Updating requires Admin privileges.";

    // The daemon core's components (the daemon object's factory), or made-up ones (tests).
    XPCUpdater(std::shared_ptr<ak::update::IUpdater> updater, std::shared_ptr<ak::update::IUninstall> uninstall,
               std::shared_ptr<ak::download::IAgentDownload> agentDownload);

    std::shared_ptr<const XPCSecurity> security() const override;
    void setSecurity(std::shared_ptr<const XPCSecurity> security) override;

    void checkin(Reply reply) override;
    void checkinAndUpdateAll(Reply reply) override;
    void updateDataForPackage(const std::string& package, Reply reply) override;
    void updateBinaries(Reply reply) override;
    void uninstall(Reply reply) override;
    void cleanDownloadCache(Reply reply) override;

private:
    bool callerIsAdmin() const;
    // Answers the refusal itself when the caller is no administrator.
    bool allowUpdate(const Reply& reply) const;

    std::shared_ptr<ak::update::IUpdater> updater_;
    std::shared_ptr<ak::update::IUninstall> uninstall_;
    std::shared_ptr<ak::download::IAgentDownload> agentDownload_;
    mutable std::mutex lock_;
    std::shared_ptr<const XPCSecurity> security_;
};
