// The persisted state tree, its document form, the trigger's node and the safe date reading.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Common/AgentKit/scheduler/SchedulerTime.h"
#include "Common/AgentKit/scheduler/State.h"
#include "Common/AgentKit/scheduler/Trigger.h"
#include "Common/AgentKit/scheduler/tests/SchedulerTestSupport.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"

namespace ak::scheduler {
namespace {

using schedtest::T;
using schedtest::Text;

// The order of the pairs has no effect on the result: the document expected below lists the items
// by name, not in the order they were added here.
std::unique_ptr<CState> Node(const std::string& name,
                             std::initializer_list<std::pair<const char*, const char*>> items) {
    auto node = std::make_unique<CState>(name);
    for (const auto& [key, value] : items) node->AddItemState(key, value);
    return node;
}

// Two persisted items as the scheduler builds them.
std::unique_ptr<CState> TwoItems() {
    // A new tree is built on each call, so a test may change or consume its copy. The parents take
    // their children by std::move, which leaves checkin and policy empty once they are added.
    auto root = std::make_unique<CState>("Scheduler");
    // The empty hash is here on purpose: it is the one value of this tree that writing and reading
    // back does not keep.
    auto checkin = Node("Checkin_agent.xml", {{"taskHash", ""}});
    checkin->AddClassState("trigger", Node("", {{"nextTrigger", "2024-01-10T11:00:00.0000000Z"},
                                                {"lastTrigger", "2024-01-10T10:00:00.0000000Z"},
                                                {"enabled", "true"},
                                                {"currentDelay", "42"}}));
    // The name holds the characters that XML reserves, so a missing escape on writing, or a
    // missing unescape on reading, shows up in the comparisons.
    auto policy = Node("policy <&> \"task\"", {{"taskHash", "0A1B"}});
    // The two times lie far outside the usual years: SafeParseDateTimeString reads the first as
    // the maximum, the second as the minimum. Here they are plain strings, since a node stores
    // text and parses nothing.
    policy->AddClassState("trigger", Node("", {{"nextTrigger", "31197-01-10T04:00:54.7758070Z"},
                                               {"lastTrigger", "-27258-04-19T21:11:54.2241792Z"},
                                               {"enabled", "false"},
                                               {"currentDelay", "0"}}));
    root->AddClassState("task", std::move(checkin));
    root->AddClassState("task", std::move(policy));
    return root;
}

// A canonical text of a tree, to compare two trees.
std::string Dump(const CState& node) {
    // Items come first, then the children grouped by type, each by recursion. A node with an empty
    // name starts with "[ ", as the trigger nodes do. Nothing is escaped and no ordinal is
    // printed, so the text serves for comparison and cannot be read back.
    std::string out = "[" + node.GetName();
    for (const auto& [name, value] : node.GetItemStates()) out += " " + name + "=" + value;
    for (const auto& [type, children] : node.GetClassStates())
        for (const auto& child : children) out += " " + type + ":" + Dump(*child);
    return out + "]";
}

class StateTest : public schedtest::SchedulerTest {};

TEST_F(StateTest, DocumentOfTwoItems) {
    // The root's name becomes the element itself, while child nodes become ClassState elements
    // with their name in an attribute. Ordinal counts the children of one type under one parent
    // from 0: the tasks get 0 and 1, and the trigger in each task gets 0 again.
    const std::string document = CPersistState::Write(*TwoItems());
    EXPECT_EQ(document,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Scheduler>"
              "<ClassState Type=\"task\" Ordinal=\"0\" Name=\"Checkin_agent.xml\">"
              "<ItemState Name=\"taskHash\"></ItemState>"
              "<ClassState Type=\"trigger\" Ordinal=\"0\" Name=\"\">"
              "<ItemState Name=\"currentDelay\">42</ItemState>"
              "<ItemState Name=\"enabled\">true</ItemState>"
              "<ItemState Name=\"lastTrigger\">2024-01-10T10:00:00.0000000Z</ItemState>"
              "<ItemState Name=\"nextTrigger\">2024-01-10T11:00:00.0000000Z</ItemState>"
              "</ClassState></ClassState>"
              "<ClassState Type=\"task\" Ordinal=\"1\" Name=\"policy &lt;&amp;&gt; &quot;task&quot;\">"
              "<ItemState Name=\"taskHash\">0A1B</ItemState>"
              "<ClassState Type=\"trigger\" Ordinal=\"0\" Name=\"\">"
              "<ItemState Name=\"currentDelay\">0</ItemState>"
              "<ItemState Name=\"enabled\">false</ItemState>"
              "<ItemState Name=\"lastTrigger\">-27258-04-19T21:11:54.2241792Z</ItemState>"
              "<ItemState Name=\"nextTrigger\">31197-01-10T04:00:54.7758070Z</ItemState>"
              "</ClassState></ClassState>"
              "</Scheduler>\n");
    // Read back: the same tree, except the empty hash, which an empty element does not carry.
    const auto read = CPersistState::Read(document);
    auto expected = TwoItems();
    // The entities in the second task's name have turned back into plain characters, and the
    // five-digit years are unchanged because Read does not interpret item values.
    EXPECT_EQ(Dump(*read),
              "[Scheduler task:[Checkin_agent.xml trigger:[ currentDelay=42 enabled=true "
              "lastTrigger=2024-01-10T10:00:00.0000000Z nextTrigger=2024-01-10T11:00:00.0000000Z]] "
              "task:[policy <&> \"task\" taskHash=0A1B trigger:[ currentDelay=0 enabled=false "
              "lastTrigger=-27258-04-19T21:11:54.2241792Z nextTrigger=31197-01-10T04:00:54.7758070Z]]]");
    // An empty value is not returned as "" after reading: the item is absent and the lookup
    // throws. Code that looks up the hash of a loaded task meets this case.
    EXPECT_THROW(read->GetClassesState("task")[0]->GetItemState("taskHash"), std::runtime_error);
}

TEST_F(StateTest, ReadingKeepsDocumentOrderAndIgnoresOrdinalsAndOtherNodes) {
    // The ordinals 7 and -3 contradict the document order, and the second task has its attributes
    // in another sequence, so the result shows that position alone decides the order and that
    // attributes are found by name.
    const auto root = CPersistState::Read(
        "<?xml version=\"1.0\"?><!-- saved --><Scheduler Extra=\"1\">"
        "<Other><ItemState Name=\"nested\">kept</ItemState></Other>"
        "<ClassState Type=\"task\" Ordinal=\"7\" Name=\"b\" Unknown=\"x\"><ItemState "
        "Name=\"k\">1</ItemState></ClassState>"
        "<ClassState Ordinal=\"-3\" Name=\"a\" Type=\"task\"><ItemState Name=\"k\">2</ItemState></ClassState>"
        "<ClassState Type=\"task\" Name=\"empty\"/>"
        "<ItemState Name=\"dup\">first</ItemState><ItemState Name=\"dup\">second</ItemState>"
        "<ItemState Name=\"none\"/>"
        "</Scheduler>");
    // The item inside Other lands on the root, as the unknown element adds no level of its own. Of
    // the two "dup" items the later one wins, "none" is dropped for having no text, and the task
    // without content is still kept as a node.
    EXPECT_EQ(Dump(*root), "[Scheduler dup=second nested=kept task:[b k=1] task:[a k=2] task:[empty]]");
}

TEST_F(StateTest, NodeLookupsAndTheirFailures) {
    const auto root = TwoItems();
    EXPECT_EQ(root->GetClassesState("task").size(), 2u);
    // Children of one type keep the order in which they were added, so index 1 is the policy task,
    // whose delay is 0; index 0 would give 42.
    EXPECT_EQ(root->GetClassesState("task")[1]->GetClassState("trigger").GetItemState("currentDelay"), "0");
    // The first two lookups name things that exist deeper in the tree, which shows that a lookup
    // does not descend. The last one asks for a single child where there are two tasks: it is
    // refused, and no first child is picked.
    struct Case {
        std::function<void()> call;
        const char* what;
    } cases[] = {
        {[&] { root->GetItemState("taskHash"); }, "state 'taskHash' not found"},
        {[&] { root->GetClassesState("trigger"); }, "state 'trigger' not found"},
        {[&] { root->GetClassState("nothing"); }, "state 'nothing' not found"},
        {[&] { root->GetClassState("task"); }, "Call to GetMemberStates() expected for state 'task'"},
    };
    for (const auto& c : cases) {
        // The message is compared as well as the type, hence the explicit try block. An exception
        // of another type would leave the loop and fail the test.
        try {
            c.call();
            // Without this line a lookup that returned normally would pass unnoticed.
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
    }
    // Item names are unique within a node: adding a name again replaces its value and does not
    // fail.
    CState replaced("x");
    replaced.AddItemState("a", "1");
    replaced.AddItemState("a", "2");
    EXPECT_EQ(replaced.GetItemState("a"), "2");
}

TEST_F(StateTest, SavedInTheSecureStoreAndLoadedBack) {
    CPersistState persist(store_.High());
    // An empty store gives a null pointer, not an exception or an empty tree, so a caller has to
    // test the result before using it.
    EXPECT_EQ(persist.Load(), nullptr);  // nothing stored yet
    persist.Save(*TwoItems());
    // Index 1 is the store that High() writes to. The check on index 0 makes sure that the state
    // does not also end up in the common store.
    EXPECT_EQ(store_.Values(1).count("ScheduleState"), 1u);
    EXPECT_TRUE(store_.Values(0).empty());
    const auto loaded = persist.Load();
    ASSERT_NE(loaded, nullptr);
    // The expected side goes through Write and Read once as well, because the loaded tree has lost
    // the empty taskHash. Compared directly with the document of TwoItems() it would differ by
    // that element.
    EXPECT_EQ(CPersistState::Write(*loaded),
              CPersistState::Write(*CPersistState::Read(CPersistState::Write(*TwoItems()))));
}

TEST_F(StateTest, DocumentsThatDoNotReadFail) {
    // The list covers no content at all, a root and a child left unclosed, an item without its
    // Name attribute and plain text. Each must raise an exception, so a damaged document is not
    // mistaken for a smaller valid tree.
    for (const char* document : {"", "<Scheduler>", "<Scheduler><ClassState Type=\"task\" Name=\"a\">",
                                 "<Scheduler><ItemState>x</ItemState></Scheduler>", "not xml"}) {
        EXPECT_THROW(CPersistState::Read(document), pk::CException) << document;
    }
}

TEST_F(StateTest, TriggerNodeRoundTripsTheNeverTimes) {
    clock_.Set("2024-01-10T10:30:00Z");
    CTimeTrigger trigger("t", T("2024-01-10T08:00:00Z"), 0);
    trigger.SetDefaultState();
    // With a start at 08:00 and no repetition, a calculation from scratch would give 08:00. The
    // restored 11:00 is different, so the next check can tell which of the two was used.
    trigger.SetState(*Node("", {{"lastTrigger", "-27258-04-19T21:11:54.2241792Z"},
                                {"nextTrigger", "2024-01-10T11:00:00Z"},
                                {"enabled", "true"},
                                {"currentDelay", "7"}}));
    trigger.CalculateInitialTriggerTime(false, 0);  // keeps the restored time
    // The due time is the restored base time plus the restored delay: 11:00:00 + 7 s.
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-01-10T11:00:07.0000000Z");
    trigger.SetTriggeredTime(clock_.UtcNow());  // no repetition: never again
    const auto state = trigger.CreateState();
    const std::string next = state->GetItemState("nextTrigger");
    EXPECT_EQ(next.substr(0, 6), "31197-");  // the maximum: a five-digit year
    // The delay is written as it was restored, although this trigger has no delay setting of its
    // own and has no further run.
    EXPECT_EQ(state->GetItemState("currentDelay"), "7");

    CState root("Scheduler");
    root.AddClassState("trigger", trigger.CreateState());
    CTimeTrigger restored("t", T("2024-01-10T08:00:00Z"), 0);
    // The tree returned by Read is a temporary that lives to the end of this statement, which is
    // long enough for SetState to take the values from its node.
    restored.SetState(CPersistState::Read(CPersistState::Write(root))->GetClassState("trigger"));
    // The base time is compared, which leaves out the restored delay of 7 s. The five-digit year
    // must come back as exactly the maximum, since that value is what marks "never".
    EXPECT_EQ(restored.GetBaseNextTriggerTime(), pk::CUtcDateTime::MaxValue());
    EXPECT_EQ(Text(restored.GetLastTriggerTime()), "2024-01-10T10:30:00.0000000Z");

    // A second SetState on a used trigger replaces its times: the launch at 10:30 recorded above
    // gives way to the minimum.
    trigger.SetState(*Node("", {{"lastTrigger", "-27258-04-19T21:11:54.2241792Z"},
                                {"nextTrigger", "2024-01-10T11:00:00Z"},
                                {"enabled", "true"},
                                {"currentDelay", "0"}}));
    EXPECT_EQ(trigger.GetLastTriggerTime(), pk::CUtcDateTime::MinValue());
    EXPECT_EQ(trigger.CreateState()->GetItemState("lastTrigger")[0], '-');
}

TEST_F(StateTest, EnabledIsChangedOnlyByExactTrueOrFalse) {
    // "TRUE" is tried from both starting values, because one alone could not tell "left as it was"
    // from "read as true" or "read as false". An unknown text is no error; the flag just stays.
    struct Case {
        const char* text;
        bool before, after;
    } cases[] = {
        {"true", false, true}, {"false", true, false}, {"TRUE", false, false},
        {"TRUE", true, true},  {"False", true, true},  {"", false, false},
    };
    for (const auto& c : cases) {
        CTimeTrigger trigger("t", T("2024-01-10T08:00:00Z"), 0);
        trigger.SetEnabled(c.before);
        // The other three items are valid in each case, so the outcome depends on the enabled text
        // alone.
        trigger.SetState(*Node("", {{"lastTrigger", "2024-01-10T08:00:00Z"},
                                    {"nextTrigger", "2024-01-10T09:00:00Z"},
                                    {"enabled", c.text},
                                    {"currentDelay", "0"}}));
        EXPECT_EQ(trigger.IsEnabled(), c.after) << c.text;
    }
}

TEST_F(StateTest, TriggerNodeWithAMissingOrBadItemFailsAndChangesNothing) {
    struct Case {
        const char* name;
        std::unique_ptr<CState> node;
    };
    // Filled by push_back, because the unique_ptr makes Case movable but not copyable, and a
    // vector's initializer list would have to copy its elements.
    std::vector<Case> cases;
    cases.push_back({"no currentDelay", Node("", {{"lastTrigger", "2024-01-10T08:00:00Z"},
                                                  {"nextTrigger", "2024-01-10T09:00:00Z"},
                                                  {"enabled", "true"}})});
    cases.push_back({"no nextTrigger",
                     Node("", {{"lastTrigger", "2024-01-10T08:00:00Z"}, {"enabled", "true"}, {"currentDelay", "0"}})});
    // A new trigger is enabled, while this node and the next one say "false". If SetState stored
    // the flag before it met the bad item, the IsEnabled check below would show it.
    cases.push_back({"delay not a number", Node("", {{"lastTrigger", "2024-01-10T08:00:00Z"},
                                                     {"nextTrigger", "2024-01-10T09:00:00Z"},
                                                     {"enabled", "false"},
                                                     {"currentDelay", "abc"}})});
    cases.push_back({"time not a time", Node("", {{"lastTrigger", "yesterday"},
                                                  {"nextTrigger", "2024-01-10T09:00:00Z"},
                                                  {"enabled", "false"},
                                                  {"currentDelay", "0"}})});
    for (const auto& c : cases) {
        CTimeTrigger trigger("t", T("2024-01-10T08:00:00Z"), 0);
        EXPECT_ANY_THROW(trigger.SetState(*c.node)) << c.name;
        // The maximum is the value from before any calculation. All nodes but the one without
        // nextTrigger carry a valid 09:00, so this also catches a time stored before the failure.
        EXPECT_EQ(trigger.GetBaseNextTriggerTime(), pk::CUtcDateTime::MaxValue()) << c.name;
        EXPECT_TRUE(trigger.IsEnabled()) << c.name;
    }
    try {
        CTimeTrigger("t", T("2024-01-10T08:00:00Z"), 0).SetState(*cases[0].node);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "state 'currentDelay' not found");
    }
}

TEST(SafeParseDateTimeString, SentinelsAndYearsOutsideTheUsualRange) {
    const auto kMin = pk::CUtcDateTime::MinValue();
    const auto kMax = pk::CUtcDateTime::MaxValue();
    // Years 1800 to 2199 are kept as written; earlier ones become the minimum and later ones the
    // maximum. A leading minus is enough for the minimum, even in "-1", and an overlong run of
    // digits gives the maximum. A bare "2024" is neither and throws, as does a month 13 within the
    // range.
    struct Case {
        const char* text;
        std::optional<pk::CUtcDateTime> expected;  // none: throws
    } cases[] = {
        {"-27258-04-19T21:11:54.2241792Z", kMin},
        {"-1", kMin},
        {"0001-01-01T00:00:00Z", kMin},
        {"1799-12-31T23:59:59Z", kMin},
        {"1800-01-01T00:00:00Z", T("1800-01-01T00:00:00Z")},
        {"2024-01-06T01:00:00.0000000Z", T("2024-01-06T01:00:00Z")},
        {"2024-01-06T01:00:00", T("2024-01-06T01:00:00")},
        {"2199-12-31T23:59:59Z", T("2199-12-31T23:59:59Z")},
        {"2200-01-01T00:00:00Z", kMax},
        {"31197-01-10T04:00:54.7758070Z", kMax},
        {"99999999999999999999", kMax},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"2024-13-45T00:00:00Z", std::nullopt},
        {"2024", std::nullopt},
    };
    for (const auto& c : cases) {
        if (!c.expected) {
            EXPECT_THROW(SafeParseDateTimeString(c.text), pk::CException) << c.text;
            // The expected value is empty here and must not be dereferenced below.
            continue;
        }
        const auto value = SafeParseDateTimeString(c.text);
        EXPECT_EQ(value.GetTicks(), c.expected->GetTicks()) << c.text;
        // Checked apart from the ticks, so that a text without "Z" is not taken for the same clock
        // reading in UTC.
        EXPECT_EQ(value.IsUtc(), c.expected->IsUtc()) << c.text;
    }
}

}  // namespace
}  // namespace ak::scheduler
