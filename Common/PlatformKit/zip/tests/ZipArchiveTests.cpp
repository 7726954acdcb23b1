/*
 * Checks the archive class against zip files written to a temporary folder: lookups and extraction
 * on a good archive, then failures on opening and on reading an entry. The failure tests catch the
 * exception with argumentFailure and look at its fields. The error numbers come from the platform
 * reader, so these tests pin its messages along with the facade's own.
 */
#include "Common/PlatformKit/zip/ZipArchive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/zip/ZipArchiveReader.h"
#include "tests/support/ZipTestSupport.h"

using namespace ziptest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class CZipArchiveTest : public TempFolderTest {
protected:
    // Builds three entries in the order the names test expects. Method 0 is zip's stored form;
    // docs/a.txt keeps the default method of Entry.
    std::string archive() {
        Entry folder;
        folder.name = "docs/";
        folder.method = 0;
        Entry a;
        a.name = "docs/a.txt";
        a.data = bytesOf(std::string(3000, 'a'));
        Entry b;
        b.name = "b.bin";
        b.data = bytesOf("stored");
        b.method = 0;
        return writeArchive("f.zip", build({{folder, a, b}}));
    }
};

// Catches only CArgumentException; another type leaves the helper and fails the test. When nothing
// is thrown, the failure is recorded and a blank exception returned, so the caller's checks still
// have an object to read.
template <class F>
pk::CArgumentException argumentFailure(F&& operation) {
    try {
        operation();
    } catch (const pk::CArgumentException& e) {
        return e;
    }
    ADD_FAILURE() << "no pk::CArgumentException";
    return pk::CArgumentException("", "", "", "", 0);
}

}  // namespace

TEST_F(CZipArchiveTest, PassesLookupsExtractionsAndNamesThrough) {
    pk::CZipArchive zip(archive());
    EXPECT_THAT(zip.GetEntryNames(), ElementsAre("docs/", "docs/a.txt", "b.bin"));
    EXPECT_TRUE(zip.HasFile("docs/a.txt"));
    EXPECT_TRUE(zip.HasFile("/docs/a.txt"));
    EXPECT_FALSE(zip.HasFile("docs/c.txt"));
    EXPECT_EQ(zip.GetFileData("/docs/a.txt"), bytesOf(std::string(3000, 'a')));
    EXPECT_EQ(zip.GetFileData("b.bin"), bytesOf("stored"));
    EXPECT_EQ(zip.GetEntrySize("docs/a.txt").value(), 3000u);
    EXPECT_FALSE(zip.GetEntrySize("docs/c.txt").has_value());
}

TEST_F(CZipArchiveTest, MissingFileThrowsWithDomainAndCode) {
    // The archive is constructed inside the lambda because the constructor itself is what throws.
    pk::CArgumentException e = argumentFailure([&] { pk::CZipArchive zip(path("none.zip")); });
    EXPECT_EQ(e.GetParameterName(), "path");
    EXPECT_EQ(e.GetFunctionName(), "CZipArchiveImpl");
    // The apostrophe is the typographic one, so a plain ' would not match.
    EXPECT_EQ(e.GetMessage(), "The operation couldn’t be completed. (qvagentd.zipErrors error 0.)");
    // GetErrorMessage quotes the text and adds the parameter name, where GetMessage gives the text
    // alone.
    EXPECT_EQ(e.GetErrorMessage(),
              "'The operation couldn’t be completed. (qvagentd.zipErrors error 0.)': parameter name: 'path'");
}

TEST_F(CZipArchiveTest, CorruptArchiveThrowsFromTheConstructor) {
    // The file exists but holds no zip structure, which gives error 1 instead of the 0 of a
    // missing file.
    writeFile(path("bad.zip"), Bytes(100, 'x'));
    pk::CArgumentException e = argumentFailure([&] { pk::CZipArchive zip(path("bad.zip")); });
    EXPECT_THAT(e.GetMessage(), HasSubstr("qvagentd.zipErrors error 1."));
}

TEST_F(CZipArchiveTest, AbsentEntryThrowsFromGetFileDataAndTheArchiveStaysUsable) {
    pk::CZipArchive zip(archive());
    pk::CArgumentException e = argumentFailure([&] { zip.GetFileData("nothing"); });
    EXPECT_EQ(e.GetParameterName(), "path");
    EXPECT_EQ(e.GetFunctionName(), "GetFileData");
    EXPECT_THAT(e.GetMessage(), HasSubstr("(qvagentd.zipErrors error 7.)"));
    // A failed extraction must leave the reader able to serve the next one.
    EXPECT_EQ(zip.GetFileData("b.bin"), bytesOf("stored"));
}

TEST_F(CZipArchiveTest, PathThatIsNoTextIsInvalid) {
    // The byte FF never occurs in UTF-8. The second path needs its length of 12 spelled out, or
    // the string would end at the NUL after "/tmp/a".
    for (const std::string& bad : {std::string("/tmp/\xFF.zip"), std::string("/tmp/a\0b.zip", 12)}) {
        pk::CArgumentException e = argumentFailure([&] { pk::CZipArchive zip(bad); });
        EXPECT_EQ(e.GetMessage(), "Invalid zip path");
        EXPECT_EQ(e.GetFunctionName(), "CZipArchiveImpl");
    }
}
