#include <gtest/gtest.h>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/environment/Environment.h"

namespace {

TEST(AgentEnvironmentTest, ASnapshotIsReplacedWholeAndHoldersKeepTheirs) {
    ak::CAgentEnvironment::ResetDefault(std::make_shared<const ak::CAgentEnvironment>("AGENT-1"));
    const auto held = ak::CAgentEnvironment::GetDefault();
    EXPECT_EQ(held->agentId, "AGENT-1");
    EXPECT_EQ(ak::CAgentEnvironment::GetDefault(), held);  // one snapshot until it is replaced

    ak::CAgentEnvironment::ResetDefault(std::make_shared<const ak::CAgentEnvironment>("AGENT-2"));
    EXPECT_EQ(ak::CAgentEnvironment::GetDefault()->agentId, "AGENT-2");
    EXPECT_EQ(held->agentId, "AGENT-1");

    // An empty pointer makes a fresh snapshot from the machine.
    ak::CAgentEnvironment::ResetDefault(nullptr);
    EXPECT_EQ(ak::CAgentEnvironment::GetDefault()->agentId, pk::CEnvironment().ComputeAgentId());
}

}  // namespace
