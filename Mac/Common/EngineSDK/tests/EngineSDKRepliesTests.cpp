/*
 * Checks the replies sent back to engines, from building them to delivering them once. The
 * dictionary builders are compared whole, so a stray key fails as well as a wrong value, and the
 * value replies are checked for values or nils followed by the error. The last two tests cover the
 * once-only wrappers, whose copies share one answered state: the first call through any copy wins,
 * and a wrapper given a fallback sends it when the last copy goes unanswered.
 */
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using enginesdk::BridgedCode;

TEST(EngineSDKReplies, FailureHoldsExactlyTheTwoStatusKeys) {
    const ns::Dictionary reply = enginesdk::failureReply(87, "Invalid engine id");
    EXPECT_EQ(ns::Value(reply), ns::Value(ns::Dictionary{{"Error", 87}, {"Error Description", "Invalid engine id"}}));
}

TEST(EngineSDKReplies, SuccessCarriesZeroTheLabelAndTheValues) {
    const ns::Dictionary reply =
        enginesdk::successReply("Does part exist?", {{RDK_BoolValue, false}, {RDK_StringValue, "x"}});
    EXPECT_EQ(
        ns::Value(reply),
        ns::Value(ns::Dictionary{
            {"Error", 0}, {"Error Description", "Does part exist?"}, {"bool_value", false}, {"String Value", "x"}}));
    // Pins the kind as well as the value: false has to stay a boolean rather than turn into the
    // number 0.
    ASSERT_TRUE(reply.at("bool_value").isBool());
    EXPECT_EQ(ns::Value(enginesdk::bareSuccessReply()), ns::Value(ns::Dictionary{{"Error", 0}}));
    // A value under a status key would hide the status from the engine.
    EXPECT_THROW(enginesdk::successReply("x", {{RDK_Error, 5}}), std::logic_error);
    EXPECT_THROW(enginesdk::successReply("x", {{RDK_Description, "y"}}), std::logic_error);

    // The one-value form answers the same and keeps the same guard.
    const ns::Dictionary jobs{{"A", ns::Value(ns::Dictionary{{"Cancelable", true}})}};
    EXPECT_EQ(ns::Value(enginesdk::successReply("Running jobs", "Dictionary Value", ns::Value(jobs))),
              ns::Value(enginesdk::successReply("Running jobs", {{"Dictionary Value", ns::Value(jobs)}})));
    EXPECT_THROW(enginesdk::successReply("x", RDK_Error, ns::Value(5)), std::logic_error);
    EXPECT_THROW(enginesdk::successReply("x", RDK_Description, ns::Value("y")), std::logic_error);
}

TEST(EngineSDKReplies, BridgedErrorsFollowTheCallsCodeRule) {
    struct Case {
        BridgedCode rule;
        int64_t code;
        int64_t error;
        std::string description;
    };
    // One ignores the code. OneForGeneric turns 0x80004005 into 1 but lets 0x80070057 through as
    // 2147942487, which is positive because the code is held in 64 bits. CodeOrOne and
    // DownloadCodeOrTwo replace a zero code with 1 and 2, since "Error" 0 would read as success;
    // the download rule also puts a prefix before the description.
    const std::vector<Case> cases{
        {BridgedCode::One, 0x80070057, 1, "bad"},
        {BridgedCode::One, 0, 1, "bad"},
        {BridgedCode::OneForGeneric, 0x80004005, 1, "bad"},
        {BridgedCode::OneForGeneric, 0x80070057, 2147942487, "bad"},
        {BridgedCode::OneForGeneric, 0x80004001, 2147500033, "bad"},
        {BridgedCode::CodeOrOne, 0, 1, "bad"},
        {BridgedCode::CodeOrOne, 0x80004005, 0x80004005, "bad"},
        {BridgedCode::DownloadCodeOrTwo, 0, 2, "Download failed with error: bad"},
        {BridgedCode::DownloadCodeOrTwo, 0x80072EE7, 0x80072EE7, "Download failed with error: bad"},
    };
    for (const Case& c : cases) {
        const ns::ErrorPtr error = ns::Error::make(enginesdk::kAgentErrorDomain, c.code, "bad");
        const ns::Dictionary reply = enginesdk::bridgedFailureReply(*error, c.rule);
        EXPECT_EQ(ns::Value(reply), ns::Value(ns::Dictionary{{"Error", c.error}, {"Error Description", c.description}}))
            << static_cast<int>(c.rule) << " " << c.code;
    }
}

