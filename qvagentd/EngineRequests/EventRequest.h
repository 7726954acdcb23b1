// EventRequest: engines subscribe to job events with a listener endpoint of their own, and unsubscribe.
// The subscription is on the job manager's list before the reply, so an event posted after the engine got
// its answer reaches it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Mac/Common/EngineSDK/EngineRequestProtocols.h"
#include "qvagentd/Publication/EngineService.h"
#include "qvagentd/Publication/XPCSecurity.h"

class JobManager;

class EventRequest final : public EventNotificationProtocol, public XPCSecurityProtocol {
public:
    static constexpr const char* kSubscribed = "subscribe to event succeeded";
    static constexpr const char* kUnsubscribed = "unsubscribe from event succeeded";

    explicit EventRequest(std::shared_ptr<JobManager> jobManager);

    // The factory the daemon object publishes the class with.
    static ServingFactory servingFactory(std::shared_ptr<JobManager> jobManager);
    // Tests: an instance with a peer record of their own.
    static std::shared_ptr<EventRequest> withPeer(std::shared_ptr<const XPCSecurity> security,
                                                  std::shared_ptr<JobManager> jobManager);

    std::shared_ptr<const XPCSecurity> security() const override;
    void setSecurity(std::shared_ptr<const XPCSecurity> security) override;

    // The request is stored as it comes (a dictionary; anything else as an empty one) with the endpoint and
    // the peer's manifest key ("" for a peer that is no engine) in place of whatever it held under them.
    void subscribe(const ns::Value& request, const Endpoint& endpoint, DictionaryReply reply) override;
    // Every subscription with that request id goes, whoever made it.
    void unsubscribe(const std::string& requestID, DictionaryReply reply) override;

private:
    const std::shared_ptr<JobManager> jobManager_;
    mutable std::mutex lock_;
    std::shared_ptr<const XPCSecurity> security_;
};
