// EngineSDKV1_6: managed content for engines. An engine asks for a content item by its id; the daemon core's
// managed content answers with the cached file (downloading it first when needed) or an error. A download
// may take long, so every request runs on the object's own concurrent queue and the XPC queue is free again
// at once; the reply is sent exactly once, from the work item.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Common/AgentKit/managedcontent/AgentManagedContent.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/Error.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "qvagentd/EngineSDK/EngineSDKServing.h"
#include "qvagentd/Publication/EngineService.h"
#include "qvagentd/Publication/XPCSecurity.h"

namespace qvagentd {
class qvagentd;
}

class EngineSDKV1_6 final : public EngineSDKProtocolv1_6, public EngineSDKServing {
public:
    static constexpr const char* kQueueLabel = "com.brellix.enginesdk.managedcontent";
    static constexpr const char* kErrorDomain = "ManagedContent";
    // The codes engines see for the error kinds of the managed content (any other kind: its platform code).
    static constexpr int64_t kNotFoundCode = 2;
    static constexpr int64_t kUnsupportedProtocolCode = 1;
    static constexpr int64_t kDownloadFailedCode = 0x80004005;

    // Numbers the requests in the trace; one per daemon object, shared by every connection's object.
    using RequestCounter = std::atomic<uint64_t>;

    // Without a daemon core (or once its core object is gone) every request answers the wrapper's error.
    // Without a counter the object numbers its own requests.
    explicit EngineSDKV1_6(std::shared_ptr<qvagentd::qvagentd> daemon,
                           std::shared_ptr<RequestCounter> counter = nullptr);

    // The factory the daemon object publishes the class with: one counter for all its objects.
    static ServingFactory servingFactory(std::shared_ptr<qvagentd::qvagentd> daemon);

    void getManagedContent(const ns::UUID& contentId, ValueReply reply) override;

    const dispatch::QueuePtr& managedContentQueue() const { return queue_; }

    // The reply of one result of the managed content: (the internal result, nil) or (nil, the error), and
    // the error logged with the kind's name.
    static std::pair<ns::Value, ns::ErrorPtr> replyOf(const ns::UUID& contentId,
                                                      const ak::ManagedContent::CManagedContentResult& result);
    // "ContentNotFound", "UnsupportedProtocol", "DownloadFailed", "Other", else the decimal number.
    static std::string kindName(uint32_t kind);

private:
    const std::shared_ptr<RequestCounter> counter_;
    const dispatch::QueuePtr queue_;
};
