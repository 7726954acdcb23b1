// The control protocol's declaration: its order of methods and the peer download settings it carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Mac/Common/IPC/AgentCtlProtocol.h"

namespace {

// Fills all eight fields, so the tests below can look for each key in the coded form and each
// value in the description.
PeerDownloadServiceSettings AgentCtlFullSettings() {
    PeerDownloadServiceSettings s;
    s.multicastAddressIPv4 = "239.255.0.1";
    s.multicastAddressIPv6 = "ff05::1";
    s.cacheDirectory = "/Library/Caches/peer";
    s.detectVpnKeywords = "vpn,tun";
    s.multicastPort = 5000;
    s.shareWithPeers = true;
    s.downloadFromPeers = false;
    s.verboseLogging = true;
    return s;
}

TEST(AgentCtlProtocol, MethodsAreDeclaredInTheirOrder) {
    std::vector<std::string> selectors;
    // The fold over the comma operator runs left to right, so the vector has the selectors in the
    // order of the table's rows.
    std::apply([&](const auto&... method) { (selectors.emplace_back(method.selector), ...); },
               kAgentCtlProtocolMethods);
    ASSERT_EQ(selectors.size(), 38u);
    EXPECT_EQ(selectors.front(), "availableTasks:reply:");
    // Indexes count from zero. Rows 14 and 15 are the two dispatch selectors, which differ only in
    // their argument labels, so swapping them would go unnoticed without both checks.
    EXPECT_EQ(selectors[14], "dispatch:operationId:taskData:localOnly:withReply:");
    EXPECT_EQ(selectors[15], "dispatch:localOnly:withReply:");
    EXPECT_EQ(selectors[26], "UpdateResetFailed:withReply:");
    EXPECT_EQ(selectors.back(), "getPeerDownloadServiceSettings:");
}

TEST(AgentCtlProtocol, PeerSettingsTravelAsTheirCodedClass) {
    // The default-constructed settings take part as well: fields that were never set must come
    // back equal too.
    for (const PeerDownloadServiceSettings& settings : {AgentCtlFullSettings(), PeerDownloadServiceSettings{}}) {
        const ns::Value coded = settings.encode();
        ASSERT_TRUE(coded.object());
        EXPECT_EQ(coded.object()->className, "PeerDownloadServiceSettings");
        EXPECT_EQ(PeerDownloadServiceSettings::decode(coded), settings);
    }
    const ns::Value coded = AgentCtlFullSettings().encode();
    for (const char* key : {"multicastAddressIPv4", "multicastAddressIPv6", "cacheDirectory", "detectVpnKeywords",
                            "multicastPort", "shareWithPeers", "downloadFromPeers", "verboseLogging"})
        EXPECT_TRUE(coded.find(key)) << key;
}

TEST(AgentCtlProtocol, PeerSettingsDecodeAsTheServiceReadsThem) {
    struct Case {
        const char* name;
        ns::Dictionary fields;
        // Serves as both the expected port and the verdict on the whole object.
        std::optional<uint16_t> port;  // empty: refused
    };
    // Ports are cut to 16 bits, not refused: 70000 - 65536 = 4464, and -1 is all ones, which
    // leaves 65535. A value of the wrong type refuses the whole object, even when the other fields
    // are absent.
    const Case cases[] = {
        {"missing keys keep defaults", {}, 0},
        {"a port beyond 16 bits keeps its low bits", {{"multicastPort", ns::Value(uint64_t{70000})}}, 4464},
        {"a negative port through its unsigned view", {{"multicastPort", ns::Value(int64_t{-1})}}, 65535},
        {"a text where a number belongs", {{"multicastPort", ns::Value("5000")}}, std::nullopt},
        {"a number where a text belongs", {{"cacheDirectory", ns::Value(int64_t{1})}}, std::nullopt},
        {"a text where a flag belongs", {{"shareWithPeers", ns::Value("yes")}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded =
            PeerDownloadServiceSettings::decode(ns::Value(ns::CodedObject{"PeerDownloadServiceSettings", c.fields}));
        // Has to be an assertion that stops the test: once both sides agree, a decoded value means
        // that c.port is set and may be dereferenced below.
        ASSERT_EQ(decoded.has_value(), c.port.has_value());
        if (decoded) {
            EXPECT_EQ(decoded->multicastPort, *c.port);
            EXPECT_FALSE(decoded->cacheDirectory);
            EXPECT_FALSE(decoded->shareWithPeers);
        }
    }
    // Empty fields are fine for the right class, as the first case shows, so these two are refused
    // for their class name and for not being a coded object.
    EXPECT_FALSE(PeerDownloadServiceSettings::decode(ns::Value(ns::CodedObject{"DownloadSettings", {}})));
    EXPECT_FALSE(PeerDownloadServiceSettings::decode(ns::Value(ns::Dictionary{})));
}

TEST(AgentCtlProtocol, PeerSettingsCompareByValueAndDescribeThemselves) {
    // verboseLogging counts for equality but is left out of the description, so unequal settings
    // can share one description.
    PeerDownloadServiceSettings quiet = AgentCtlFullSettings();
    quiet.verboseLogging = false;
    EXPECT_NE(quiet, AgentCtlFullSettings());
    EXPECT_EQ(quiet.description(), AgentCtlFullSettings().description());
    PeerDownloadServiceSettings empty = AgentCtlFullSettings();
    empty.multicastAddressIPv6 = "";
    EXPECT_NE(empty, AgentCtlFullSettings());
    // The description has its own order and labels: the port follows the addresses, and
    // cacheDirectory appears as "cache".
    EXPECT_EQ(AgentCtlFullSettings().description(),
              "PeerDownloadServiceSettings{ multicastAddressIPv4: 239.255.0.1, multicastAddressIPv6: ff05::1, "
              "multicastPort: 5000, cache: /Library/Caches/peer, shareWithPeers: true, downloadFromPeers: false, "
              "detectVpnKeywords: vpn,tun }");
}

}  // namespace
