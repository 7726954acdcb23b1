/*
 * Checks the branding record that brandingInfoFromConfiguration builds, once from a configuration
 * filled from a component path and a home directory, and once from an untouched one.
 */
#include "Mac/Common/Platform/PlatformBinding.h"

#include <gtest/gtest.h>

#include "Mac/Common/Logging/AgentConfiguration.h"
#include "tests/support/TempDir.h"

using bxtest::TempDir;

TEST(BrandingInfo, FromATestConfiguration) {
    TempDir home;
    AgentConfiguration configuration;
    // The configuration must be filled before the branding is taken from it; the expected key,
    // version and description depend on this call.
    configuration.agentConfigurationFromComponentLocation("/home/dev/build/qvagentd", home.path());
    const auto branding = brandingInfoFromConfiguration(configuration);
    EXPECT_EQ(branding.GetPlatformManifestKey(), "AGENTMAC64");
    EXPECT_EQ(branding.GetPlatformVersion(), "99.9");
    EXPECT_EQ(branding.GetPlatformDescription(), "Brellix Test Agent");
    EXPECT_FALSE(branding.GetUseRegistrationUriFallback());
    // A const copy must still answer through the same getter.
    const pk::CBrandingInfo copy = branding;
    EXPECT_EQ(copy.GetPlatformDescription(), "Brellix Test Agent");
}

TEST(BrandingInfo, AbsentValuesGiveEmptyTextsAndNoFallback) {
    const AgentConfiguration empty;
    const auto branding = brandingInfoFromConfiguration(empty);
    EXPECT_EQ(branding.GetPlatformManifestKey(), "");
    EXPECT_EQ(branding.GetPlatformVersion(), "");
    EXPECT_EQ(branding.GetPlatformDescription(), "");
    EXPECT_FALSE(branding.GetUseRegistrationUriFallback());
}
