/*
 * Checks how a list of underlying errors is put into a new error and read back from it. The cases
 * separate three inputs that are easy to confuse: a list with entries, an empty list, and no list
 * at all. They also cover a list that arrives encoded inside the user info and one set by the
 * error's own constructor, which must read the same.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Mac/Common/Bridge/MultipleUnderlyingErrors.h"

namespace {

const std::string kKey(ns::NSMultipleUnderlyingErrorsKey);

std::vector<ns::ErrorPtr> TwoErrors() { return {ns::Error::make("A", 1, "first"), ns::Error::make("B", 2, "second")}; }

TEST(MultipleUnderlyingErrors, ListIsStoredAndReadBack) {
    // The user info already has a value under the list's key, so the test can show that the list
    // wins while unrelated entries survive.
    ns::Dictionary info{{"other", ns::Value("kept")}, {kKey, ns::Value("replaced")}};
    const auto error = bxErrorWithDomain("D", -5, info, TwoErrors());
    EXPECT_EQ("D", error->domain());
    EXPECT_EQ(-5, error->code());
    EXPECT_EQ(ns::Value("kept"), error->userInfo().at("other"));
    const auto errors = bxUnderlyingErrors(*error);
    ASSERT_TRUE(errors.has_value());
    ASSERT_EQ(2u, errors->size());
    EXPECT_EQ("first", (*errors)[0]->localizedDescription());
    EXPECT_EQ(2, (*errors)[1]->code());
    EXPECT_EQ(0u, error->userInfo().count(kKey));  // the list replaced what was there
}

TEST(MultipleUnderlyingErrors, EmptyListIsStoredNotLeftOut) {
    const auto error = bxErrorWithDomain("D", 1, std::nullopt, std::vector<ns::ErrorPtr>{});
    const auto errors = bxUnderlyingErrors(*error);
    // The optional tells an empty list, which has a value, from no list, which has none.
    ASSERT_TRUE(errors.has_value());
    EXPECT_TRUE(errors->empty());
}

TEST(MultipleUnderlyingErrors, WithoutListTheUserInfoIsUsedAsPassed) {
    const auto plain = bxErrorWithDomain("D", 1, std::nullopt, std::nullopt);
    EXPECT_TRUE(plain->userInfo().empty());
    EXPECT_FALSE(bxUnderlyingErrors(*plain).has_value());

    // With no list passed, an already encoded array under the key must stay untouched in the user
    // info and still decode into errors.
    ns::Array encoded;
    for (const auto& e : TwoErrors()) encoded.push_back(e->encode());
    const auto kept = bxErrorWithDomain("D", 1, ns::Dictionary{{kKey, ns::Value(encoded)}}, std::nullopt);
    EXPECT_EQ(ns::Value(encoded), kept->userInfo().at(kKey));
    const auto errors = bxUnderlyingErrors(*kept);
    ASSERT_TRUE(errors.has_value());
    ASSERT_EQ(2u, errors->size());
    EXPECT_EQ("B", (*errors)[1]->domain());
}

TEST(MultipleUnderlyingErrors, ErrorsMadeElsewhereReadTheSame) {
    const ns::Error elsewhere("E", 3, {}, TwoErrors());
    const auto errors = bxUnderlyingErrors(elsewhere);
    ASSERT_TRUE(errors.has_value());
    EXPECT_EQ(2u, errors->size());
    // A value of the wrong kind under the key counts as no list.
    EXPECT_FALSE(bxUnderlyingErrors(ns::Error("E", 3, {{kKey, ns::Value("not a list")}})).has_value());
}

}  // namespace
