#pragma once
// What the telemetry tests share: an in-memory configuration store, an agent environment with a known
// identity, and a telemetry queue on a private file in place of the agent's with its data manager.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Mac/Common/Telemetry/TelemetryQueue.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/TempDir.h"

namespace ak::diagnostics::testing {

inline constexpr const char* kAgentId = "0b5f3a52-77c1-4f0e-a0a4-8f3a0e8a1c11";

class TelemetryTest : public ::testing::Test {
protected:
    TelemetryTest() {
        ak::CAgentEnvironment::ResetDefault(std::make_shared<const ak::CAgentEnvironment>(
            kAgentId, folder_.path().string(), "", "", pk::CUrl(""), pk::CUrl(""), "/",
            pk::CBrandingInfo("manifest-key", "5.2.1", "Brellix Agent", false)));
    }

    std::string FilePath() const { return queue_.path(); }

    bxtest::MemoryConfigurationStore store_;
    bxtest::TempDir folder_{"telemetry"};
    TelemetryQueue queue_{(folder_.path() / "Telemetry.txt").string()};
    ak::diagnostics::CTelemetryDataManager manager_{queue_};
};

}  // namespace ak::diagnostics::testing
