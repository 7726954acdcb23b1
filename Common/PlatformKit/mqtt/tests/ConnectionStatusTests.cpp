// The "MQTT not connected" diagnostic text, byte for byte.
#include <gtest/gtest.h>

#include "Common/PlatformKit/mqtt/ConnectionStatus.h"

namespace {

using pk::mqtt::CConnectionFailure;
using pk::mqtt::CNotConnectedStatus;
using pk::mqtt::CNotConnectedStatusExt;

// Each row is compared as a whole string, so a change in spacing, member order or escaping fails
// the test.
TEST(NotConnectedStatusTest, TheDiagnosticTextIsCompactWithMembersInByteOrder) {
    struct Case {
        std::vector<CConnectionFailure> failures;
        // Expected texts are mostly raw literals, where a backslash stands for itself: the quote,
        // backslash and line break in the server name must come out escaped. The last row needs
        // real bytes, so it is an ordinary literal: 0xFF cannot occur in UTF-8 and becomes U+FFFD,
        // encoded EF BF BD.
        std::string json;
    } cases[] = {
        {{}, R"({"connectionFailures":[]})"},
        {{{"S", 108, false}}, R"({"connectionFailures":[{"errorCode":108,"server":"S","viaProxy":false}]})"},
        {{{"mqtts://b:8883", 100, true}, {"", 999, false}},
         R"({"connectionFailures":[{"errorCode":100,"server":"mqtts://b:8883","viaProxy":true},)"
         R"({"errorCode":999,"server":"","viaProxy":false}]})"},
        {{{"a\"b\\c\n", -1, false}},
         R"({"connectionFailures":[{"errorCode":-1,"server":"a\"b\\c\n","viaProxy":false}]})"},
        // A server that is not UTF-8 still gives a diagnostic.
        {{{"\xff", 1, false}},
         "{\"connectionFailures\":[{\"errorCode\":1,\"server\":\"\xEF\xBF\xBD\",\"viaProxy\":false}]}"},
    };
    for (const auto& c : cases) {
        CNotConnectedStatus status;
        status.connectionFailures = c.failures;
        EXPECT_EQ(CNotConnectedStatusExt::ToJson(status), c.json);
    }
}

}  // namespace
