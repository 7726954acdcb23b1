#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(EngineSDKProtocols, EightVersionsInOrder) {
  const auto versions = enginesdk::protocolVersions();
  ASSERT_EQ(versions.size(), 8u);
  std::set<std::string_view> suffixes;
  for (size_t i = 0; i < versions.size(); ++i) {
    const std::string minor = std::to_string(i);
    EXPECT_EQ(versions[i].protocolName, "EngineSDKProtocolv1_" + minor);
    EXPECT_EQ(versions[i].className, "EngineSDKV1_" + minor);
    EXPECT_EQ(versions[i].version, "v1." + minor + ".0");
    EXPECT_EQ(versions[i].serviceNameSuffix.size(), 37u);
    EXPECT_EQ(versions[i].serviceNameSuffix.front(), '.');
    suffixes.insert(versions[i].serviceNameSuffix);
  }
  EXPECT_EQ(suffixes.size(), versions.size());
  EXPECT_EQ(&enginesdk::newestProtocolVersion(), &versions.back());
}

TEST(EngineSDKProtocols, NewestDescription) {
  EXPECT_EQ(ns::Value(enginesdk::EngineSDKProtocolv1_7()),
            ns::Value(ns::Dictionary{{"Version", "v1.7.0"},
                                     {"Protocol Name", "EngineSDKProtocolv1_7"},
                                     {"Service Name Suffix", ".FF8E0C22-A55A-4CC8-85C6-0BF2D5D7EF81"},
                                     {"IsEngineSDKProtocol", true}}));
}
