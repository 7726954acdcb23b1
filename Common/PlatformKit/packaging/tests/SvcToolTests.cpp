// The package tool's svc command, run as a program, writes containers the reader accepts.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common/PlatformKit/packaging/OpcException.h"
#include "Common/PlatformKit/packaging/SignedVersionedContainer.h"
#include "Common/PlatformKit/zip/ZipArchive.h"
#include "SvcTestSupport.h"
#include "tests/support/Child.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using svctest::ToBytes;
using svctest::ToText;

// Runs the tool with the arguments; its exit status, with its standard output and error in `out`.
int RunTool(const std::vector<std::string>& arguments, std::string* out = nullptr) {
    // The command name goes in front of the caller's arguments, so RunTool({"--help"}) passes svc
    // --help to the program.
    std::vector<std::string> argv{"svc"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto launch = bxtest::Launch::program(BXPACKAGE_PROGRAM, argv);
    // Help text and refusal messages can then be searched in one string, whichever stream the tool
    // writes them to.
    launch.mergeErrors = true;
    const bxtest::Result result = bxtest::run(launch);
    if (out) *out = result.out;
    return result.status;
}

void WriteFile(const fs::path& path, const std::string& text) {
    // An ofstream does not create missing folders, so parts/Policy has to exist before the file is
    // opened.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(SvcToolTest, WritesAContainerTheReaderOpens) {
    bxtest::TempDir dir("svctool");
    const auto identity = svctest::WriteIdentity(dir.path(), svctest::ChainKind::LeafAndRoot);
    WriteFile(dir.path() / "parts/Policy/A.xml", "<a/>");
    // The space and the ampersand test name handling: the reader takes the raw name, while
    // contentTypes.xml must carry it as b &amp; c.json to stay well-formed XML.
    WriteFile(dir.path() / "parts/b & c.json", "{}");
    // The two passes differ just in the --cms option, so a difference between the containers comes
    // from it.
    for (const bool cms : {false, true}) {
        SCOPED_TRACE(cms);
        const std::string output = (dir.path() / "out.svc").string();
        std::vector<std::string> args{"--parts",      (dir.path() / "parts").string(),
                                      "--key",        identity.key,
                                      "--chain",      identity.chain,
                                      "--output",     output,
                                      "--created-on", "2026-02-03T04:05:06Z",
                                      "--version",    "7.1.2.3"};
        if (cms) args.push_back("--cms");
        std::string log;
        // Fatal on failure, because the checks below need the container to exist; the tool's
        // output explains the exit status.
        ASSERT_EQ(RunTool(args, &log), 0) << log;

        // A container the caller's validator sees with the given chain, serving both parts.
        pk::packaging::CSignedVersionedContainer svc(
            output, [](const auto& chain) { return chain.size() == 2 && chain[0].GetSubjectName() == "Test Leaf"; });
        // Parts are named by their path relative to the --parts folder, with forward slashes.
        EXPECT_EQ(ToText(svc.GetPartBytes("Policy/A.xml")), "<a/>");
        EXPECT_EQ(ToText(svc.GetPartBytes("b & c.json")), "{}");

        // Opened as a plain archive too, to see the package's own entries as they were written.
        pk::CZipArchive zip(output);
        EXPECT_EQ(zip.HasFile("package/signature/signature.p7s"), cms);
        const std::string properties = ToText(zip.GetFileData("package/properties.xml"));
        EXPECT_NE(properties.find("createdOn=\"2026-02-03T04:05:06Z\""), std::string::npos) << properties;
        EXPECT_NE(properties.find("version=\"7.1.2.3\""), std::string::npos) << properties;
        EXPECT_NE(ToText(zip.GetFileData("package/contentTypes.xml"))
                      .find("name=\"b &amp; c.json\" contentType=\"application/json\""),
                  std::string::npos);
        // Without the removal, the second pass could succeed on the container left by the first.
        fs::remove(output);
    }
}

TEST(SvcToolTest, RefusesIncompleteOrUnknownArguments) {
    bxtest::TempDir dir("svctool");
    std::string out;
    EXPECT_EQ(RunTool({"--help"}, &out), 0);
    for (const char* option : {"--parts", "--key", "--chain", "--output", "--cms", "--created-on", "--version"})
        EXPECT_NE(out.find(option), std::string::npos) << option;
    // Status 2 stands for a bad command line: here required options are missing, below an option
    // is unknown and another lacks its value.
    EXPECT_EQ(RunTool({"--parts", dir.path().string()}, &out), 2);
    EXPECT_NE(out.find("required"), std::string::npos) << out;
    EXPECT_EQ(RunTool({"--bogus", "x"}, &out), 2);
    EXPECT_EQ(RunTool({"--parts"}, &out), 2);
    // A key that does not exist is a failure, and nothing is written.
    const std::string output = (dir.path() / "out.svc").string();
    // The command line is complete this time, so the failure comes from the work itself and gives
    // status 1 instead of 2.
    EXPECT_EQ(RunTool({"--parts", dir.path().string(), "--key", "/nonexistent.pem", "--chain", "/nonexistent.pem",
                       "--output", output},
                      &out),
              1);
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace
