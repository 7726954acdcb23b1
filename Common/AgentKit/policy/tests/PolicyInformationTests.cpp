// The two parts that belong to the policy model itself: the policy's identity and the capability versions.
#include <gtest/gtest.h>

#include <vector>

#include "Common/AgentKit/policy/Policy.h"
#include "Common/PlatformKit/core/Exception.h"
#include "PartReading.h"
#include "tests/support/TraceLines.h"

namespace {

using ak::policy::CCapabilityVersion;
using ak::policy::CPolicyInformation;
using policytest::FailureOf;
using policytest::ReadPart;

// Passing false leaves the reader at the very start of the document, so CPolicyInformation::Read
// has to get past the XML declaration and any outer elements to find the policy element by itself.
CPolicyInformation ReadInformation(const std::string& document) {
    return ReadPart<CPolicyInformation>(document, false);
}

// ReadPart needs a type with a Read member; the capability list comes from a free function that
// returns it, so the reader is built here, again without moving to the content first.
std::vector<CCapabilityVersion> ReadCapabilities(const std::string& document) {
    const std::vector<uint8_t> bytes(document.begin(), document.end());
    pk::CXmlReader reader(bytes);
    return ak::policy::ReadCapabilityVersions(reader);
}

// The policy element sits two levels deep and the later one named "second" must not override it.
// The id is in braces and lower case, the version is 32 digits without dashes, and both must
// parse; 4294967295 is the largest value that ver holds.
TEST(PolicyInformationTest, TheFirstPolicyElementAnywhereGivesTheIdentity) {
    const auto info = ReadInformation(
        "<?xml version=\"1.0\"?><outer><inner><policy name=\"Servers &amp; more\" ver=\"4294967295\" "
        "id=\"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}\" console=\" any text \" "
        "version=\"0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4E\" extra=\"x\"/></inner><policy name=\"second\"/></outer>");
    EXPECT_EQ(info.id, pk::CGuid("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
    EXPECT_EQ(info.ver, 4294967295u);
    EXPECT_EQ(info.name, "Servers & more");
    EXPECT_EQ(info.console, " any text ");
    EXPECT_EQ(info.version, pk::CGuid("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4E"));

    // Attributes that are missing leave their defaults: ver 0, an empty Guid and an empty name.
    const auto bare = ReadInformation("<policy other=\"1\"/>");
    EXPECT_EQ(bare.ver, 0u);
    EXPECT_EQ(bare.id, pk::CGuid());
    EXPECT_TRUE(bare.name.empty());
}

TEST(PolicyInformationTest, Refusals) {
    struct Case {
        const char* document;
        const char* failure;
    };
    // An empty version is refused, not taken as an empty Guid. For ver, -1 and 4294967296 lie just
    // outside the unsigned 32-bit range. In the last case the policy element is good, but the
    // unclosed element after it still fails the read, so the document is read beyond the policy.
    for (const Case& c : {Case{"<information/>", "Reader must be positioned on an element or attribute"},
                          Case{"<policy id=\"1234\"/>", "Invalid Guid format for argument value: '1234'"},
                          Case{"<policy version=\"\"/>", "Invalid Guid format for argument value: ''"},
                          Case{"<policy ver=\"-1\"/>", "-1"}, Case{"<policy ver=\"4294967296\"/>", "4294967296"},
                          Case{"<policy/><after>", "Failed to read"}}) {
        std::string what = "<none>";
        try {
            ReadInformation(c.document);
        } catch (const pk::CException& e) {
            what = e.what();
        }
        EXPECT_NE(what.find(c.failure), std::string::npos) << c.document << ": " << what;
    }
}

// The capability nested in a group counts, the one after the closing capabilities tag does not,
// which makes three. The one without attributes is traced once and still gets an entry with an
// empty type.
TEST(CapabilityVersionsTest, EveryCapabilityInDocumentOrder) {
    bxtest::TraceLines traces;
    const auto list = ReadCapabilities(
        "<doc><capabilities><capability type=\"a\" versionName=\"n\" versionId=\"12345678-1234-1234-1234-"
        "123456789abc\" version=\"-2147483648\" extra=\"x\"/><group><capability version=\"3\"/></group>"
        "<capability/></capabilities><capability type=\"after\"/></doc>");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].type, "a");
    EXPECT_EQ(list[0].versionName, "n");
    EXPECT_EQ(list[0].versionId, pk::CGuid("12345678-1234-1234-1234-123456789ABC"));
    EXPECT_EQ(list[0].version, INT32_MIN);
    EXPECT_EQ(list[1].version, 3);
    EXPECT_EQ(list[2].type, "");
    EXPECT_EQ(traces.Count("Capability element without attributes."), 1u);
}

// Reading is all or nothing: the good capability "a" ahead of the bad versionId is dropped too.
// Failures are traced, not thrown, even for an empty document; 2147483648 is one more than a
// signed 32-bit version can hold.
TEST(CapabilityVersionsTest, AnyFailureEmptiesTheWholeList) {
    struct Case {
        const char* document;
        const char* trace;
    };
    for (const Case& c : {Case{"<capabilities><capability type=\"a\"/><capability versionId=\"x\"/></capabilities>",
                               "Unable to read capability versions. Error: "},
                          Case{"<capabilities><capability version=\"2147483648\"/></capabilities>",
                               "Unable to read capability versions. Error: "},
                          Case{"<capabilities><capability type=\"a\"/>", "Unable to read capability versions. Error: "},
                          Case{"<other/>", "Unable to read capability versions. Error: "},
                          Case{"", "Unable to read capability versions. Error: "},
                          Case{"<capabilities/>", "Empty capabilities element."}}) {
        // Made anew in each round, because the cases share trace texts and each expects exactly
        // one.
        bxtest::TraceLines traces;
        EXPECT_TRUE(ReadCapabilities(c.document).empty()) << c.document;
        EXPECT_EQ(traces.CountContaining(c.trace), 1u) << c.document;
    }
}

}  // namespace
