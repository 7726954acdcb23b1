// The package's own texts: what the parsers take, what they refuse, and that the written form reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/pkginstall/PackageFormat.h"

namespace {

using namespace pkginstall;

// Has the form of a SHA-256 digest in a Bom, 64 lowercase hexadecimal digits; the parser does not
// compare it with any payload.
const std::string kDigest(64, 'a');

TEST(PackageTexts, BomReadsBackWhatItWrites) {
    // Folders come before their contents, as the parser requires. "bin/a b" shows that a space
    // does not split a field, the empty file that a size of 0 is taken, and 16 GiB, or 17179869184
    // bytes, is the largest accepted size: the next test refuses one byte more.
    const std::vector<BomEntry> entries = {
        {EntryKind::folder, "bin", 0755, 0, "", ""},
        {EntryKind::file, "bin/tool", 04755, 12, kDigest, ""},
        {EntryKind::link, "bin/current", 0, 0, "", "tool"},
        {EntryKind::link, "bin/absolute", 0, 0, "", "/usr/bin/env"},
        {EntryKind::folder, "bin/a b", 0700, 0, "", ""},
        {EntryKind::file, "bin/a b/empty", 0600, 0, std::string(64, '0'), ""},
        {EntryKind::file, "top", 0644, 16ull * 1024 * 1024 * 1024, kDigest, ""},
    };
    const std::string text = formatBom(entries);
    // Fixes the written form itself, which a round trip alone would not notice changing. Modes are
    // four octal digits, so 04755 is written as 4755 and 0755 keeps its zero. A file has its size
    // and digest before the path, and a link has neither mode nor size.
    const std::string start = "BOM 1\nd\t0755\tbin\nf\t4755\t12\t" + kDigest + "\tbin/tool\nl\tbin/current\ttool\n";
    EXPECT_EQ(text.substr(0, start.size()), start);
    std::string error;
    const auto read = parseBom(text, error);
    ASSERT_TRUE(read) << error;
    // Must stop the test on a difference, as the loop indexes both lists by the same i.
    ASSERT_EQ(read->size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ((*read)[i].kind, entries[i].kind) << i;
        EXPECT_EQ((*read)[i].path, entries[i].path) << i;
        EXPECT_EQ((*read)[i].mode, entries[i].mode) << i;
        EXPECT_EQ((*read)[i].size, entries[i].size) << i;
        EXPECT_EQ((*read)[i].sha256, entries[i].sha256) << i;
        EXPECT_EQ((*read)[i].linkTarget, entries[i].linkTarget) << i;
    }
    // The header alone is a valid Bom with no entries.
    EXPECT_TRUE(parseBom("BOM 1\n", error)) << "an empty component";
}

// Each text breaks a single rule, so the expected message shows which check caught it and not
// merely that something failed.
TEST(PackageTexts, BomRefusesPathsTheInstallerCouldNotWriteSafely) {
    // Start of a valid Bom whose link points out of the package; the cases add entries below that
    // link.
    const std::string linked = "BOM 1\nd\t0755\tbin\nl\tlink\t/etc\n";
    struct Case {
        std::string text;
        std::string error;
    };
    // The texts run from bad paths over entries below links or files, missing folders and
    // duplicates to malformed fields and a bad frame. A mode must be four octal digits, so 0758,
    // 17777 and 75 all fail, and a size may have no leading zero. The literal with \x01 is split
    // because a following b would be read as part of the hexadecimal escape.
    const std::vector<Case> cases = {
        {"BOM 1\nd\t0755\t../x\n", "'../x' is not a plain relative path"},
        {"BOM 1\nf\t0644\t1\t" + kDigest + "\t/etc/passwd\n", "'/etc/passwd' is not a plain relative path"},
        {"BOM 1\nd\t0755\tbin\nd\t0755\tbin/../../x\n", "'bin/../../x' is not a plain relative path"},
        {"BOM 1\nd\t0755\tbin\nd\t0755\tbin//x\n", "is not a plain relative path"},
        {"BOM 1\nd\t0755\t.\n", "is not a plain relative path"},
        {"BOM 1\nd\t0755\tbin/\n", "is not a plain relative path"},
        {"BOM 1\nd\t0755\ta\x01"
         "b\n",
         "is not a plain relative path"},
        {"BOM 1\nd\t0755\t" + std::string(256, 'n') + "\n", "is not a plain relative path"},
        {linked + "d\t0755\tlink/x\n", "'link/x' lies below a link or a file"},
        {linked + "f\t0644\t1\t" + kDigest + "\tlink/passwd\n", "'link/passwd' lies below a link or a file"},
        {"BOM 1\nf\t0644\t1\t" + kDigest + "\tfile\nd\t0755\tfile/x\n", "'file/x' lies below a link or a file"},
        {"BOM 1\nf\t0644\t1\t" + kDigest + "\tbin/x\n", "'bin/x' lies in a folder the Bom does not list before it"},
        {"BOM 1\nd\t0755\tbin\nd\t0755\tbin\n", "'bin' is listed twice"},
        {"BOM 1\nd\t0755\tbin\nl\tbin\tx\n", "'bin' is listed twice"},
        {"BOM 1\nd\t0758\tbin\n", "not a folder, file or link entry"},
        {"BOM 1\nd\t17777\tbin\n", "not a folder, file or link entry"},
        {"BOM 1\nd\t75\tbin\n", "not a folder, file or link entry"},
        {"BOM 1\nf\t0644\t01\t" + kDigest + "\tx\n", "not a folder, file or link entry"},
        {"BOM 1\nf\t0644\t-1\t" + kDigest + "\tx\n", "not a folder, file or link entry"},
        {"BOM 1\nf\t0644\t17179869185\t" + kDigest + "\tx\n", "not a folder, file or link entry"},
        {"BOM 1\nf\t0644\t1\t" + std::string(64, 'A') + "\tx\n", "not a folder, file or link entry"},
        {"BOM 1\nf\t0644\t1\t" + std::string(63, 'a') + "\tx\n", "not a folder, file or link entry"},
        {"BOM 1\nf\t0644\t1\tx\n", "not a folder, file or link entry"},
        {"BOM 1\nl\tx\t\n", "not a folder, file or link entry"},
        {"BOM 1\nl\tx\ta\rb\n", "the link target holds a control character"},
        {"BOM 1\nd\t0755\tbin\t\n", "not a folder, file or link entry"},
        {"BOM 1\ns\t0755\tbin\n", "not a folder, file or link entry"},
        {"BOM 1\n\n", "not a folder, file or link entry"},
        {"BOM 1\nd\t0755\tbin", "does not end with a line feed"},
        {"", "does not end with a line feed"},
        {"BOM 2\n", "does not start with \"BOM 1\""},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parseBom(c.text, error)) << c.text;
        // Looks for the message anywhere in the error, which may also name the line.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
    }
}