TEST(EngineSDKReplies, ValueRepliesPassValuesOrNilsWithTheErrorLast) {
    std::vector<std::pair<ns::Value, ns::ErrorPtr>> got;
    const std::function<void(ns::Value, ns::ErrorPtr)> reply = [&](ns::Value v, ns::ErrorPtr e) {
        got.emplace_back(std::move(v), std::move(e));
    };
    enginesdk::replyValues(reply, ns::Value("done"));
    enginesdk::replyFailure(reply, enginesdk::replyError("com.brellix.agent", -34, "No job found for Instance Id"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, ns::Value("done"));
    EXPECT_EQ(got[0].second, nullptr);
    // A failure fills the value's place with an empty Value, so one block signature serves both
    // outcomes.
    EXPECT_TRUE(got[1].first.isEmpty());
    ASSERT_NE(got[1].second, nullptr);
    EXPECT_EQ(got[1].second->domain(), "com.brellix.agent");
    EXPECT_EQ(got[1].second->code(), -34);
    EXPECT_EQ(got[1].second->localizedDescription(), "No job found for Instance Id");

    // Several values: each is nil on failure, the error still last.
    std::optional<std::tuple<std::optional<ns::UUID>, ns::Value, ns::ErrorPtr>> lock;
    const std::function<void(std::optional<ns::UUID>, ns::Value, ns::ErrorPtr)> lockReply =
        [&](std::optional<ns::UUID> id, ns::Value date, ns::ErrorPtr e) { lock.emplace(id, date, e); };
    enginesdk::replyFailure(lockReply, enginesdk::replyError("RebootLocks", 1, "refused"));
    // The outer optional tells whether the block ran at all; the nil UUID is the optional inside
    // the tuple.
    ASSERT_TRUE(lock);
    EXPECT_FALSE(std::get<0>(*lock));
    EXPECT_TRUE(std::get<1>(*lock).isEmpty());
    EXPECT_EQ(std::get<2>(*lock)->code(), 1);
}

TEST(EngineSDKReplies, OnceReplyRunsItsBlockOnceWhateverTheCallers) {
    std::atomic<int> runs{0};
    std::atomic<int> firsts{0};
    enginesdk::OnceReply<ns::Dictionary> once([&](ns::Dictionary) { ++runs; });
    const auto block = once.block();
    std::vector<std::thread> threads;
    // Eight threads make 100 rounds of two calls, so 1600 calls compete for one run. Half go
    // through a copy of the wrapper and half through the block taken from it, to show that both
    // routes share the same state.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, copy = once] {
            for (int j = 0; j < 100; ++j) {
                // The call returns true when it was the one that ran the block.
                if (copy(enginesdk::failureReply(1, "x"))) ++firsts;
                block(enginesdk::failureReply(2, "y"));
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    // Zero is a valid result too: the winning call may have come through block, whose outcome is
    // not counted.
    EXPECT_LE(firsts.load(), 1);
    // This object was never called directly, so a true here comes from state shared with its
    // copies.
    EXPECT_TRUE(once.called());
}

TEST(EngineSDKReplies, AForgottenReplySendsItsFallbackWhenTheLastCopyGoes) {
    std::vector<ns::Dictionary> got;
    {
        auto block = enginesdk::onceOnlyDictionaryReply([&](ns::Dictionary d) { got.push_back(std::move(d)); },
                                                        enginesdk::failureReply(1, "Token not found"));
        auto copy = block;
        // Dropping one holder must not send the fallback while another can still answer.
        block = nullptr;
        EXPECT_TRUE(got.empty()) << "a copy still holds the reply";
    }
    // The inner scope has ended, so the last copy is gone and the fallback has been sent.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ns::Value(got[0]), ns::Value(ns::Dictionary{{"Error", 1}, {"Error Description", "Token not found"}}));

    // Answered: the fallback never follows.
    got.clear();
    {
        auto block = enginesdk::onceOnlyDictionaryReply([&](ns::Dictionary d) { got.push_back(std::move(d)); },
                                                        enginesdk::failureReply(1, "Token not found"));
        block(enginesdk::successReply("Token", {{RDK_StringValue, "t"}}));
        // A second answer is dropped without an error, so the caller need not check whether it
        // came first.
        block(enginesdk::failureReply(3, "late"));
    }
    // Counted after the scope closes, because the fallback would be sent when the block is
    // destroyed.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("Error"), ns::Value(0));

    // The (value, error) form answers nil values and its error.
    std::vector<std::pair<ns::Value, ns::ErrorPtr>> values;
    {
        auto block = enginesdk::onceOnlyValueReply<ns::Value, ns::ErrorPtr>(
            [&](ns::Value v, ns::ErrorPtr e) { values.emplace_back(std::move(v), std::move(e)); },
            enginesdk::replyError("com.brellix.agent", 1, "not answered"));
    }
    // Nothing called the block, so this one entry comes from its destruction at the end of the
    // scope.
    ASSERT_EQ(values.size(), 1u);
    EXPECT_TRUE(values[0].first.isEmpty());
    ASSERT_NE(values[0].second, nullptr);
    EXPECT_EQ(values[0].second->localizedDescription(), "not answered");
}
