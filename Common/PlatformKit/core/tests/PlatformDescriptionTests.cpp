/*
 * Pins down how platform tags are parsed, printed, compared and matched. Named tags and four-part
 * texts both go through TryParse, mostly by way of Tag, and results are largely judged by their
 * ToString text. Tests that expect log output hold a TraceLines object, which must exist before
 * the traced call and is drained with Take after each case. SelectMatch is driven from a table
 * whose tags are parsed the same way, so a change in parsing can also show up there.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/PlatformKit/core/PlatformDescription.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TraceLines.h"

namespace {

using pk::Architecture;
using pk::CPlatformDescription;
using pk::OSDistributionType;
using pk::OSType;

// Throws when the text does not parse, so a mistyped tag in a table fails its test with the tag in
// the message instead of dereferencing an empty optional.
CPlatformDescription Tag(const std::string& tag) {
    const auto parsed = CPlatformDescription::TryParse(tag);
    if (!parsed.has_value()) throw std::runtime_error("tag did not parse: " + tag);
    return *parsed;
}

TEST(PlatformDescriptionTest, FixedTags) {
    // Each short name stands for a full os:distribution:version:architecture text, and printing
    // gives that text, not the name. Most Linux versions end in "*" and so match by prefix, but
    // the two Amazon entries, "2" and "2023", have none and match only that exact version.
    const std::pair<const char*, const char*> cases[] = {
        {"Win32", "windows:*:*:x86"},
        {"Win64", "windows:*:*:x64"},
        {"AnyCpu", "windows:*:*:misl"},
        {"Mac64", "macos:*:*:x64"},
        {"RedHat7-64", "linux:redhat:7*:x64"},
        {"RedHat8-64", "linux:redhat:8*:x64"},
        {"RedHat9-64", "linux:redhat:9*:x64"},
        {"Rocky8-64", "linux:rocky:8*:x64"},
        {"Rocky9-64", "linux:rocky:9*:x64"},
        {"CentOS7-64", "linux:centos:7*:x64"},
        {"Ubuntu20-64", "linux:ubuntu:20*:x64"},
        {"Ubuntu22-64", "linux:ubuntu:22*:x64"},
        {"Ubuntu24-64", "linux:ubuntu:24*:x64"},
        {"Oracle7-64", "linux:oracle:7*:x64"},
        {"Oracle8-64", "linux:oracle:8*:x64"},
        {"Oracle9-64", "linux:oracle:9*:x64"},
        {"Sles12-64", "linux:sles:12*:x64"},
        {"Sles15-64", "linux:sles:15*:x64"},
        {"Amzn2-64", "linux:amzn:2:x64"},
        {"Amzn2023-64", "linux:amzn:2023:x64"},
    };
    for (const auto& [tag, printed] : cases) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(Tag(tag).ToString(), printed);
    }
}

TEST(PlatformDescriptionTest, FourPartTags) {
    const CPlatformDescription redHat = Tag("linux:redhat:8*:x64");
    EXPECT_EQ(redHat.GetOSType(), OSType::Linux);
    EXPECT_EQ(redHat.GetDistribution(), "redhat");
    EXPECT_EQ(redHat.GetVersion(), "8*");
    EXPECT_EQ(redHat.GetArchitecture(), Architecture::X64);
    EXPECT_EQ(redHat.ToString(), "linux:redhat:8*:x64");

    // An unknown system or architecture does not fail the parse: it becomes Unknown and prints as
    // "unknown", so "foo" and "baz" are lost. Distribution and version are free text and are kept
    // as written.
    const CPlatformDescription unknown = Tag("foo:bar:1.0:baz");
    EXPECT_EQ(unknown.GetOSType(), OSType::Unknown);
    EXPECT_EQ(unknown.GetDistribution(), "bar");
    EXPECT_EQ(unknown.GetVersion(), "1.0");
    EXPECT_EQ(unknown.GetArchitecture(), Architecture::Unknown);
    EXPECT_EQ(unknown.ToString(), "unknown:bar:1.0:unknown");

    // Empty fields are accepted too. ":::" splits into four empty parts, so it parses, and the
    // empty distribution and version print as nothing between the colons.
    EXPECT_EQ(Tag("linux::8*:x64").GetDistribution(), "");
    EXPECT_EQ(Tag(":::").ToString(), "unknown:::unknown");
}

// The messages of the lines the core traces while a test runs. The logger is made without the agent
// configuration, as the other tests of this program make it.
struct CoreLogger {
    CoreLogger() { bxtest::useFixedLog(std::string("com.example.coretests"), 3, false); }
};
// Base classes are constructed in the order listed, so CoreLogger sets up the logger before
// bxtest::TraceLines is built. Swapping the two would reverse that.
class TraceLines : CoreLogger, public bxtest::TraceLines {};

bool EndsWith(const std::string& text, const std::string& suffix) {
    // The size test has to come first: with a text shorter than the suffix, the unsigned
    // subtraction would wrap and compare would throw std::out_of_range.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(PlatformDescriptionTest, UnrecognisedTagsGiveEmptyWithAnErrorLine) {
    TraceLines trace;
    // These cover wrong letter case of a known name, three and five parts instead of four, empty
    // text and a trailing space. None of them is trimmed or folded into a valid tag.
    for (const char* tag : {"win64", "WIN64", "a:b:c", "a:b:c:d:e", "", "Mac64 "}) {
        SCOPED_TRACE(tag);
        EXPECT_FALSE(CPlatformDescription::TryParse(tag).has_value());
        // Take empties the record, so each round sees only the line of its own tag. ASSERT
        // protects the lines[0] accesses that follow.
        const auto lines = trace.Take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(0, 2), "E ");
        // Only the start and the end of the line are compared, because the source file and line
        // number in between change with edits to the core.
        EXPECT_TRUE(EndsWith(lines[0], std::string(" Unsupported platform tag: '") + tag + "'")) << lines[0];
    }
    EXPECT_TRUE(CPlatformDescription::TryParse("Win64").has_value());
    EXPECT_TRUE(trace.Take().empty());
}

TEST(PlatformDescriptionTest, TypeTextsAreExact) {
    // Each system has two accepted spellings, the printed one and a capitalised name, and nothing
    // else is folded: "macos" and "Mac" are read, while "mac" and "LINUX" give Unknown.
    const std::pair<const char*, OSType> osTypes[] = {
        {"aix", OSType::Aix},         {"Aix", OSType::Aix},         {"hpux", OSType::Hpux},
        {"Hpux", OSType::Hpux},       {"linux", OSType::Linux},     {"Linux", OSType::Linux},
        {"macos", OSType::Mac},       {"Mac", OSType::Mac},         {"sunos", OSType::Solaris},
        {"Solaris", OSType::Solaris}, {"windows", OSType::Windows}, {"Windows", OSType::Windows},
        {"LINUX", OSType::Unknown},   {"mac", OSType::Unknown},     {"", OSType::Unknown},
    };
    for (const auto& [text, value] : osTypes) EXPECT_EQ(pk::ParseOSType(text), value) << text;
    // A null pointer is a valid argument here and gives Unknown, the same as unrecognised text.
    EXPECT_EQ(pk::ParseOSType(nullptr), OSType::Unknown);

    const std::pair<const char*, Architecture> architectures[] = {
        {"misl", Architecture::Misl}, {"Any", Architecture::Misl},    {"x86", Architecture::X86},
        {"x64", Architecture::X64},   {"amd64", Architecture::X64},   {"x86_64", Architecture::X64},
        {"ppc", Architecture::Ppc},   {"sparc", Architecture::Sparc}, {"ia64", Architecture::Ia64},
        {"arm", Architecture::Arm},   {"Arm", Architecture::Unknown}, {"X64", Architecture::Unknown},
    };
    for (const auto& [text, value] : architectures) EXPECT_EQ(pk::ParseArchitecture(text), value) << text;

    // Arm is written "Arm" and read back only from "arm".
    const CPlatformDescription arm(OSType::Mac, "14*", Architecture::Arm, OSDistributionType::Unknown);
    EXPECT_EQ(arm.ToString(), "macos:unknown:14*:Arm");
    EXPECT_EQ(Tag("macos:unknown:14*:Arm").GetArchitecture(), Architecture::Unknown);
    EXPECT_EQ(Tag("macos:unknown:14*:arm").GetArchitecture(), Architecture::Arm);
}

TEST(PlatformDescriptionTest, ConstructionAndDefaults) {
    // A default description has "*" for distribution and version but "unknown" for system and
    // architecture, so its two halves use different words for an unset value.
    EXPECT_EQ(CPlatformDescription().ToString(), "unknown:*:*:unknown");
    EXPECT_EQ(CPlatformDescription(OSType::Linux, "8.6", Architecture::X64, OSDistributionType::RedHat).ToString(),
              "linux:redhat:8.6:x64");
    EXPECT_EQ(CPlatformDescription(OSType::Linux, "2", Architecture::X64, OSDistributionType::Amzn).ToString(),
              "linux:amzn:2:x64");
    // Enum values forced in by a cast print as "unknown" instead of failing. The constructor that
    // takes the distribution as text keeps it unchanged, which is why "x" survives in the next
    // check.
    EXPECT_EQ(
        CPlatformDescription(OSType::Linux, "1", Architecture::X64, static_cast<OSDistributionType>(8)).ToString(),
        "linux:unknown:1:x64");
    EXPECT_EQ(CPlatformDescription(static_cast<OSType>(7), "1", static_cast<Architecture>(8), "x").ToString(),
              "unknown:x:1:unknown");
}

TEST(PlatformDescriptionTest, OrderAndEqualityFollowTheText) {
    // Equality compares what the descriptions say and not how they were made: the named tag
    // expands to the same four parts.
    EXPECT_TRUE(Tag("Mac64") == Tag("macos:*:*:x64"));
    EXPECT_TRUE(Tag("linux:redhat:8*:x64") < Tag("macos:*:*:x64"));
    // An element must not sort before itself, as ordered containers and std::sort require of
    // operator<.
    EXPECT_FALSE(Tag("Mac64") < Tag("Mac64"));
}

// One row of the selection table. The platform and candidates are tag texts that go through Tag,
// so a row may mix short names and four-part texts; chosen is the printed form, so it has to be a
// four-part text even when a short name wins.
struct SelectCase {
    const char* name;
    const char* platform;
    std::vector<const char*> candidates;
    const char* chosen;             // nullptr: empty
    const char* warning = nullptr;  // the warning line of an ambiguous choice
};

// Only the fixed part of the warning. The check adds the leading space and the quoted platform
// text, so a change of wording in the core has to be repeated here.
constexpr const char* kAmbiguousExact = "Ambiguous exact version match for platform";
constexpr const char* kAmbiguousWildcard = "Ambiguous wildcard version match for platform";

// System and architecture must be equal, and a candidate's distribution must be equal or "*".
// Among those left, an exact version beats every wildcard. Without an exact one, the longest
// prefix before "*" wins. Two different candidates at the same best rank give an empty result and
// a warning, while repeated equal ones count once.
TEST(PlatformDescriptionTest, SelectMatch) {
    TraceLines trace;
    // For platform version 14.2.1, "*" has a prefix of length 0 and "14*" one of length 2, so
    // "14*" is chosen. For 8.6, "linux:redhat:8*:x64" and "linux:*:8*:x64" both have length 1;
    // naming the distribution gives no advantage, so the choice is ambiguous. Once two exact
    // versions tie, a matching wildcard does not break the tie.
    const SelectCase cases[] = {
        {"longer prefix wins", "macos:*:14.2.1:x64", {"Mac64", "macos:*:14*:x64"}, "macos:*:14*:x64"},
        {"exact beats wildcard",
         "macos:*:14.2.1:x64",
         {"Mac64", "macos:*:14*:x64", "macos:*:14.2.1:x64"},
         "macos:*:14.2.1:x64"},
        {"other major does not match", "macos:*:14.2.1:x64", {"macos:*:15*:x64", "macos:*:14*:x64"}, "macos:*:14*:x64"},
        {"equal prefixes are ambiguous",
         "linux:redhat:8.6:x64",
         {"linux:redhat:8*:x64", "linux:*:8*:x64"},
         nullptr,
         kAmbiguousWildcard},
        {"a fixed tag for the distribution",
         "linux:redhat:8.6:x64",
         {"RedHat7-64", "RedHat8-64", "Rocky8-64"},
         "linux:redhat:8*:x64"},
        {"duplicates count once", "linux:redhat:8.6:x64", {"RedHat8-64", "linux:redhat:8*:x64"}, "linux:redhat:8*:x64"},
        {"duplicate exact counts once",
         "macos:*:14.2:x64",
         {"macos:*:14.2:x64", "macos:*:14.2:x64"},
         "macos:*:14.2:x64"},
        {"two exact are ambiguous",
         "linux:redhat:8.6:x64",
         {"linux:redhat:8.6:x64", "linux:*:8.6:x64"},
         nullptr,
         kAmbiguousExact},
        {"ambiguous exact ignores wildcards",
         "linux:redhat:8.6:x64",
         {"linux:redhat:8.6:x64", "linux:*:8.6:x64", "linux:redhat:8.6*:x64"},
         nullptr,
         kAmbiguousExact},
        {"exact Amazon version", "linux:amzn:2.0:x64", {"Amzn2-64", "Amzn2023-64"}, nullptr},
        {"Amazon 2", "linux:amzn:2:x64", {"Amzn2-64", "Amzn2023-64"}, "linux:amzn:2:x64"},
        {"architecture must match", "macos:*:14.2:Arm", {"Mac64"}, nullptr},
        {"distribution must match unless *",
         "linux:ubuntu:22.04:x64",
         {"RedHat8-64", "linux:*:22*:x64"},
         "linux:*:22*:x64"},
        {"empty distribution matches only empty", "linux::8.6:x64", {"linux::8*:x64"}, "linux::8*:x64"},
        {"empty distribution refused elsewhere", "linux:redhat:8.6:x64", {"linux::8*:x64"}, nullptr},
        {"platform version shorter than prefix", "linux:sles:1:x64", {"Sles12-64"}, nullptr},
        {"empty version matches only empty", "macos:*::x64", {"macos:*::x64", "macos:*:1:x64"}, "macos:*::x64"},
        {"no candidates", "macos:*:14:x64", {}, nullptr},
    };
    for (const SelectCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CPlatformDescription> candidates;
        for (const char* tag : c.candidates) candidates.push_back(Tag(tag));
        const auto chosen = pk::SelectMatch(candidates, Tag(c.platform));
        const auto lines = trace.Take();
        if (c.chosen == nullptr) {
            // The streamed text is evaluated only when the check fails, that is, when chosen holds
            // a value, so the dereference never meets an empty optional.
            EXPECT_FALSE(chosen.has_value()) << chosen->ToString();
            if (c.warning != nullptr) {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0].substr(0, 2), "W ");
                // The row's own platform text can be compared with the logged one because the
                // platforms in the ambiguous rows are already in printed form.
                EXPECT_TRUE(EndsWith(lines[0], std::string(" ") + c.warning + ": '" + c.platform + "'")) << lines[0];
            } else {
                EXPECT_TRUE(lines.empty());
            }
        } else {
            // A successful choice must log nothing, so duplicates that collapse into one candidate
            // must not cause an ambiguity warning either.
            EXPECT_TRUE(lines.empty());
            ASSERT_TRUE(chosen.has_value());
            EXPECT_EQ(chosen->ToString(), c.chosen);
        }
    }
}

}  // namespace
