// Who may call what: the administrator gate of the control protocol.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qvagentd/ControlService/tests/AgentCtlTestSupport.h"
#include "qvagentd/CoreServices.h"

namespace {

struct AdminOnlyCall {
    const char* selector;
    std::function<void(XPCAgentCtl&, AgentCtlProtocol::DictionaryReply)> call;
    const char* refusal;
};

std::vector<AdminOnlyCall> AccessAdminOnlyCalls() {
    const char* registration = "Operation not permitted. Agent registration requires Admin privileges.";
    return {
        {"registerAgentWithCookie:baseurl:withReply:",
         [](XPCAgentCtl& c, auto r) { c.registerAgentWithCookie("cookie", "https://console.example", r); },
         registration},
        {"registerAgentForPolicy:baseurl:passphrase:withReply:",
         [](XPCAgentCtl& c, auto r) { c.registerAgentForPolicy("policy", "https://console.example", "secret", r); },
         registration},
        {"addCertificate:withReply:",
         [](XPCAgentCtl& c, auto r) {
             c.addCertificate(ns::Data{0x30, 0x00}, r);
         },
         registration},
        {"removeCertificate:withReply:", [](XPCAgentCtl& c, auto r) { c.removeCertificate("01AB", r); }, registration},
        {"uninstall:", [](XPCAgentCtl& c, auto r) { c.uninstall(r); },
         "Uninstall failed: Calling application does not have admin privileges"},
        {"resetKeyholdPassword:", [](XPCAgentCtl& c, auto r) { c.resetKeyholdPassword(r); },
         "Operation not permitted. Password reset requires Admin privileges."},
        {"downloadByManifestKey:destination:withReply:",
         [](XPCAgentCtl& c, auto r) { c.downloadByManifestKey("engine/file", ns::Value("/tmp/anywhere"), r); },
         "Operation not permitted. Downloads require Admin privileges."},
    };
}

TEST(XPCAgentCtlAccess, NonAdministratorsAreRefusedEveryAdministratorOnlyMethod) {
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::OtherUser);
    for (const auto& method : AccessAdminOnlyCalls()) {
        SCOPED_TRACE(method.selector);
        const ns::Dictionary reply =
            bxtest::callAgentCtlDictionary([&](AgentCtlProtocol::DictionaryReply r) { method.call(*ctl, r); });
        EXPECT_EQ(bxtest::agentCtlStatus(reply), 1);
        EXPECT_EQ(bxtest::agentCtlDescription(reply), std::string(method.refusal));
        EXPECT_EQ(reply.size(), 2u);
    }
}

TEST(XPCAgentCtlAccess, AdministratorsAndTheMqttServicePassTheGate) {
    for (const auto peer : {bxtest::AgentCtlPeer::Administrator, bxtest::AgentCtlPeer::MqttService}) {
        const auto ctl = bxtest::makeAgentCtl(peer);
        EXPECT_TRUE(ctl->allowAdministrator(XPCAgentCtl::AdminOnly::Download, [](ns::Dictionary) {
            ADD_FAILURE() << "an administrator was answered with a refusal";
        }));
    }
}

TEST(XPCAgentCtlAccess, APeerWithoutARecordIsNoAdministrator) {
    const auto ctl = std::make_shared<XPCAgentCtl>();
    const ns::Dictionary reply =
        bxtest::callAgentCtlDictionary([&](AgentCtlProtocol::DictionaryReply r) { ctl->resetKeyholdPassword(r); });
    EXPECT_EQ(bxtest::agentCtlStatus(reply), 1);
    EXPECT_EQ(bxtest::agentCtlDescription(reply),
              std::string("Operation not permitted. Password reset requires Admin privileges."));
}

TEST(XPCAgentCtlAccess, MadeUpPeersCarryTheirCallerTypes) {
    EXPECT_EQ(XPCSecurity::madeUpPeer(true, true)->callType(), 0);
    EXPECT_EQ(XPCSecurity::madeUpPeer(true)->callType(), 1);
    EXPECT_EQ(XPCSecurity::madeUpPeer(false)->callType(), 2);
}

TEST(XPCAgentCtlAccess, PeerBackendSettingsConvertWithEmptyTextsAsNil) {
    ak::download::zqdownload::CZQPeerServiceSettings backend;
    backend.multicastAddressIPv4 = "239.255.0.1";
    backend.cacheDirectory = "/var/cache/peer";
    backend.multicastPort = 5000;
    backend.downloadFromPeers = true;
    backend.verboseLogging = true;
    const PeerDownloadServiceSettings converted = *PeerDownloadServiceSettings::initWithXplatSettings(backend);
    EXPECT_EQ(converted.multicastAddressIPv4, std::optional<std::string>("239.255.0.1"));
    EXPECT_EQ(converted.multicastAddressIPv6, std::nullopt);
    EXPECT_EQ(converted.cacheDirectory, std::optional<std::string>("/var/cache/peer"));
    EXPECT_EQ(converted.detectVpnKeywords, std::nullopt);
    EXPECT_EQ(converted.multicastPort, 5000);
    EXPECT_FALSE(converted.shareWithPeers);
    EXPECT_TRUE(converted.downloadFromPeers);
    EXPECT_TRUE(converted.verboseLogging);
}

}  // namespace
