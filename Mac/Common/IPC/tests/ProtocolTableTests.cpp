// The protocol tables: what the interfaces are built from, and what a table refuses at build time. The
// round trips of the ported protocols run in IPCTests (KeyholdProtocol against the secure store double) and
// in the web client's end-to-end tests (FetchlingProtocol against the service).
#include <gtest/gtest.h>

#include "Mac/Common/IPC/AgentCtlProtocol.h"
#include "Mac/Common/IPC/FetchlingProtocol.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "Mac/Common/IPC/XPCProtocolTable.h"

namespace {

class ProbeProtocol {
public:
    virtual ~ProbeProtocol() = default;
    virtual void listed(int value, std::function<void(int)> reply) = 0;
    virtual void notify(const std::string& text) = 0;
    virtual void forgotten(std::function<void(bool)> reply) = 0;
};

inline constexpr auto kProbeMethods = std::tuple{
    xpcprotocol::Method<&ProbeProtocol::listed>{"listed:withReply:", {xpcprotocol::Classes{{"NSNumber"}, 0, true}}},
    xpcprotocol::Method<&ProbeProtocol::notify>{"notify:"},
};
inline constexpr auto kRepeatedSelector = std::tuple{
    xpcprotocol::Method<&ProbeProtocol::listed>{"listed:withReply:"},
    xpcprotocol::Method<&ProbeProtocol::notify>{"listed:withReply:"},
};

// A proxy may only send what its table lists, so a method left out of the table does not compile.
static_assert(xpcprotocol::listed<&ProbeProtocol::listed, kProbeMethods>);
static_assert(!xpcprotocol::listed<&ProbeProtocol::forgotten, kProbeMethods>);
static_assert(xpcprotocol::selectorsAreDistinct(kProbeMethods));
static_assert(!xpcprotocol::selectorsAreDistinct(kRepeatedSelector));

template <class Table>
std::vector<std::string> selectorsOf(const Table& table) {
    std::vector<std::string> selectors;
    std::apply([&](const auto&... method) { (selectors.emplace_back(method.selector), ...); }, table);
    return selectors;
}

}  // namespace

TEST(ProtocolTable, InterfacesHaveEveryMethodOfTheirTableAndNoOther) {
    struct Case {
        std::shared_ptr<ns::NSXPCInterface> interface;
        std::vector<std::string> selectors;
    };
    const Case cases[] = {{KeyholdProtocolInterface(), selectorsOf(kKeyholdProtocolMethods)},
                          {FetchlingProtocolInterface(), selectorsOf(kFetchlingProtocolMethods)},
                          {AgentCtlProtocolInterface(), selectorsOf(kAgentCtlProtocolMethods)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interface->protocolName());
        for (const std::string& selector : c.selectors) EXPECT_TRUE(c.interface->hasSelector(selector)) << selector;
        EXPECT_FALSE(c.interface->hasSelector("unknown:withReply:"));
    }
    EXPECT_EQ(selectorsOf(kKeyholdProtocolMethods).size(), 23u);
    EXPECT_EQ(kFetchlingSendRequestSelector, "sendRequest:credential:options:withReply:");
    EXPECT_EQ(kFetchlingDownloadFileSelector, "downloadFile:credential:options:withReply:");
}

TEST(ProtocolTable, ClassesOfTheTableReplaceThoseOfTheTypes) {
    const auto keyhold = KeyholdProtocolInterface();
    for (const char* selector : {"trustForCertificateMatchingName:serialNumber:withReply:",
                                 "trustForCertificateMatchingFingerprint:withReply:"})
        EXPECT_EQ(keyhold->classesForSelector(selector, 0, true), ns::ClassSet{"TrustSetting"}) << selector;
    const auto fetchling = FetchlingProtocolInterface();
    const ns::ClassSet options{"NSDictionary", "NSNumber", "NSString"};
    EXPECT_EQ(fetchling->classesForSelector(kFetchlingSendRequestSelector, 2, false), options);
    EXPECT_EQ(fetchling->classesForSelector(kFetchlingDownloadFileSelector, 2, false), options);
    EXPECT_EQ(fetchling->classesForSelector(kFetchlingDownloadFileSelector, 0, true), ns::ClassSet{"NSURL"});
}

TEST(ProtocolTable, OneWayMethodsAndRepliesFollowTheMembers) {
    class ProbeProxy final : public xpcprotocol::Proxy<ProbeProtocol, kProbeMethods> {
    public:
        using Proxy::Proxy;
        void listed(int value, std::function<void(int)> reply) override {
            call<&ProbeProtocol::listed>(std::move(reply), value);
        }
        void notify(const std::string& text) override { callOneWay<&ProbeProtocol::notify>(text); }
        void forgotten(std::function<void(bool)>) override {}
    };
    const auto probe = xpcprotocol::makeInterface<ProbeProtocol, ProbeProxy, kProbeMethods>("ProbeProtocol");
    ASSERT_NE(probe->method("listed:withReply:"), nullptr);
    EXPECT_TRUE(probe->method("listed:withReply:")->hasReply);
    ASSERT_NE(probe->method("notify:"), nullptr);
    EXPECT_FALSE(probe->method("notify:")->hasReply);
    EXPECT_FALSE(probe->hasSelector("forgotten:"));
    EXPECT_EQ(probe->classesForSelector("listed:withReply:", 0, true), ns::ClassSet{"NSNumber"});
}
