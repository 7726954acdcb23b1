// EngineSDKV1_7: downloads for engines with an expected digest, from a URL or as an item of the agent's
// manifest, into a folder below the data folder; the reply is the file and the index of the source that
// delivered it, or an error ("DownloadError" but for a missing manifest). The source an engine names is not
// consulted: the agent download tries its own sources in its own order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Common/AgentKit/download/AgentDownload.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "qvagentd/EngineSDK/EngineAgentServices.h"
#include "qvagentd/EngineSDK/EngineSDKServing.h"
#include "qvagentd/Publication/EngineService.h"
#include "qvagentd/Publication/XPCSecurity.h"

class EngineSDKV1_7 final : public EngineSDKProtocolv1_7, public EngineSDKServing {
public:
    static constexpr const char* kDownloadErrorDomain = "DownloadError";
    static constexpr int64_t kUnsupportedDigestCode = 0xE1640004;

    // The daemon's agent download, which serves the calls (without one each call answers that reason), and
    // where the data folder comes from (throws std::invalid_argument without).
    EngineSDKV1_7(std::shared_ptr<ak::download::IAgentDownload> download,
                  std::shared_ptr<const EngineAgentServices> agent);
    static ServingFactory servingFactory(std::shared_ptr<ak::download::IAgentDownload> download,
                                         std::shared_ptr<const EngineAgentServices> agent);

    void agentDownloadFile(const ns::Value& url, const std::string& target, const ns::Value& digest,
                           const ns::Value& source, ValueReply reply) override;
    void agentDownloadFileForManifestKey(const std::string& manifestKey, const std::string& sandboxPath,
                                         const std::string& sandboxFilename, const ns::Value& source,
                                         uint32_t downloadStrategy, ValueReply reply) override;

private:
    ak::download::IAgentDownload& agentDownload() const;

    const std::shared_ptr<ak::download::IAgentDownload> download_;
    const std::shared_ptr<const EngineAgentServices> agent_;
};
