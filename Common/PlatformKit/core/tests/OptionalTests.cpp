/*
 * Exercises qvstd::optional through its public interface: reads of an empty object, the life of a
 * held value, and construction in place or from a move-only element. Each test builds its own
 * optionals and shares no state with the others, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Common/PlatformKit/core/Optional.h"

namespace {

TEST(Optional, EmptyAccessThrowsBadOptionalAccess) {
    qvstd::optional<std::string> empty;
    EXPECT_FALSE(empty.has_value());
    EXPECT_FALSE(static_cast<bool>(empty));
    EXPECT_THROW(empty.value(), qvstd::bad_optional_access);
    EXPECT_THROW(*empty, qvstd::bad_optional_access);
    EXPECT_THROW((void)empty->size(), qvstd::bad_optional_access);
    const qvstd::optional<std::string>& constEmpty = empty;
    EXPECT_THROW(constEmpty.value(), qvstd::bad_optional_access);
    // Catching std::logic_error shows that the thrown type derives from it. FAIL() records a
    // failure and returns without throwing, so the handler cannot swallow a missing exception.
    try {
        empty.value();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("access to disengaged optional value", e.what());
    }
}

TEST(Optional, HoldsAssignsResetsAndCopies) {
    qvstd::optional<std::string> value("abc");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ("abc", *value);
    EXPECT_EQ(3u, value->size());
    value = std::string("de");
    EXPECT_EQ("de", value.value());
    qvstd::optional<std::string> copy = value;
    *copy += "f";
    EXPECT_EQ("de", *value);  // the copy owns its own element
    EXPECT_EQ("def", *copy);
    EXPECT_FALSE(copy == value);
    value.reset();
    EXPECT_FALSE(value.has_value());
    EXPECT_EQ("fallback", value.value_or("fallback"));
    EXPECT_TRUE(value == qvstd::optional<std::string>());
}

TEST(Optional, MakeOptionalConstructsInPlaceAndMoves) {
    auto made = qvstd::make_optional<std::string>(3, 'x');
    EXPECT_EQ("xxx", *made);
    auto deduced = qvstd::make_optional(42);
    EXPECT_EQ(42, *deduced);

    qvstd::optional<std::unique_ptr<int>> owner(std::make_unique<int>(7));
    // Calling value() on an rvalue lets the unique_ptr be moved out, which a copy could not do;
    // emplace then gives the same optional a new element.
    std::unique_ptr<int> taken = std::move(owner).value();
    EXPECT_EQ(7, *taken);
    owner.emplace(std::make_unique<int>(8));
    EXPECT_EQ(8, **owner);
}

}  // namespace
