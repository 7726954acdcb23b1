// The control protocol's handlers for settings, logs, password reset and test hooks. What they do with the
// secure store service runs in a test bundle (qvagentd_ctlhandlers_tests); here: the gates and what needs
// no service.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qvagentd/ControlService/tests/AgentCtlTestSupport.h"

namespace {

// Calls the control handlers directly with a made-up peer and compares the refusals and failures
// they reply. Handlers that answer a text and an error run through one table, where each row binds
// its own arguments and leaves only the reply block open; those that answer a dictionary are
// compared whole with controlReply.
struct CtlSettingsTextCall {
    const char* selector;
    const char* refusal;
    std::function<void(XPCAgentCtl&, AgentCtlProtocol::TextReply)> call;
};

}  // namespace

TEST(XPCAgentCtlSettings, TestHooksAndLogExportAreForAdministratorsOnly) {
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::OtherUser);
    const char* qa = "Operation not permitted. QA override requires Admin privileges.";
    const std::vector<CtlSettingsTextCall> calls{
        {"testTool:", "Operation not permitted. Test tool requires Admin privileges.",
         [](XPCAgentCtl& c, AgentCtlProtocol::TextReply r) {
             c.testTool(ns::Dictionary{{"Test", "Installation History"}, {"Manifest Key", "ENGINE"}}, r);
         }},
        {"injectQAOverride:", qa,
         [](XPCAgentCtl& c, AgentCtlProtocol::TextReply r) { c.injectQAOverride("{}", "cert", r); }},
        {"removeQAOverride:", qa, [](XPCAgentCtl& c, AgentCtlProtocol::TextReply r) { c.removeQAOverride(r); }},
    };
    // The peer is not an administrator, so each row must end with no text and an error that
    // carries its own refusal.
    for (const auto& call : calls) {
        SCOPED_TRACE(call.selector);
        const auto [text, error] = bxtest::callAgentCtl<std::optional<std::string>, ns::ErrorPtr>(
            [&](AgentCtlProtocol::TextReply r) { call.call(*ctl, r); });
        EXPECT_FALSE(text);
        // The error is dereferenced below, so a missing one has to end the test here.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "com.brellix.security");
        EXPECT_EQ(error->code(), -34020);
        EXPECT_EQ(error->localizedDescription(), call.refusal);
    }
    // Log export replies with a dictionary, so its refusal is a status 1 with a description and
    // not an error object.
    EXPECT_EQ(bxtest::callAgentCtlDictionary([&](AgentCtlProtocol::DictionaryReply r) {
                  ctl->logShow("-", "-", "-", "1h", "-", "-", "-", "-", "-", r);
              }),
              XPCAgentCtl::controlReply(1, "Operation not permitted. Log export requires Admin privileges."));
}

// In this process no secure store service answers: an administrator's reset has failed.
TEST(XPCAgentCtlSettings, PasswordResetWithoutAnAnswerFails) {
    // An administrator passes the gate, so the text checked below comes from the failed reset and
    // not from a refusal of the peer.
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::Administrator);
    EXPECT_EQ(
        bxtest::callAgentCtlDictionary([&](AgentCtlProtocol::DictionaryReply r) { ctl->resetKeyholdPassword(r); }),
        XPCAgentCtl::controlReply(1, "Reset Keyhold password failed"));
}

TEST(XPCAgentCtlSettings, UnknownLogLevelIsRefused) {
    // The refusal names the level even though this peer is not an administrator.
    const auto ctl = bxtest::makeAgentCtl(bxtest::AgentCtlPeer::OtherUser);
    EXPECT_EQ(bxtest::callAgentCtlDictionary(
                  [&](AgentCtlProtocol::DictionaryReply r) { ctl->setLogLevel("loud", std::nullopt, r); }),
              XPCAgentCtl::controlReply(1, "Invalid log level entered"));
}
