/*
 * Pins down how bracketed names in strings, arrays and dictionaries are exchanged for values from
 * a table of providers. The tests build small tables, mostly through placeholderNameTable, and
 * compare whole results, so text that must stay as it is gets checked along with text that must
 * change. Strings come first, then the ready-made tables for launchd jobs and brands, then
 * containers walked by value and by key. The optional ignore argument runs through all of these
 * modes: it leaves out whatever had nothing replaced.
 */
#include "qvagentd/LaunchCtl/ReplacePlaceholders.h"

#include <gtest/gtest.h>

#include "Mac/Common/Logging/AgentConfiguration.h"
#include "tests/support/FixedLog.h"

namespace {

// The provider holds its own copy of value, so the table stays usable after this call returns.
// Passing nullopt gives a table that knows the name but has no value for it.
ReplacePlaceholders placeholderNameTable(std::optional<std::string> value = std::string("v")) {
    return ReplacePlaceholders({{"Name", [value] { return value; }}});
}

ns::Value placeholderText(const char* text) { return ns::Value(text); }

}  // namespace

TEST(ReplacePlaceholdersString, EdgeTable) {
    struct Case {
        const char* input;
        const char* result;
        // True only when a value was inserted. Removing an escaping backslash changes the text but
        // leaves this false.
        bool updated;
    };
    // In plain characters, two backslashes before [Name] become one and the name stays unreplaced:
    // only the backslash next to the bracket is used up. Names match whole and by case, so [name]
    // and [Name1] are left alone. In [[Name]] the outer brackets are ordinary text around the
    // inner placeholder, which gives [v].
    const Case cases[] = {
        {"x[Name]y", "xvy", true},
        {"[Name][Name]", "vv", true},
        {"x\\[Name]y", "x[Name]y", false},
        {"\\\\[Name]", "\\[Name]", false},
        {"\\[Name][Name]", "[Name]v", true},
        {"[Other]", "[Other]", false},
        {"[name]", "[name]", false},
        {"[Na me]", "[Na me]", false},
        {"[Name1]", "[Name1]", false},
        {"[]", "[]", false},
        {"[[Name]]", "[v]", true},
        {"[Name", "[Name", false},
        {"", "", false},
    };
    const auto replacer = placeholderNameTable();
    for (const auto& c : cases) {
        const auto [text, updated] = replacer.replacePlaceholdersInStringWalk(c.input);
        EXPECT_EQ(text, c.result) << c.input;
        EXPECT_EQ(updated, c.updated) << c.input;
    }
    // A provider that gives nothing leaves the placeholder.
    EXPECT_EQ(placeholderNameTable(std::nullopt).replacePlaceholdersInStringWalk("x[Name]y"),
              (std::pair<std::string, bool>{"x[Name]y", false}));
}

TEST(ReplacePlaceholdersString, InsertedTextIsNotScannedAgainAndProvidersRunPerUse) {
    int calls = 0;
    // The inserted text looks like a placeholder itself. If it were scanned again, the provider
    // would be called more often than the input has placeholders.
    const ReplacePlaceholders replacer({{"Name", [&calls] {
                                             ++calls;
                                             return std::optional<std::string>("[Name]");
                                         }}});
    // The result equals the input here, so only the count of 2, one call for each occurrence,
    // shows that the replacement took place.
    EXPECT_EQ(replacer.replacePlaceholdersInString("a[Name]b[Name]"), "a[Name]b[Name]");
    EXPECT_EQ(calls, 2);
    // An empty table still removes escaping backslashes.
    const ReplacePlaceholders empty(ReplacePlaceholders::ReplacementValues{});
    EXPECT_EQ(empty.replacePlaceholdersInString("\\[Name] [Name]"), "[Name] [Name]");
    // With true as the second argument, a string in which nothing was inserted gives nullopt, even
    // though its backslash would have been removed.
    EXPECT_EQ(placeholderNameTable().replacePlaceholdersInString("\\[Name]", true), std::nullopt);
    EXPECT_EQ(placeholderNameTable().replacePlaceholdersInString("[Name]", true), "v");
}

TEST(ReplacePlaceholdersTables, LaunchdJobAndBrandTables) {
    const auto& id = bxtest::programContext().configuration().manufacturerID();
    // The id is dereferenced below, which an empty optional does not allow, so the test stops here
    // without one.
    ASSERT_TRUE(id);
    const auto job = ReplacePlaceholders::initWithServiceEngineURL(
        ns::URL::fileURLWithPath("/usr/local/acme/BrellixAgent/Engines/Pkg/My Engine.app"), "the.label", id);
    // EngineFolder is the parent folder of EnginePath. The space in "My Engine.app" must come back
    // as a plain space, not in its URL-encoded form.
    EXPECT_EQ(job.replacePlaceholdersInString("[Brand]|[EnginePath]|[EngineFolder]|[ServiceName]|[Other]"),
              *id +
                  "|/usr/local/acme/BrellixAgent/Engines/Pkg/My Engine.app|/usr/local/acme/BrellixAgent/Engines/Pkg|"
                  "the.label|[Other]");
    EXPECT_EQ(ReplacePlaceholders::initWithBrandOnly("acme").replacePlaceholdersInString("[Brand].[EnginePath]"),
              "acme.[EnginePath]");
    // An installation without a manufacturer id brands nothing.
    EXPECT_EQ(ReplacePlaceholders::initWithBrandOnly(std::nullopt).replacePlaceholdersInString("[Brand]"), "[Brand]");
    // A missing id affects the brand alone; the label is still filled in.
    EXPECT_EQ(ReplacePlaceholders::initWithServiceEngineURL(ns::URL::fileURLWithPath("/e/x"), "l", std::nullopt)
                  .replacePlaceholdersInString("[Brand].[ServiceName]"),
              "[Brand].l");
    EXPECT_EQ(ReplacePlaceholders::initWithStaticReplacementValues({{"A", "1"}, {"B", "2"}})
                  .replacePlaceholdersInString("[A][B][C]"),
              "12[C]");
}

