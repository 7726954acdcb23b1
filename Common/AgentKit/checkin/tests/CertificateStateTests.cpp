#include <gtest/gtest.h>

#include "Common/AgentKit/checkin/CertificateState.h"
#include "Common/PlatformKit/core/Exception.h"

namespace {

using ak::checkin::CertificateState;
using ak::checkin::CertificateStateExt;

TEST(CertificateStateTest, NamesEveryStateAndRefusesOthers) {
    const std::pair<int, const char*> names[] = {
        {0, "UnCertified"},    {1, "Valid"},          {2, "RequiresRecertification"},
        {3, "RequestCreated"}, {4, "RequestPending"}, {5, "LocalUpdate"}};
    for (const auto& [value, name] : names) EXPECT_EQ(CertificateStateExt::ToString(CertificateState(value)), name);
    for (int value : {6, -1}) {
        try {
            CertificateStateExt::ToString(CertificateState(value));
            ADD_FAILURE() << value;
        } catch (const pk::CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParameterName(), "value");
            EXPECT_EQ(e.GetActualValue(), std::to_string(value));
        }
    }
}

}  // namespace