TEST(PackageTexts, PackageInformationNeedsThreePlainValues) {
    std::string error;
    // The version comes before the identifier here, so the order of the keys is free.
    const auto info = parsePackageInfo(
        "version=1.0.1\nidentifier=com.brellix.brellixagent.pkg\n"
        "install-location=/usr/local/com.brellix/BrellixAgent\n",
        error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->identifier, "com.brellix.brellixagent.pkg");
    EXPECT_EQ(info->version, "1.0.1");
    EXPECT_EQ(info->installLocation, "/usr/local/com.brellix/BrellixAgent");
    const auto back = parsePackageInfo(formatPackageInfo(*info), error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->installLocation, info->installLocation);
    // A bare "/" is a valid location although it ends in a slash, while "/usr/local/" below is
    // refused.
    EXPECT_TRUE(parsePackageInfo("identifier=a\nversion=1\ninstall-location=/\n", error));

    // Valid as far as it goes but without an install location, so it is also used alone as the
    // case of a missing key.
    const std::string good = "identifier=com.example\nversion=1.0\n";
    // Besides bad locations, the cases cover identifiers and versions with characters that are not
    // plain, a repeated key, an unknown key, a line without "=", and a last line without its line
    // feed.
    for (const std::string& text : std::vector<std::string>{
             good + "install-location=relative/x\n",
             good + "install-location=/usr/../etc\n",
             good + "install-location=/usr/local/\n",
             good + "install-location=//usr\n",
             good + "install-location=\n",
             good,
             "identifier=.hidden\nversion=1\ninstall-location=/x\n",
             "identifier=a/b\nversion=1\ninstall-location=/x\n",
             "identifier=a\nversion=1 2\ninstall-location=/x\n",
             "identifier=a\nversion=$(id)\ninstall-location=/x\n",
             good + "install-location=/x\nidentifier=b\n",
             good + "install-location=/x\nextra=1\n",
             good + "install-location=/x\nno equals sign\n",
             good + "install-location=/x",
         }) {
        EXPECT_FALSE(parsePackageInfo(text, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(PackageTexts, DistributionNamesDistinctPlainComponents) {
    std::string error;
    const auto ids = parseDistribution("DISTRIBUTION 1\ncom.brellix.branding\ncom.brellix.brellixagent.pkg\n", error);
    ASSERT_TRUE(ids) << error;
    EXPECT_EQ(*ids, (std::vector<std::string>{"com.brellix.branding", "com.brellix.brellixagent.pkg"}));
    EXPECT_EQ(formatDistribution(*ids), "DISTRIBUTION 1\ncom.brellix.branding\ncom.brellix.brellixagent.pkg\n");
    std::string many = "DISTRIBUTION 1\n";
    // The <= makes kMaxComponents + 1 distinct names, one more than allowed, so only the count can
    // be the reason for refusing them.
    for (size_t i = 0; i <= kMaxComponents; ++i) many += "c" + std::to_string(i) + "\n";
    // "a" and "A" count as the same component, so names that differ only in case are refused. An
    // empty list is refused too, unlike a Bom without entries.
    for (const std::string& text : {std::string("DISTRIBUTION 1\n"), std::string("DISTRIBUTION 1\na\nA\n"),
                                    std::string("DISTRIBUTION 1\n../a\n"), std::string("DISTRIBUTION 1\n.a\n"),
                                    std::string("DISTRIBUTION 1\na"), std::string("DISTRIBUTION 2\na\n"), many}) {
        EXPECT_FALSE(parseDistribution(text, error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

TEST(PackageTexts, PartNamesAndChunks) {
    // The first number is the entry's index in the Bom and the second the chunk within that file,
    // both counted from 0.
    EXPECT_EQ(payloadPart("com.x", 3, 1), "com.x/Payload/3/1");
    EXPECT_EQ(scriptPart("com.x", kPostinstall), "com.x/Scripts/postinstall");
    EXPECT_EQ(componentPart("com.x", kBomPart), "com.x/Bom");
    // The count is rounded up: an empty file has no payload part at all, a file of exactly
    // kChunkSize bytes has one, and a single byte more starts a second.
    EXPECT_EQ(chunkCount(0), 0u);
    EXPECT_EQ(chunkCount(1), 1u);
    EXPECT_EQ(chunkCount(kChunkSize), 1u);
    EXPECT_EQ(chunkCount(kChunkSize + 1), 2u);
}

}  // namespace
