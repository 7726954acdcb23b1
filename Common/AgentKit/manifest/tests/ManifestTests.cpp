// Package manifests from XML bytes: roots, items of both kinds, digests, file types, lookups and every
// refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/AgentKit/manifest/Manifest.h"
#include "Common/PlatformKit/core/Exception.h"

namespace {

using namespace ak::manifest;

// The braces pick the iterator-range constructor, so the bytes are the characters of the text
// without a terminating null.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

CManifest Create(const std::string& text) { return CManifest::Create(Bytes(text)); }

constexpr const char* kTimestamp = "2026-05-01T10:00:00.0000000Z";

// Wraps the content in a declaration and a document element with a valid timestamp, so a test only
// has to spell out the part it is about. The root name can be changed to try the accepted ones.
std::string Manifest(const std::string& content, const std::string& root = "protectManifest") {
    return "<?xml version=\"1.0\"?><" + root + " timestamp=\"" + kTimestamp + "\">" + content + "</" + root + ">";
}

// The file carries every known attribute plus an unknown "other", which must do no harm. The
// package carries few, among them a packageRef that must not arrive.
TEST(ManifestTest, ItemsOfBothKindsWithEveryAttribute) {
    const auto m = Create(Manifest(
        "<files><file key=\"agent\" name=\"agent.pkg\" description=\"The agent\" version=\"7.1.2\" "
        "dateTime=\"2026-04-30T08:00:00.0000000Z\" size=\"18446744073709551615\" type=\"SignedPackage\" "
        "downloadUri=\"https://dl.example.com/agent.pkg\" packageRef=\"ref-1\" other=\"x\">"
        "<digest algorithm=\"SHA256\" value=\"AQID\"/><nested><digest algorithm=\"sha1\" value=\"!!!\"/></nested>"
        "</file></files>"
        "<packages><package key=\"engine\" type=\"Dmg\" packageRef=\"ignored\"/></packages>"));
    EXPECT_EQ(m.timestamp, pk::CUtcDateTime::FromRoundTripString(kTimestamp));
    ASSERT_EQ(m.items.size(), 2u);
    const CManifestItem& file = m.items[0];
    EXPECT_EQ(file.key, "agent");
    EXPECT_EQ(file.name, "agent.pkg");
    EXPECT_EQ(file.description, "The agent");
    EXPECT_EQ(file.version, "7.1.2");
    EXPECT_EQ(file.itemType, ItemType::File);
    EXPECT_EQ(file.fileType, FileType::SignedPackage);
    EXPECT_EQ(file.dateTime, pk::CUtcDateTime::FromRoundTripString("2026-04-30T08:00:00.0000000Z"));
    // This is 2^64 - 1, the largest value the field can hold, so the size must pass through
    // without a signed or floating-point step.
    EXPECT_EQ(file.size, 18446744073709551615ull);
    EXPECT_EQ(file.downloadUri.ToString(), "https://dl.example.com/agent.pkg");
    // An optional equals a plain string only if it has a value, so this checks presence and text
    // at once.
    EXPECT_EQ(file.packageRef, std::string("ref-1"));
    ASSERT_EQ(file.digests.size(), 2u);
    EXPECT_EQ(file.digests[0].algorithm, "SHA256");
    // "AQID" is four Base64 characters of six bits each, 24 bits in all, which make the three
    // bytes 1, 2 and 3.
    EXPECT_EQ(file.digests[0].value, (std::vector<uint8_t>{1, 2, 3}));
    // A nested digest counts; a value that does not decode is empty.
    EXPECT_EQ(file.digests[1].algorithm, "sha1");
    EXPECT_TRUE(file.digests[1].value.empty());
    const CManifestItem& package = m.items[1];
    EXPECT_EQ(package.itemType, ItemType::Package);
    EXPECT_EQ(package.fileType, FileType::Dmg);
    // The package was written with packageRef="ignored", so this proves that the attribute is
    // dropped and not merely missing.
    EXPECT_FALSE(package.packageRef);
}

TEST(ManifestTest, DefaultsOfAnItemWithoutAttributes) {
    const auto m = Create(Manifest("<files><file/></files><packages><package></package></packages>"));
    ASSERT_EQ(m.items.size(), 2u);
    for (const auto& item : m.items) {
        EXPECT_EQ(item.key, "");
        EXPECT_EQ(item.fileType, FileType::Unknown);
        EXPECT_EQ(item.size, 0u);
        EXPECT_EQ(item.dateTime, pk::CUtcDateTime::MinValue());
        EXPECT_EQ(item.description, "Description not available");
        EXPECT_TRUE(item.digests.empty());
    }
    // The kinds differ here: a file without the attribute has a reference that is an empty string,
    // a package has no reference at all.
    EXPECT_EQ(m.items[0].packageRef, std::string());
    EXPECT_FALSE(m.items[1].packageRef);
}

// Besides each known text, this tries wrong case ("dmg", "DMG"), a trailing blank ("Dmg ") and the
// empty text, which must all give Unknown and not throw.
TEST(ManifestTest, FileTypesAreExact) {
    struct Case {
        const char* text;
        FileType type;
    };
    for (const Case& c : {Case{"Binary", FileType::Binary}, Case{"CompressedXml", FileType::CompressedXml},
                          Case{"TarDeb", FileType::TarDeb}, Case{"TarRpm", FileType::TarRpm},
                          Case{"WindowsInstaller", FileType::WindowsInstaller},
                          Case{"VersionedContainer", FileType::VersionedContainer}, Case{"Cab", FileType::Cab},
                          Case{"Zip", FileType::Zip}, Case{"Dmg", FileType::Dmg},
                          Case{"SignedPackage", FileType::SignedPackage}, Case{"dmg", FileType::Unknown},
                          Case{"DMG", FileType::Unknown}, Case{"", FileType::Unknown}, Case{"Dmg ", FileType::Unknown}})
        EXPECT_EQ(FileTypeExt::Parse(c.text), c.type) << c.text;
    EXPECT_EQ(FileTypeExt::Parse(nullptr), FileType::Unknown);
    // Pins the number itself, since Parse turns the position in its text table into the enum
    // value.
    EXPECT_EQ(static_cast<int>(FileTypeExt::Parse("Dmg")), 9);
}

// Unknown elements are treated differently by place. Directly under the root, "other" is skipped
// whole and "hidden" is lost with it; inside "files", "group" is walked through and its file "a"
// is found. The closing <files/> shows that a repeated, empty collection is accepted.
TEST(ManifestTest, RootsAreInterchangeableAndOtherElementsAreIgnoredWhole) {
    const std::string content =
        "<other><files><file key=\"hidden\"/></files></other><files><group><file key=\"a\"/></group><file key=\"b\"/>"
        "</files><packages><package key=\"a\"/></packages><files/>";
    for (const char* root : {"protectManifest", "manifest", "partnerManifest"}) {
        const auto m = Create(Manifest(content, root));
        // The three are the files "a" and "b" and the package "a". The later checks index into the
        // list, so a wrong count must stop the test here.
        ASSERT_EQ(m.items.size(), 3u) << root;
        EXPECT_EQ(m.items[0].key, "a");
        EXPECT_EQ(m.items[1].key, "b");
        EXPECT_EQ(m.items[2].key, "a");
        EXPECT_EQ(m.GetItem("a")->itemType, ItemType::File);  // the first of two
        EXPECT_FALSE(m.GetItem("hidden"));
        // Keys are compared with their case, so "A" does not find "a".
        EXPECT_FALSE(m.GetItem("A"));
    }
}

// Each text must make Create throw a pk::CException. An exception of another type is not caught
// here and fails the test.
TEST(ManifestTest, Refusals) {
    struct Case {
        std::string text;
        // The exact message expected, or "*" where any message will do.
        std::string failure;
    };
    // The size 18446744073709551616 is 2^64, one more than the largest accepted value, and " -5"
    // hides its minus behind a blank. The digest inside "x" shows that a nested digest must have
    // its attributes too. The last text breaks off inside an open "file".
    const Case cases[] = {
        {"<?xml version=\"1.0\"?>", "*"},
        {"", "*"},
        {"<catalog timestamp=\"2026-05-01T10:00:00Z\"><files/></catalog>", "Unexpected document element"},
        {"<manifest><files/></manifest>", "Attribute 'timestamp' not found"},
        {"<manifest timestamp=\"yesterday\"><files/></manifest>", "*"},
        {"<manifest timestamp=\"2026-05-01T10:00:00Z\"/>", "Manifest Create Invalid document format"},
        {"<manifest timestamp=\"2026-05-01T10:00:00Z\">text only</manifest>",
         "Manifest Create Invalid document format"},
        {Manifest("<files><file><digest algorithm=\"SHA256\"/></file></files>"), "Attribute 'value' not found"},
        {Manifest("<files><file><x><digest value=\"AQID\"/></x></file></files>"), "Attribute 'algorithm' not found"},
        // Not a size near 2^64.
        {Manifest("<files><file size=\"-1\"/></files>"), "*"},
        {Manifest("<files><file size=\" -5\"/></files>"), "*"},
        {Manifest("<files><file size=\"18446744073709551616\"/></files>"), "*"},
        {Manifest("<files><file dateTime=\"soon\"/></files>"), "*"},
        {"<manifest timestamp=\"2026-05-01T10:00:00Z\"><files><file>", "Failed to read"},
    };
    for (const Case& c : cases) {
        try {
            Create(c.text);
            // Reached only when Create returned normally. The failure does not end the test, so
            // the remaining cases still run, and the text tells which one it was.
            ADD_FAILURE() << c.text;
        } catch (const pk::CException& e) {
            if (c.failure != "*") {
                EXPECT_EQ(e.GetMessage(), c.failure) << c.text;
            }
        }
    }
}

}  // namespace
