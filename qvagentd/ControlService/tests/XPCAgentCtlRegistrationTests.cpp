// The control protocol's handlers for registration, policies and certificates, called with made-up peers.
// The replies' rules are the registration front's own tests; these show what reaches it from a peer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "qvagentd/ControlService/tests/AgentCtlTestSupport.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/MemoryConfigurationStore.h"

namespace {

// Nothing listens here: every request to it fails at once.
const std::string kRegistrationUnreachable = "https://127.0.0.1:1";

using RegistrationCall = std::function<void(XPCAgentCtl&, AgentCtlProtocol::DictionaryReply)>;

const std::vector<std::pair<const char*, RegistrationCall>>& RegistrationAdminCalls() {
    static const std::vector<std::pair<const char*, RegistrationCall>> calls{
        {"registerAgentWithCookie:baseurl:withReply:",
         [](XPCAgentCtl& c, auto r) { c.registerAgentWithCookie("cookie", kRegistrationUnreachable, r); }},
        {"registerAgentForPolicy:baseurl:passphrase:withReply:",
         [](XPCAgentCtl& c, auto r) { c.registerAgentForPolicy("P", kRegistrationUnreachable, "pass", r); }},
        {"addCertificate:withReply:",
         [](XPCAgentCtl& c, auto r) {
             c.addCertificate(ns::Data{0x30, 0x03}, r);
         }},
        {"removeCertificate:withReply:", [](XPCAgentCtl& c, auto r) { c.removeCertificate("1F", r); }},
        {"getPolicyList:passphrase:withReply:",
         [](XPCAgentCtl& c, auto r) { c.getPolicyList(kRegistrationUnreachable, "secret", r); }},
    };
    return calls;
}

TEST(XPCAgentCtlRegistration, NonAdministratorsAreRefusedWithTheRegistrationText) {
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::OtherUser);
    for (const auto& [selector, call] : RegistrationAdminCalls()) {
        SCOPED_TRACE(selector);
        const ns::Dictionary reply =
            bxtest::callAgentCtlDictionary([&, &call = call](AgentCtlProtocol::DictionaryReply r) { call(*ctl, r); });
        EXPECT_EQ(bxtest::agentCtlStatus(reply), 1);
        EXPECT_EQ(bxtest::agentCtlDescription(reply),
                  "Operation not permitted. Agent registration requires Admin privileges.");
    }
}

// The policy list is an administrator's (other peers are refused above, before any request); an
// unreachable server is a status 1 with the failure's text.
TEST(XPCAgentCtlRegistration, PolicyListOfAnUnreachableServerAnswersItsFailure) {
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::Administrator);
    const ns::Dictionary reply = bxtest::callAgentCtlDictionary(
        [&](AgentCtlProtocol::DictionaryReply r) { ctl->getPolicyList(kRegistrationUnreachable, "secret", r); });
    EXPECT_EQ(bxtest::agentCtlStatus(reply), 1);
    EXPECT_FALSE(bxtest::agentCtlDescription(reply).value_or("").empty());
    EXPECT_NE(bxtest::agentCtlDescription(reply), XPCAgentCtl::kNotAvailable);
    EXPECT_EQ(reply.count("Policy List"), 0u);
}

// An agent without an id is not registered: an administrator's request is a first registration, whose
// failure (no console here) is status 1 with the registration error's text.
TEST(XPCAgentCtlRegistration, AdministratorRegistersAnUnregisteredAgent) {
    bxtest::MemoryConfigurationStore store;
    ak::CAgentEnvironment::ResetDefault(ak::CAgentEnvironment::Read(store.Low()));
    qvagentd::CoreServices services = bxtest::withDownloadDoubles();
    services.stores = store.Stores();
    qvagentd::qvagentd daemon(services);
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::Administrator, &daemon);
    for (size_t i = 0; i < 2; ++i) {
        const auto& [selector, call] = RegistrationAdminCalls()[i];
        SCOPED_TRACE(selector);
        const ns::Dictionary reply =
            bxtest::callAgentCtlDictionary([&, &call = call](AgentCtlProtocol::DictionaryReply r) { call(*ctl, r); });
        EXPECT_EQ(bxtest::agentCtlStatus(reply), 1);
        const std::string text = bxtest::agentCtlDescription(reply).value_or("");
        EXPECT_NE(text, "Agent could not be registered.");
        EXPECT_NE(text, XPCAgentCtl::kNotAvailable);
        EXPECT_EQ(text.find("re-registration"), std::string::npos) << text;
    }
    ak::CAgentEnvironment::ResetDefault(ak::CAgentEnvironment::Read(store.Low()));
}

TEST(XPCAgentCtlRegistration, ReplyClassMethodsTellTheOutcome) {
    EXPECT_EQ(bxtest::agentCtlDescription(XPCAgentCtl::handleRegisterAgentReply(false, nullptr)),
              "Agent is provisionally registered");
    EXPECT_EQ(bxtest::agentCtlDescription(XPCAgentCtl::handleReRegisterAgentReply(true, nullptr)),
              "Agent is ready for re-registration");
}

}  // namespace
