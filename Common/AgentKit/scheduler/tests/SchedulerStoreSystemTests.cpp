// The scheduler's three stored values through the real secure store service, across two processes of the
// same bundle: what one start stores, the next one finds.
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/TestBundle.h"

namespace {

using bxtest::Child;

// The answer lines of one command, log lines left out.
std::vector<std::string> Answer(Child& client, const std::string& command) {
    // A line counts as a log line when it begins with "LOG "; the same text further in does not
    // drop it. Without this filter, a trace written between two answers would break the exact
    // vector comparisons below.
    std::vector<std::string> lines;
    for (auto& line : client.command(command))
        if (line.rfind("LOG ", 0) != 0) lines.push_back(line);
    return lines;
}

TEST(SchedulerStoreSystem, StateBootCheckAndPeriodSurviveARestartWithTheRealSecureStore) {
    bxtest::TestBundle bundle(SCHEDULER_STORE_CLIENT, "client", /*secureStore=*/false);
    bundle.addSecureStoreService();  // its Data folder (settings file, keychain, key file) is the bundle's own

    {
        Child first(bundle.launch());
        // The bundle's store is new, so there is no tree to load yet.
        EXPECT_EQ(Answer(first, "load"), std::vector<std::string>{"NULL"});
        EXPECT_EQ(Answer(first, "boot"), std::vector<std::string>{"REBOOTED"});  // first start after installation
        // The boot check above must have left a value behind, because the second process gets its
        // answer by comparing with what is stored.
        const auto check = Answer(first, "get0 lastBootTrigger");
        ASSERT_EQ(check.size(), 1u);
        EXPECT_NE(check[0], "VALUE <none>");
        EXPECT_TRUE(Answer(first, "save").empty());
        EXPECT_TRUE(Answer(first, "mwset 2024-01-06T01:00:00Z 2024-01-06T05:00:00Z").empty());
        // The first process has to end with code 0 before the second starts, so the values can
        // reach it through the store alone.
        EXPECT_EQ(first.wait(), 0);
    }
    {
        Child second(bundle.launch());
        const auto tree = Answer(second, "load");
        ASSERT_EQ(tree.size(), 1u);
        EXPECT_EQ(tree[0],
                  "TREE <?xml version=\"1.0\" encoding=\"UTF-8\"?>|<Scheduler>"
                  "<ClassState Type=\"task\" Ordinal=\"0\" Name=\"Checkin_agent.xml\">"
                  "<ClassState Type=\"trigger\" Ordinal=\"0\" Name=\"\">"
                  "<ItemState Name=\"enabled\">true</ItemState>"
                  "<ItemState Name=\"nextTrigger\">2024-01-10T11:00:00.0000000Z</ItemState>"
                  "</ClassState></ClassState>"
                  "<ClassState Type=\"task\" Ordinal=\"1\" Name=\"Policy task\">"
                  "<ItemState Name=\"taskHash\">0A1B</ItemState>"
                  "<ClassState Type=\"trigger\" Ordinal=\"0\" Name=\"\">"
                  "<ItemState Name=\"enabled\">true</ItemState>"
                  "<ItemState Name=\"nextTrigger\">2024-01-10T11:00:00.0000000Z</ItemState>"
                  "</ClassState></ClassState></Scheduler>|");
        EXPECT_EQ(Answer(second, "boot"), std::vector<std::string>{"NOT REBOOTED"});
        // The period comes back as raw ticks and as text. The ticks differ by 144,000,000,000,
        // which at ten million per second is 14,400 seconds, the four hours from 01:00 to 05:00.
        EXPECT_EQ(Answer(second, "mwget"),
                  std::vector<std::string>{"PERIOD 638400996000000000:638401140000000000 "
                                           "2024-01-06T01:00:00.0000000Z 2024-01-06T05:00:00.0000000Z"});
        EXPECT_TRUE(Answer(second, "mwclear").empty());
        const auto cleared = Answer(second, "mwget");
        ASSERT_EQ(cleared.size(), 1u);
        // With nothing stored the period falls back to a start in the year 31197. Just the
        // beginning of the line is compared, and the whole line is printed on failure.
        EXPECT_EQ(cleared[0].rfind("PERIOD <none> 31197-", 0), 0u) << cleared[0];
        EXPECT_EQ(second.wait(), 0);
    }
}

}  // namespace
