/*
 * Pins the table of protocol versions and the dictionaries that describe two of them. The first
 * test derives the expected names from a row's index, so it covers the table as a whole. The
 * others compare against literals written out in full, so a changed suffix or key fails here.
 */
#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocolv1_2.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(EngineSDKProtocols, EightVersionsInOrder) {
    const auto versions = enginesdk::protocolVersions();
    ASSERT_EQ(versions.size(), 8u);
    std::set<std::string_view> suffixes;
    for (size_t i = 0; i < versions.size(); ++i) {
        // The index is the minor version: row 2 must read EngineSDKProtocolv1_2, EngineSDKV1_2 and
        // v1.2.0.
        const std::string minor = std::to_string(i);
        EXPECT_EQ(versions[i].protocolName, "EngineSDKProtocolv1_" + minor);
        EXPECT_EQ(versions[i].className, "EngineSDKV1_" + minor);
        EXPECT_EQ(versions[i].version, "v1." + minor + ".0");
        // A dot and a 36-character UUID text make 37.
        EXPECT_EQ(versions[i].serviceNameSuffix.size(), 37u);
        EXPECT_EQ(versions[i].serviceNameSuffix.front(), '.');
        suffixes.insert(versions[i].serviceNameSuffix);
    }
    // The set drops duplicates, so equal sizes mean no two versions share a suffix.
    EXPECT_EQ(suffixes.size(), versions.size());
    // Compares addresses: the newest version must be the table's own last row, not an equal copy.
    EXPECT_EQ(&enginesdk::newestProtocolVersion(), &versions.back());
}

TEST(EngineSDKProtocols, NewestDescription) {
    EXPECT_EQ(ns::Value(enginesdk::EngineSDKProtocolv1_7()),
              ns::Value(ns::Dictionary{{"Version", "v1.7.0"},
                                       {"Protocol Name", "EngineSDKProtocolv1_7"},
                                       {"Service Name Suffix", ".FF8E0C22-A55A-4CC8-85C6-0BF2D5D7EF81"},
                                       {"IsEngineSDKProtocol", true}}));
}

TEST(EngineSDKProtocols, Version1_2DescribesTheTelemetryService) {
    EXPECT_EQ(ns::Value(enginesdk::EngineSDKProtocolv1_2Description()),
              ns::Value(ns::Dictionary{{"Version", "v1.2.0"},
                                       {"Protocol Name", "EngineSDKProtocolv1_2"},
                                       {"Service Name Suffix", ".36064000-0339-489C-B712-648DCB261516"},
                                       {"IsEngineSDKProtocol", true}}));
    // The suffix brings its own dot, so it joins the service name without another separator.
    EXPECT_EQ(enginesdk::machServiceName(enginesdk::protocolVersion1_2(), "com.acme"),
              "com.acme.qvagentd.36064000-0339-489C-B712-648DCB261516");
    EXPECT_EQ(enginesdk::defaultKeyMarker(), "Use Default: 5d1f3b7a-92c4-4e08-b6a1-0c7e93d2f418");
    auto interface = EngineSDKProtocolv1_2Interface();
    EXPECT_EQ(interface->protocolName(), "EngineSDKProtocolv1_2");
    EXPECT_TRUE(interface->hasSelector("SubmitAppInsightsEvent:eventName:eventData:reply:"));
}
