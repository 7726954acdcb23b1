// What the daemon asks of managed content: the files the policy names by content id, kept in the content
// cache. ak::ManagedContent::CAgentManagedContent implements it; until then NoManagedContent stands in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::ManagedContent {

struct CManagedContentResult {
    struct ErrorDetails {
        int32_t errorKind = 1000;  // 1 content not found, 2 unsupported protocol, 3 download failed, 1000 other
        uint32_t platformErrorCode = 0;
        std::string message;
    };
    int32_t state = 2;
    std::string contentFilePath;
    bool managedFile = false;
    std::optional<pk::CUtcDateTime> contentDateTime;
    std::optional<pk::CUtcDateTime> expirationDateTime;
    std::optional<ErrorDetails> errorDetails;
};

class IAgentManagedContent {
public:
    virtual ~IAgentManagedContent() = default;
    // Re-reads the managed-content settings of the current policy; may throw.
    virtual void UpdateAvailableContentFromPolicy() = 0;
    // Blocking; may throw a pk::CException.
    virtual CManagedContentResult DownloadContentFile(const pk::CGuid& contentId) = 0;
};

// An agent without managed content: nothing to update, every request not implemented.
class NoManagedContent final : public IAgentManagedContent {
public:
    void UpdateAvailableContentFromPolicy() override;
    CManagedContentResult DownloadContentFile(const pk::CGuid& contentId) override;
};

}  // namespace ak::ManagedContent