TEST(ReplacePlaceholdersValues, ValuesModeWalksEveryDepthAndIgnoreDropsScalars) {
    const auto replacer = placeholderNameTable();
    // The key "[Name]" equals the placeholder to show that this mode rewrites values and leaves
    // keys alone. The list mixes strings, a number and a dictionary, so the walk has to pass
    // through an array into a deeper level.
    const ns::Dictionary input{
        {"[Name]", placeholderText("[Name]")},
        {"plain", placeholderText("text")},
        {"number", ns::Value(1)},
        {"flag", ns::Value(true)},
        {"date", ns::Value(ns::Date::dateWithTimeIntervalSince1970(0))},
        {"list", ns::Value(ns::Array{placeholderText("a[Name]"), placeholderText("b"), ns::Value(2),
                                     ns::Value(ns::Dictionary{{"deep", placeholderText("[Name]")}})})},
        {"empty", ns::Value(ns::Dictionary{{"x", placeholderText("no")}})},
    };
    const ns::Dictionary all{
        {"[Name]", placeholderText("v")},
        {"plain", placeholderText("text")},
        {"number", ns::Value(1)},
        {"flag", ns::Value(true)},
        {"date", ns::Value(ns::Date::dateWithTimeIntervalSince1970(0))},
        {"list", ns::Value(ns::Array{placeholderText("av"), placeholderText("b"), ns::Value(2),
                                     ns::Value(ns::Dictionary{{"deep", placeholderText("v")}})})},
        {"empty", ns::Value(ns::Dictionary{{"x", placeholderText("no")}})},
    };
    EXPECT_EQ(replacer.replacePlaceholdersInDict(input), all);
    // With ignore, a string is kept only if something was inserted, and numbers, flags and dates
    // go. Containers stay even when nothing is left in them: "empty" loses its only entry but
    // remains as an empty dictionary.
    const ns::Dictionary ignored{
        {"[Name]", placeholderText("v")},
        {"list",
         ns::Value(ns::Array{placeholderText("av"), ns::Value(ns::Dictionary{{"deep", placeholderText("v")}})})},
        {"empty", ns::Value(ns::Dictionary{})},
    };
    EXPECT_EQ(replacer.replacePlaceholdersInDict(input, true), ignored);
    EXPECT_EQ(replacer.replacePlaceholdersInArray({ns::Value(1), placeholderText("[Name]")}, true),
              (ns::Array{placeholderText("v")}));
    // A scalar on its own has no container to be dropped from, so an empty value stands for its
    // removal.
    EXPECT_TRUE(replacer.replacePlaceholders(ns::Value(3), true).isEmpty());
    EXPECT_TRUE(replacer.replacePlaceholders(placeholderText("\\[Name]"), true).isEmpty());
    EXPECT_EQ(replacer.replacePlaceholders(ns::Value(ns::Array{}), true), ns::Value(ns::Array{}));
    EXPECT_EQ(replacer.replacePlaceholders(ns::Value(3)), ns::Value(3));
}

TEST(ReplacePlaceholdersKeys, KeysModeAtDepthsZeroToTwo) {
    const auto replacer = placeholderNameTable();
    const ns::Value nested(ns::Dictionary{{"[Name].inner", placeholderText("[Name]")}, {"plain.inner", ns::Value(1)}});
    const ns::Dictionary input{
        {"[Name].top", nested},
        {"plain.top", ns::Value(ns::Array{nested, placeholderText("[Name]"), ns::Value(5)})},
    };
    struct Case {
        // How many levels of dictionaries have their keys rewritten, counted from the top. Values
        // that are strings keep their placeholders at any of these depths.
        int depth;
        bool ignore;
        ns::Dictionary expected;
    };
    const ns::Value nestedReplaced(
        ns::Dictionary{{"v.inner", placeholderText("[Name]")}, {"plain.inner", ns::Value(1)}});
    const ns::Value nestedKept(ns::Dictionary{{"v.inner", placeholderText("[Name]")}});
    // Depth 0 returns the input whole, even with ignore. At depth 2 the dictionary inside the
    // array is rewritten too, so passing through an array uses up no level. With ignore, an entry
    // whose key had no placeholder goes with everything below it: "plain.top" disappears although
    // its array holds a "[Name].inner" key.
    const Case cases[] = {
        {0, false, input},
        {0, true, input},
        {1, false, {{"v.top", nested}, {"plain.top", input.at("plain.top")}}},
        {1, true, {{"v.top", nested}}},
        {2,
         false,
         {{"v.top", nestedReplaced},
          {"plain.top", ns::Value(ns::Array{nestedReplaced, placeholderText("[Name]"), ns::Value(5)})}}},
        {2, true, {{"v.top", nestedKept}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replacer.replacePlaceholdersInDictionaryKeys(input, c.depth, c.ignore), c.expected)
            << "depth " << c.depth << (c.ignore ? " with ignore" : "");
    // Keys that become equal: the entry enumerated later wins.
    EXPECT_EQ(replacer.replacePlaceholdersInDictionaryKeys({{"[Name]", ns::Value(1)}, {"v", ns::Value(2)}}, 1),
              (ns::Dictionary{{"v", ns::Value(2)}}));
}
