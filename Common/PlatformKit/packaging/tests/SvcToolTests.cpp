// The package tool's svc command, run as a program, writes containers the reader accepts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common/PlatformKit/packaging/OpcException.h"
#include "Common/PlatformKit/packaging/SignedVersionedContainer.h"
#include "Common/PlatformKit/zip/ZipArchive.h"
#include "SvcTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using svctest::ToBytes;
using svctest::ToText;

// Runs the tool with the arguments; its exit status, with its standard output in `out`.
int RunTool(const std::vector<std::string>& arguments, const fs::path& outFile, std::string* out = nullptr) {
    // Everything the child needs is made before the fork: it only redirects and runs the tool.
    std::vector<char*> argv{const_cast<char*>(BXPACKAGE_PROGRAM), const_cast<char*>("svc")};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(BXPACKAGE_PROGRAM, argv.data());
        ::_exit(127);
    }
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) {
        std::ifstream in(outFile);
        *out = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(SvcToolTest, WritesAContainerTheReaderOpens) {
    bxtest::TempDir dir("svctool");
    const auto identity = svctest::WriteIdentity(dir.path(), svctest::ChainKind::LeafAndRoot);
    WriteFile(dir.path() / "parts/Policy/A.xml", "<a/>");
    WriteFile(dir.path() / "parts/b & c.json", "{}");
    for (const bool cms : {false, true}) {
        SCOPED_TRACE(cms);
        const std::string output = (dir.path() / "out.svc").string();
        std::vector<std::string> args{"--parts", (dir.path() / "parts").string(), "--key", identity.key, "--chain",
                                      identity.chain, "--output", output, "--created-on", "2026-02-03T04:05:06Z",
                                      "--version", "7.1.2.3"};
        if (cms) args.push_back("--cms");
        std::string log;
        ASSERT_EQ(RunTool(args, dir.path() / "tool.log", &log), 0) << log;

        // A container the caller's validator sees with the given chain, serving both parts.
        pk::packaging::CSignedVersionedContainer svc(output, [](const auto& chain) {
            return chain.size() == 2 && chain[0].GetSubjectName() == "Test Leaf";
        });
        EXPECT_EQ(ToText(svc.GetPartBytes("Policy/A.xml")), "<a/>");
        EXPECT_EQ(ToText(svc.GetPartBytes("b & c.json")), "{}");

        pk::CZipArchive zip(output);
        EXPECT_EQ(zip.HasFile("package/signature/signature.p7s"), cms);
        const std::string properties = ToText(zip.GetFileData("package/properties.xml"));
        EXPECT_NE(properties.find("createdOn=\"2026-02-03T04:05:06Z\""), std::string::npos) << properties;
        EXPECT_NE(properties.find("version=\"7.1.2.3\""), std::string::npos) << properties;
        EXPECT_NE(ToText(zip.GetFileData("package/contentTypes.xml")).find("name=\"b &amp; c.json\" contentType=\"application/json\""),
                  std::string::npos);
        fs::remove(output);
    }
}

TEST(SvcToolTest, RefusesIncompleteOrUnknownArguments) {
    bxtest::TempDir dir("svctool");
    std::string out;
    EXPECT_EQ(RunTool({"--help"}, dir.path() / "log", &out), 0);
    for (const char* option : {"--parts", "--key", "--chain", "--output", "--cms", "--created-on", "--version"})
        EXPECT_NE(out.find(option), std::string::npos) << option;
    EXPECT_EQ(RunTool({"--parts", dir.path().string()}, dir.path() / "log", &out), 2);
    EXPECT_NE(out.find("required"), std::string::npos) << out;
    EXPECT_EQ(RunTool({"--bogus", "x"}, dir.path() / "log", &out), 2);
    EXPECT_EQ(RunTool({"--parts"}, dir.path() / "log", &out), 2);
    // A key that does not exist is a failure, and nothing is written.
    const std::string output = (dir.path() / "out.svc").string();
    EXPECT_EQ(RunTool({"--parts", dir.path().string(), "--key", "/nonexistent.pem", "--chain", "/nonexistent.pem",
                       "--output", output},
                      dir.path() / "log", &out),
              1);
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace
