// The QA override gate: the build's QA certificate in the store, or nothing.
#include <gtest/gtest.h>

#include "Common/AgentKit/QaOverride.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/crypto/Certificate.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/QaCertificate.h"

namespace ak::qa {
namespace {

const char* kOverrides =
    R"({"RecertificationWindow": 60, "RebootLockNotifyUser": false, "mqttconfigfile": "/tmp/m.json"})";

class QaOverrideTest : public ::testing::Test {
protected:
    pk::CConfigurationStore& Store() { return pk::CConfigurationStore::GetLowIntegrityStore(); }
    bxtest::InstalledConfigurationStore store_;
};

TEST_F(QaOverrideTest, TheBuildThumbprintIsTheQaCertificates) {
    const auto& thumbprint = COverride::QaCertificateThumbprint();
    ASSERT_EQ(thumbprint.size(), 40u);
    EXPECT_EQ(pk::crypto::CCertificate(bxtest::QaCertificateDer()).GetThumbprint(), thumbprint);
}

TEST_F(QaOverrideTest, ValuesCountOnlyBehindTheQaCertificate) {
    bxtest::SetQaOverrides(kOverrides);
    EXPECT_FALSE(COverride::GetValue("RecertificationWindow"));

    const std::string foreign = "MIIBszCCAVmgAwIBAgIUQ4dC";  // any other bytes
    Store().SetValue("qacert", foreign);
    EXPECT_FALSE(COverride::GetValue("RecertificationWindow"));
    Store().SetValue("qacert", "%%% not Base64 %%%");
    EXPECT_FALSE(COverride::GetValue("RecertificationWindow"));

    bxtest::InstallQaCertificate();
    const auto window = COverride::GetValue("RecertificationWindow");
    ASSERT_TRUE(window);
    EXPECT_EQ((*window).as_int32(), 60);
    EXPECT_FALSE((*COverride::GetValue("RebootLockNotifyUser")).as_bool());
    EXPECT_EQ((*COverride::GetValue("mqttconfigfile")).as_string(), "/tmp/m.json");
    EXPECT_FALSE(COverride::GetValue("LocalUpdateTimeout"));
    EXPECT_FALSE(COverride::GetValue(""));

    for (const char* bad : {"[1,2]", "not json", "", "{\"RecertificationWindow\":"}) {
        bxtest::SetQaOverrides(bad);
        EXPECT_FALSE(COverride::GetValue("RecertificationWindow")) << bad;
    }

    bxtest::SetQaOverrides(kOverrides);
    Store().DeleteValue("qaoverride");
    EXPECT_FALSE(COverride::GetValue("RecertificationWindow"));
    bxtest::SetQaOverrides(kOverrides);
    bxtest::RemoveQaOverrides();
    EXPECT_FALSE(COverride::GetValue("RecertificationWindow"));
}

}  // namespace
}  // namespace ak::qa
