// OperationRequest: a service engine registers the endpoint on which service dispatch reaches it; a second
// registration of the engine replaces the first.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Mac/Common/EngineSDK/EngineRequestProtocols.h"
#include "qvagentd/Publication/EngineService.h"
#include "qvagentd/Publication/XPCSecurity.h"

class JobManager;

class OperationRequest final : public OperationRequestProtocol, public XPCSecurityProtocol {
public:
    static constexpr const char* kRequested = "Request for operations succeeded";
    // Refusals (nothing registered): an engine id that is no GUID, so the engine must not wait for operations.
    static constexpr int64_t kInvalidEngineIdCode = 87;
    static constexpr const char* kInvalidEngineId = "Invalid engine id";
    // No endpoint: a record service dispatch could never use.
    static constexpr const char* kMissingEndpoint = "Missing engine endpoint";

    explicit OperationRequest(std::shared_ptr<JobManager> jobManager);

    // The factory the daemon object publishes the class with.
    static ServingFactory servingFactory(std::shared_ptr<JobManager> jobManager);
    // Tests: an instance with a peer record of their own.
    static std::shared_ptr<OperationRequest> withPeer(std::shared_ptr<const XPCSecurity> security,
                                                      std::shared_ptr<JobManager> jobManager);

    std::shared_ptr<const XPCSecurity> security() const override;
    void setSecurity(std::shared_ptr<const XPCSecurity> security) override;

    void requestOperations(const std::string& engineId, const Endpoint& endpoint, DictionaryReply reply) override;

private:
    const std::shared_ptr<JobManager> jobManager_;
    mutable std::mutex lock_;
    std::shared_ptr<const XPCSecurity> security_;
};
