#include <gtest/gtest.h>

#include "Common/AgentKit/checkin/AgentCertification.h"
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

// The validity rules at exact instants: the boundaries to the tick, which a certificate issued by a console
// (whole seconds, and time passing before the state is asked) cannot hit.
TEST(CertificateStateTest, ValidityRulesAtTheirBoundaries) {
    using ak::checkin::detail::RecertificationDue;
    using ak::checkin::detail::RecertificationDueByValidity;
    using Ticks = pk::CUtcDateTime::Ticks;
    constexpr int64_t kMinute = 600'000'000;
    constexpr int64_t kDay = 1440 * kMinute;
    constexpr int64_t kDefaultWindow = ak::checkin::CAgentCertification::s_defaultRecertificationWindow;
    const pk::CUtcDateTime now(1'765'000'000LL * pk::CUtcDateTime::TicksPerSecond);
    const auto at = [&](int64_t ticks) { return now + Ticks(ticks); };
    struct Case {
        const char* name;
        int64_t notBefore, notOnOrAfter, window;
        RecertificationDue due;
    };
    const Case cases[] = {
        {"NotBefore exactly 15 minutes ahead", 15 * kMinute, 730 * kDay, kDefaultWindow,
         RecertificationDue::NotBeforeAhead},
        {"a tick more", 15 * kMinute + 1, 730 * kDay, kDefaultWindow, RecertificationDue::NotBeforeAhead},
        {"a tick less", 15 * kMinute - 1, 730 * kDay, kDefaultWindow, RecertificationDue::No},
        {"14 minutes", 14 * kMinute, 730 * kDay, kDefaultWindow, RecertificationDue::No},
        // The default window: expiring exactly at its end is not inside it.
        {"expiry at the window's end", -kDay, kDefaultWindow * kMinute, kDefaultWindow, RecertificationDue::No},
        {"a tick inside", -kDay, kDefaultWindow * kMinute - 1, kDefaultWindow, RecertificationDue::ExpiresInsideWindow},
        // A 60-minute life: the window is 55 minutes, so it is due from 5 minutes after NotBefore.
        {"5 minutes into 60", -5 * kMinute, 55 * kMinute, kDefaultWindow, RecertificationDue::No},
        {"a tick later", -5 * kMinute - 1, 55 * kMinute - 1, kDefaultWindow, RecertificationDue::ExpiresInsideWindow},
        {"window 0", -kDay, 1, 0, RecertificationDue::No},
        {"ended a tick ago", -kDay, -1, 0, RecertificationDue::ExpiresInsideWindow},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RecertificationDueByValidity(at(c.notBefore), at(c.notOnOrAfter), c.window, now), c.due) << c.name;
        // An instant in local time compares as the same instant.
        EXPECT_EQ(RecertificationDueByValidity(at(c.notBefore).ToLocalTime(), at(c.notOnOrAfter), c.window, now), c.due)
            << c.name << " (local NotBefore)";
    }
}

}  // namespace
