// The daemon's platform part of the agent-state document.
#include <gtest/gtest.h>

#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/Impls/AgentStateImpl.h"

namespace {

TEST(AgentStateMacImplTest, OnlyAPresentPlatformSectionGetsTheInstallationsManufacturer) {
    const AgentConfiguration& configuration = AgentConfiguration::shared();
    ASSERT_TRUE(configuration.manufacturer());
    ak::AgentState::MacImpl impl;

    ak::AgentState::AgentState document;
    document.platform.emplace();
    impl.AddAgentStatePlatformValues("status", document);
    EXPECT_FALSE(document.platform->manufacturer);
    impl.AddAgentStatePlatformValues("platform", document);
    EXPECT_EQ(document.platform->manufacturer, *configuration.manufacturer());
    EXPECT_EQ(document.platform->manufacturerId, configuration.manufacturerID().value_or(""));

    ak::AgentState::AgentState withoutPlatform;
    impl.AddAgentStatePlatformValues("platform", withoutPlatform);
    EXPECT_FALSE(withoutPlatform.platform);
}

}  // namespace
