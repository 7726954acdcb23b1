// The identity URI and the bytes the agent signs; signing through the secure store is covered against
// the console (Common/AgentKit/web/tests).
#include <gtest/gtest.h>

#include "Common/AgentKit/credentials/AgentCredential.h"

namespace ak {
namespace {

// All seven fractional digits are set, so a loss of precision in the URI would show.
const pk::CUtcDateTime kTime = pk::CUtcDateTime::FromRoundTripString("2026-03-04T05:06:07.1234567Z");

// Parsed from the dashed form, while the URI is expected to carry the digits without dashes.
// EXPECT is used because gtest's ASSERT macros need a function returning void.
pk::CGuid Console() {
    pk::CGuid id;
    EXPECT_TRUE(id.TryParse("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9"));
    return id;
}

TEST(AgentCredential, IdentityUri) {
    // The rows cover the fallback to the host name when the FQDN is empty, the FQDN winning over a
    // given host name, and an empty agent id, which leaves the path ending in a slash.
    struct Case {
        std::string fqdn, hostName, agentId, uri;
    } cases[] = {
        {"mac-01.corp.example", "mac-01", "5d1f4c5e-0000-4000-8000-000000000001",
         "qv.site://mac-01.corp.example/agent/5d1f4c5e-0000-4000-8000-000000000001"},
        {"", "Büro_Mac 2", "a", "qv.site://BroMac2/agent/a"},  // only ASCII letters, digits, "-", "." stay
        {"a_b.c-d e", "ignored", "a", "qv.site://ab.c-de/agent/a"},
        {"h", "", "", "qv.site://h/agent/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CAgentCredential::MakeIdentityUri(c.fqdn, c.hostName, c.agentId, Console(), kTime),
                  c.uri + "?createTime=2026-03-04T05:06:07.1234567Z&owningConsole=0A1B2C3D4E5F40618293A4B5C6D7E8F9")
            << c.fqdn << " / " << c.hostName;
}

TEST(AgentCredential, CreateTimeMakesEachUriDistinct) {
    // A single tick is the smallest step, so the time must reach the URI unrounded.
    const auto later = kTime + pk::CUtcDateTime::Ticks(1);
    EXPECT_NE(CAgentCredential::MakeIdentityUri("h", "", "a", Console(), kTime),
              CAgentCredential::MakeIdentityUri("h", "", "a", Console(), later));
}

TEST(AgentCredential, SignedBytesAreUtf16LittleEndian) {
    // U+1F600 needs the surrogates D83D and DE00, giving 3D D8 00 DE; the three characters become
    // four units, eight bytes.
    const auto bytes = CAgentCredential::SignedBytes("q\xc3\xa9\xf0\x9f\x98\x80");  // q, U+00E9, U+1F600
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
              (std::vector<uint8_t>{'q', 0, 0xe9, 0, 0x3d, 0xd8, 0x00, 0xde}));
    EXPECT_TRUE(CAgentCredential::SignedBytes("").empty());
}

}  // namespace
}  // namespace ak
