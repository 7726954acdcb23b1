// The reboot settings parts, V2 and legacy, read for a named device type: levels, options in ticks, the
// lookup by criticality and every refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Common/AgentKit/policy/RebootSettings.h"
#include "Common/PlatformKit/core/Exception.h"
#include "PartReading.h"
#include "tests/support/TraceLines.h"

// Named so that the file compiles with the other files of its test program in one unit.
namespace reboot_settings_tests {

namespace {

using ak::policy::AgentRebootOptions;
using ak::policy::CAgentRebootSettings;
using namespace ak::policy::Reboot;

// Feeds small XML documents to CAgentRebootSettings and checks the levels, minimum and options
// that come out. ReadV2 and ReadLegacy turn a text into bytes, put a reader over them and return
// the filled settings, and Options wraps bare attributes in the smallest V2 document that yields
// one level. Durations are compared in ticks, 10,000,000 to the second, which this constant spells
// out. Refusals are checked by exception type, parameter name and message, and by what the
// settings still hold afterwards.
constexpr int64_t kRebootSecond = 10'000'000;

// Returns the settings by value, so when the read throws, whatever had been read is lost with the
// local object. A test that needs the partial result has to build the reader and settings itself.
CAgentRebootSettings ReadV2(const std::string& document, const std::string& deviceType = "workstation") {
    const std::vector<uint8_t> bytes(document.begin(), document.end());
    pk::CXmlReader reader(bytes);
    CAgentRebootSettings settings;
    settings.ReadV2Format(reader, deviceType);
    return settings;
}

// Same steps as ReadV2 but for the legacy layout, where the device type selects an element by its
// name and not by an attribute.
CAgentRebootSettings ReadLegacy(const std::string& document, const std::string& deviceType = "workstation") {
    const std::vector<uint8_t> bytes(document.begin(), document.end());
    pk::CXmlReader reader(bytes);
    CAgentRebootSettings settings;
    settings.ReadLegacyFormat(reader, deviceType);
    return settings;
}

// The options of one "rebootOptions" element with these attributes.
AgentRebootOptions Options(const std::string& attributes) {
    // The level needs its rebootOptions child: a self-closed level is not kept, and at(0) below
    // would then throw.
    const auto settings = ReadV2(
        "<agentRebootSettings><rebootSettings deviceType=\"workstation\"><level criticality=\"1\">"
        "<rebootOptions " +
        attributes + "/></level></rebootSettings></agentRebootSettings>");
    return settings.levels.at(0).options;
}

TEST(RebootSettingsTest, TheDefaults) {
    // These values are what an absent attribute leaves in place, so a change to one of them alters
    // how existing settings parts are read.
    const AgentRebootOptions& d = AgentRebootOptions::Default();
    EXPECT_EQ(d.rebootAction, RebootAction::never);
    EXPECT_EQ(d.extendIncrement, 60 * kRebootSecond);
    EXPECT_FALSE(d.isShutdown);
    EXPECT_TRUE(d.isExtendAllowed);
    EXPECT_TRUE(d.isCancelRebootAllowed);
    EXPECT_FALSE(d.preReboot);
    EXPECT_EQ(d.initialCountdown, 3600 * kRebootSecond);
    // 86,400 seconds is one day, against one hour for the initial countdown.
    EXPECT_EQ(d.timeout, 86400 * kRebootSecond);
    EXPECT_EQ(d.interactionType, InteractionType::afterSpecifiedTime);
    EXPECT_EQ(d.shutdownDialog, 60 * kRebootSecond);
    EXPECT_EQ(d.targetPowerState, TargetPowerState::stayOnline);
    EXPECT_FALSE(d.interactiveCutoff);
    EXPECT_FALSE(d.customStrings);
    EXPECT_FALSE(d.customIcon);
    // The largest 32-bit value stands for "no minimum given". Settings that found no matching
    // element hold it too.
    EXPECT_EQ(CAgentRebootSettings().minimumLevel, 0xFFFFFFFFu);
}

TEST(RebootSettingsTest, EveryOptionAttribute) {
    // Each known attribute has a value other than its default, so one that is not read shows up as
    // a failure. The booleans mix true/false with 0/1 because both spellings are accepted, and the
    // unknown attribute must be passed over without an error.
    const auto o = Options(
        "rebootAction=\"whenRequired\" extendIncrementMinutes=\"5\" isShutdown=\"true\" isExtendAllowed=\"0\" "
        "isCancelRebootAllowed=\"false\" preReboot=\"1\" initialCountdown=\"PT30M\" timeout=\"PT2H\" "
        "interactionType=\"atSpecifiedDateAndTime\" shutdownDialogSeconds=\"90\" "
        "targetPowerState=\"restartThenHibernate\" "
        "interactiveCutoff=\"2026-03-01T08:30:00.0000000Z\" customStrings=\"strings\" customIcon=\"icon.png\" "
        "unknown=\"x\"");
    EXPECT_EQ(o.rebootAction, RebootAction::whenRequired);
    // 5 minutes x 60 seconds x 10,000,000 ticks.
    EXPECT_EQ(o.extendIncrement, 3'000'000'000);
    EXPECT_TRUE(o.isShutdown);
    EXPECT_FALSE(o.isExtendAllowed);
    EXPECT_FALSE(o.isCancelRebootAllowed);
    EXPECT_TRUE(o.preReboot);
    EXPECT_EQ(o.initialCountdown, 1800 * kRebootSecond);
    // 2 hours are 7,200 seconds, times 10,000,000 ticks.
    EXPECT_EQ(o.timeout, 72'000'000'000);
    EXPECT_EQ(o.interactionType, InteractionType::atSpecifiedDateAndTime);
    EXPECT_EQ(o.shutdownDialog, 900'000'000);
    EXPECT_EQ(o.targetPowerState, TargetPowerState::restartThenHibernate);
    // Must be a fatal check, since the next line dereferences the optional.
    ASSERT_TRUE(o.interactiveCutoff);
    EXPECT_EQ(*o.interactiveCutoff, pk::CUtcDateTime::FromRoundTripString("2026-03-01T08:30:00.0000000Z"));
    EXPECT_EQ(o.customStrings, std::string("strings"));
    EXPECT_EQ(o.customIcon, std::string("icon.png"));
}

TEST(RebootSettingsTest, DurationsInTicks) {
    struct Case {
        const char* text;
        int64_t ticks;  // -1: refused
    };
    // PT1.5S keeps its half second, 15,000,000 ticks, but PT0.0001S, 1,000 ticks by arithmetic, is
    // expected to give 0. Weeks, a leading minus, a missing P and a P or PT with nothing after it
    // are refused. A billion days would be 8.64 x 10^20 ticks, while a signed 64-bit count ends
    // near 9.22 x 10^18.
    for (const Case& c : {Case{"PT2H", 72'000'000'000}, Case{"PT1M", 600'000'000}, Case{"PT1.5S", 15'000'000},
                          Case{"PT0.0001S", 0}, Case{"P1D", 864'000'000'000}, Case{"PT0S", 0}, Case{"2H", -1},
                          Case{"P", -1}, Case{"PT", -1}, Case{"-PT1H", -1}, Case{"P1W", -1}, Case{"", -1},
                          // Beyond the tick range (about 29,000 years): no wrap to a negative count.
                          Case{"P1000000000D", -1}}) {
        // Zero is a valid result, so the marker for a refusal has to be negative.
        if (c.ticks >= 0) {
            EXPECT_EQ(CAgentRebootSettings::ParseDuration(c.text), c.ticks) << c.text;
        } else {
            // The refused text is quoted unchanged in the message, so an empty duration shows as
            // two quotes with nothing between them.
            EXPECT_EQ(policytest::FailureOf<pk::CInvalidOperationException>(
                          [&] { CAgentRebootSettings::ParseDuration(c.text); }),
                      std::string("Agent reboot settings error parsing duration '") + c.text + "'")
                << c.text;
        }
    }
    // Minutes and seconds options saturate nothing: a product beyond 64 bits fails as the conversion does.
    struct Decimal {
        const char* attribute;
        const char* failure;
    };
    // A minute is 600,000,000 ticks, so 15,372,286,729 minutes come to 9,223,372,037,400,000,000,
    // just above the 64-bit maximum of 9,223,372,036,854,775,807. The first seconds value passes
    // it by multiplication too, at 9,223,372,036,860,000,000. The second is already too large as a
    // number, and "x" is not a number, hence the other message.
    for (const Decimal& d :
         {Decimal{"extendIncrementMinutes=\"15372286729\"", "Conversion out of range for int64_t"},
          Decimal{"shutdownDialogSeconds=\"922337203686\"", "Conversion out of range for int64_t"},
          Decimal{"shutdownDialogSeconds=\"99999999999999999999\"", "Conversion out of range for int64_t"},
          Decimal{"extendIncrementMinutes=\"x\"", "Cannot convert to int64_t"}}) {
        try {
            Options(d.attribute);
            ADD_FAILURE() << d.attribute;
        } catch (const pk::CArgumentException& e) {
            EXPECT_EQ(e.GetParameterName(), "source") << d.attribute;
            // Only the beginning of the message is compared; rfind with position 0 finds the text
            // nowhere but at the start.
            EXPECT_EQ(e.GetMessage().rfind(d.failure, 0), 0u) << e.GetMessage();
        }
    }
    // One minute less than the refused value gives 9,223,372,036,800,000,000 ticks, which still
    // fits. Together the two pin the exact limit.
    EXPECT_EQ(Options("extendIncrementMinutes=\"15372286728\"").extendIncrement, 15372286728 * 600'000'000);
}

TEST(RebootSettingsTest, EnumerationTextsAreExact) {
    EXPECT_EQ(RebootActionExt::Parse("always"), RebootAction::always);
    EXPECT_EQ(TargetPowerStateExt::Parse("restartThenHibernate"), TargetPowerState::restartThenHibernate);
    EXPECT_STREQ(TargetPowerStateExt::ToString(TargetPowerState::restartThenShutdown), "restartThenShutdown");
    EXPECT_STREQ(InteractionTypeExt::ToString(InteractionType::onLogOff), "onLogOff");
    // Case matters and an empty text is no value. "restartThenShutdown" goes to the power state
    // parser, which refuses it although ToString produces it, so for that value writing and
    // parsing are not a round trip.
    for (const char* text : {"Always", "ALWAYS", "", "restartThenShutdown"}) {
        try {
            if (std::string(text) == "restartThenShutdown")
                TargetPowerStateExt::Parse(text);
            else
                RebootActionExt::Parse(text);
            ADD_FAILURE() << text;
        } catch (const pk::CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParameterName(), "value");
            EXPECT_EQ(e.GetActualValue(), text);
            EXPECT_EQ(e.GetFunctionName(), "Parse");
        }
    }
    try {
        // The cast makes a value with no text of its own; ToString must throw for it and not
        // return some fallback.
        RebootActionExt::ToString(static_cast<RebootAction>(3));
        ADD_FAILURE();
    } catch (const pk::CArgumentOutOfRangeException& e) {
        EXPECT_EQ(e.GetFunctionName(), "ToString");
    }
}

TEST(RebootSettingsTest, V2ReadsTheLevelsOfTheDeviceType) {
    // Two elements match "workstation" exactly. The one written "Workstation" differs in case and
    // must add nothing, neither its minimum of 1 nor its level 7.
    const std::string document =
        "<agentRebootSettings>"
        "<rebootSettings deviceType=\"server\" minimumLevel=\"5\"><level criticality=\"9\"/></rebootSettings>"
        "<rebootSettings deviceType=\"workstation\" minimumLevel=\"200\">"
        "  <level criticality=\"100\" action=\"always\"><rebootOptions timeout=\"PT1H\"/></level>"
        "  <level criticality=\"150\"/>"
        "  <level criticality=\"300\" action=\"always\"><rebootOptions rebootAction=\"whenRequired\"/></level>"
        "  <level criticality=\"400\"><other/><rebootOptions timeout=\"PT1H\"/></level>"
        "</rebootSettings>"
        "<rebootSettings deviceType=\"Workstation\" minimumLevel=\"1\"><level "
        "criticality=\"7\"><x/></level></rebootSettings>"
        "<rebootSettings deviceType=\"workstation\"><level "
        "criticality=\"500\"><rebootOptions/></level></rebootSettings>"
        "</agentRebootSettings>";
    const auto s = ReadV2(document);
    // The second matching element overwrites the minimum (absent: none) and appends its levels.
    EXPECT_EQ(s.minimumLevel, 0xFFFFFFFFu);
    // 150 is missing because its level is self-closed. 100 stays although its element sets a
    // minimum of 200: the minimum is recorded and does not filter the levels.
    EXPECT_EQ(s.GetDefinedCriticalityLevels(), (std::vector<uint32_t>{100, 300, 400, 500}));
    // The options name no action here, so the one on the level applies.
    EXPECT_EQ(s.levels[0].options.rebootAction, RebootAction::always);
    EXPECT_EQ(s.levels[0].options.timeout, 3600 * kRebootSecond);
    // Here both are given, "always" on the level and "whenRequired" in the options, and the
    // options win.
    EXPECT_EQ(s.levels[1].options.rebootAction, RebootAction::whenRequired);
    // A first child that is not "rebootOptions" leaves the defaults.
    EXPECT_EQ(s.levels[2].options.timeout, AgentRebootOptions::Default().timeout);

    const auto server = ReadV2(document, "server");
    EXPECT_EQ(server.minimumLevel, 5u);
    EXPECT_TRUE(server.levels.empty());  // its only level is self-closed

    const auto none = ReadV2(
        "<agentRebootSettings><rebootSettings deviceType=\"server\" minimumLevel=\"1\">"
        "<level criticality=\"1\"><rebootOptions/></level></rebootSettings></agentRebootSettings>");
    EXPECT_EQ(none.minimumLevel, 0xFFFFFFFFu);
    // The recorder has to exist before the lookup, or the line would be written unseen.
    bxtest::TraceLines lines;
    // With no levels at all, a lookup falls back to the defaults for a criticality such as 42 and
    // leaves a trace line.
    EXPECT_EQ(none.GetRebootOptions(42).timeout, AgentRebootOptions::Default().timeout);
    EXPECT_EQ(lines.Count("No reboot options available - returning default options"), 1u);
}

TEST(RebootSettingsTest, LegacyGivesThreeLevelsOfTheSameOptions) {
    const auto s = ReadLegacy(
        "<agentRebootSettings><server action=\"never\"/><workstation action=\"always\"/>"
        "</agentRebootSettings>");
    // The legacy layout has no criticality, so its single set of options is stored under three
    // fixed levels and lookups work as they do for V2.
    EXPECT_EQ(s.GetDefinedCriticalityLevels(), (std::vector<uint32_t>{100, 200, 300}));
    EXPECT_EQ(s.minimumLevel, 0xFFFFFFFFu);
    for (const auto& level : s.levels) {
        // The action comes from the workstation element; the "never" on the server element must
        // not leak in.
        EXPECT_EQ(level.options.rebootAction, RebootAction::always);
        EXPECT_EQ(level.options.timeout, AgentRebootOptions::Default().timeout);
    }
    const auto withOptions = ReadLegacy(
        "<agentRebootSettings><workstation><rebootOptions "
        "shutdownDialogSeconds=\"5\"/></workstation></agentRebootSettings>",
        "workstation");
    EXPECT_EQ(withOptions.GetRebootOptions(200).shutdownDialog, 5 * kRebootSecond);
    // No action attribute is present, so the default stays even though other options were read.
    EXPECT_EQ(withOptions.GetRebootOptions(200).rebootAction, RebootAction::never);
    try {
        // Levels exist but none is 150. The lookup wants an exact match and throws, without moving
        // to 100 or 200 and without the defaults used for empty settings.
        withOptions.GetRebootOptions(150);
        ADD_FAILURE();
    } catch (const pk::CArgumentException& e) {
        EXPECT_EQ(e.GetParameterName(), "criticalitiLevel");
        EXPECT_EQ(e.GetMessage(), "No valid criticality level 150 found");
        EXPECT_EQ(e.GetFunctionName(), "GetRebootOptions");
    }
}

TEST(RebootSettingsTest, RefusalsKeepWhatWasRead) {
    struct Case {
        std::string document;
        // The exact message, or one of two marks: "" expects an out-of-range exception about
        // "value", and "*" accepts any pk::CException, provided that an out-of-range one names
        // "source".
        std::string failure;
        size_t levelsKept;
    };
    // A level is stored only once its options have been read. In the third case level 1 is
    // complete and stays, while level 2 fails on its timeout and is not added. The document that
    // breaks off inside its first level therefore keeps none.
    const Case cases[] = {
        {"<agentRebootSettings><rebootSettings><level criticality=\"1\"/></rebootSettings></agentRebootSettings>",
         "Attribute 'deviceType' not found", 0},
        {"<agentRebootSettings><rebootSettings deviceType=\"workstation\"><level "
         "criticality=\"1\"><rebootOptions/></level>"
         "<level><rebootOptions/></level></rebootSettings></agentRebootSettings>",
         "Attribute 'criticality' not found", 1},
        {"<agentRebootSettings><rebootSettings deviceType=\"workstation\"><level "
         "criticality=\"1\"><rebootOptions/></level>"
         "<level criticality=\"2\"><rebootOptions timeout=\"2 hours\"/></level></rebootSettings></agentRebootSettings>",
         "Agent reboot settings error parsing duration '2 hours'", 1},
        {"<agentRebootSettings><rebootSettings deviceType=\"workstation\" minimumLevel=\"-1\"><level/></rebootSettings>"
         "</agentRebootSettings>",
         "*", 0},
        {"<agentRebootSettings><rebootSettings deviceType=\"workstation\"><level criticality=\"1\">"
         "<rebootOptions interactiveCutoff=\"tomorrow\"/></level></rebootSettings></agentRebootSettings>",
         "*", 0},
        {"<agentRebootSettings><rebootSettings deviceType=\"workstation\"><level criticality=\"1\" action=\"Always\">"
         "<rebootOptions/></level></rebootSettings></agentRebootSettings>",
         "", 0},
        {"<agentRebootSettings><rebootSettings deviceType=\"workstation\"><level criticality=\"1\">", "Failed to read",
         0},
        {"<somethingElse/>", "Unexpected element", 0},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes(c.document.begin(), c.document.end());
        pk::CXmlReader reader(bytes);
        // Declared outside the try block so that it outlives the exception and its levels can be
        // counted.
        CAgentRebootSettings settings;
        try {
            settings.ReadV2Format(reader, "workstation");
            ADD_FAILURE() << c.document;
        } catch (const pk::CArgumentOutOfRangeException& e) {
            EXPECT_TRUE(c.failure == "" || c.failure == "*") << c.document;
            // "value" comes from parsing an enumeration text, "source" from converting a number or
            // a date.
            EXPECT_EQ(e.GetParameterName(), c.failure == "" ? "value" : "source") << c.document;
        } catch (const pk::CException& e) {
            if (c.failure != "*") {
                EXPECT_EQ(e.GetMessage(), c.failure) << c.document;
            }
        }
        // Stands after the handlers so that the count is checked whichever of them ran.
        EXPECT_EQ(settings.levels.size(), c.levelsKept) << c.document;
    }
}

}  // namespace

}  // namespace reboot_settings_tests
