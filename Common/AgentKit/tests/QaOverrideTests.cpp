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

// Checks that override values are handed out only while the store holds the matching certificate
// along with a readable JSON object. The tests change one of the two at a time and read through
// COverride::GetValue, which answers with an empty optional when either is unusable. This text
// supplies a number, a boolean and a string.
const char* kOverrides =
    R"({"RecertificationWindow": 60, "RebootLockNotifyUser": false, "mqttconfigfile": "/tmp/m.json"})";

class QaOverrideTest : public ::testing::Test {
protected:
    pk::CConfigurationStore& Store() { return store_.Low(); }
    bxtest::MemoryConfigurationStore store_;
};

// A SHA-1 thumbprint is 20 bytes, hence 40 hex digits. The comparison is on text, so the letter
// case has to agree as well.
TEST_F(QaOverrideTest, TheBuildThumbprintIsTheQaCertificates) {
    const auto& thumbprint = COverride::QaCertificateThumbprint();
    ASSERT_EQ(thumbprint.size(), 40u);
    EXPECT_EQ(pk::crypto::CCertificate(bxtest::QaCertificateDer()).GetThumbprint(), thumbprint);
}

TEST_F(QaOverrideTest, ValuesCountOnlyBehindTheQaCertificate) {
    bxtest::SetQaOverrides(kOverrides, Store());
    EXPECT_FALSE(COverride::GetValue("RecertificationWindow", Store()));

    const std::string foreign = "MIIBszCCAVmgAwIBAgIUQ4dC";  // any other bytes
    Store().SetValue("qacert", foreign);
    EXPECT_FALSE(COverride::GetValue("RecertificationWindow", Store()));
    Store().SetValue("qacert", "%%% not Base64 %%%");
    EXPECT_FALSE(COverride::GetValue("RecertificationWindow", Store()));

    bxtest::InstallQaCertificate(Store());
    const auto window = COverride::GetValue("RecertificationWindow", Store());
    ASSERT_TRUE(window);
    EXPECT_EQ((*window).as_int32(), 60);
    // The inner dereference shows that a stored false is a present value, distinct from an empty
    // optional.
    EXPECT_FALSE((*COverride::GetValue("RebootLockNotifyUser", Store())).as_bool());
    EXPECT_EQ((*COverride::GetValue("mqttconfigfile", Store())).as_string(), "/tmp/m.json");
    EXPECT_FALSE(COverride::GetValue("LocalUpdateTimeout", Store()));
    EXPECT_FALSE(COverride::GetValue("", Store()));

    // The certificate stays installed, so the text alone decides here: an array, plain words,
    // nothing, and a truncated object.
    for (const char* bad : {"[1,2]", "not json", "", "{\"RecertificationWindow\":"}) {
        bxtest::SetQaOverrides(bad, Store());
        EXPECT_FALSE(COverride::GetValue("RecertificationWindow", Store())) << bad;
    }

    // Good text goes back in first; otherwise the last bad one would already explain the empty
    // result.
    bxtest::SetQaOverrides(kOverrides, Store());
    Store().DeleteValue("qaoverride");
    EXPECT_FALSE(COverride::GetValue("RecertificationWindow", Store()));
    bxtest::SetQaOverrides(kOverrides, Store());
    bxtest::RemoveQaOverrides(Store());
    EXPECT_FALSE(COverride::GetValue("RecertificationWindow", Store()));
}

}  // namespace
}  // namespace ak::qa
