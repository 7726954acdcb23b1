/*
 * Runs the built codesign tool as a child process and checks its exit status, its printed text and
 * the files it leaves. runTool gathers both output streams, and readAll gives file contents for
 * byte comparison. Some tests make their own certificates in a temporary folder and name the
 * anchors with --anchors; others rely on the build's development identity through
 * BX_CODESIGN_ANCHORS_DIR, which they set at the start and clear at the end. The first test checks
 * the built programs through the Security functions directly instead of the tool.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Frameworks/Foundation/AtomicFile.h"
#include "Frameworks/Foundation/Bundle.h"
#include "Frameworks/Security/CodeSigning.h"
#include "Mac/Common/SignatureValidation/AgentTeamIdentifier.h"
#include "tests/support/Child.h"
#include "tests/support/CodeSigningPki.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// The status starts as -1, which is none of the tool's own results 0, 1 and 2.
struct ToolRun {
    int status = -1;
    std::string output;
};

// Runs the tool with its standard output and error in one text.
ToolRun runTool(std::vector<std::string> args) {
    auto launch = bxtest::Launch::program(CODESIGN_TOOL, std::move(args));
    // The tool prints verdicts to standard output and failures to standard error; with both
    // merged, a test can search one text without knowing which stream was used.
    launch.mergeErrors = true;
    const auto run = bxtest::run(launch);
    return {run.status, run.out};
}

std::string readAll(const fs::path& path) {
    // Binary mode, because the tests compare signed images and PEM files byte for byte.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BuiltPrograms, CarryTheirBundleAndVerifyWithTheDevelopmentAnchor) {
    ::setenv("BX_CODESIGN_ANCHORS_DIR", DEVELOPMENT_IDENTITY "/anchors", 1);
    // One row for each built program: its path from the build, the identifier its bundle and
    // signature must carry, and the end of its path.
    struct Case {
        const char* program;
        const char* identifier;
        const char* pathEnd;  // the bundle layout
    };
    const Case cases[] = {
        {QVAGENTD_PROGRAM, "com.brellix.qvagentd", "/bin/qvagentd.app/Contents/MacOS/qvagentd"},
        {FETCHLING_PROGRAM, "com.brellix.Fetchling",
         "/bin/qvagentd.app/Contents/XPCServices/com.brellix.Fetchling.xpc/Contents/MacOS/com.brellix.Fetchling"},
        {CODESIGN_TOOL, "com.brellix.codesign", "/codesign"},
        {BXPACKAGE_PROGRAM, "com.brellix.bxpackage", "/bxpackage"},
        {LOG_PROGRAM, "com.brellix.log", "/log"},
        {KEYHOLD_PROGRAM, "com.brellix.Keyhold",
         "/bin/qvagentd.app/Contents/XPCServices/com.brellix.Keyhold.xpc/Contents/MacOS/com.brellix.Keyhold"},
        {DOWNLOAD_SERVICE_PROGRAM, "com.brellix.DownloadService",
         "/bin/qvagentd.app/Contents/XPCServices/com.brellix.DownloadService.xpc/Contents/MacOS/"
         "com.brellix.DownloadService"},
    };
    for (const Case& c : cases) {
        // Names the program in each failure message, since all rows run through the same checks.
        SCOPED_TRACE(c.program);
        const std::string path = c.program;
        // Only the end is compared, as the part before it depends on the build folder.
        EXPECT_TRUE(path.ends_with(c.pathEnd));
        const ns::Bundle bundle = ns::Bundle::bundleForProgramPath(path);
        EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleIdentifier"), ns::Value(c.identifier));
        // The bundle must name the very file it was found from; a renamed program without a
        // matching bundle entry fails here.
        EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleExecutable"),
                  ns::Value(fs::path(path).filename().string()));
        // Only the presence of a version text is checked, so the test need not change with each
        // version.
        EXPECT_TRUE(bundle.objectForInfoDictionaryKey("CFBundleShortVersionString").string());

        // The requirement the daemon builds for its own programs, from the bundle's identifier.
        sec::SecRequirementRef requirement;
        // The text for the log program, for example, begins "identifier com.brellix.log and anchor
        // apple generic" and ends with the agent's team as the leaf's OU. Parsing uses ASSERT
        // because the validity check below needs the requirement.
        ASSERT_EQ(
            sec::SecRequirementCreateWithString(
                std::string("identifier ") + c.identifier +
                    " and anchor apple generic and certificate leaf[subject.OU] = " + std::string(kAgentTeamIdentifier),
                0, &requirement),
            sec::errSecSuccess);
        sec::SecStaticCodeRef code;
        ASSERT_EQ(sec::SecStaticCodeCreateWithPath(ns::URL::fileURLWithPath(path), 0, &code), sec::errSecSuccess);
        ns::ErrorPtr error;
        // Checks signature, chain and requirement in one call; on failure the error's description
        // is added to the message.
        EXPECT_EQ(sec::SecStaticCodeCheckValidityWithErrors(code, 0, requirement, &error), sec::errSecSuccess)
            << (error ? error->description() : "");
    }
    struct stat st {};
    // The build's private key must be readable and writable by its owner alone.
    ASSERT_EQ(::stat(DEVELOPMENT_IDENTITY "/signing-key.pem", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::unsetenv("BX_CODESIGN_ANCHORS_DIR");
}

TEST(CodesignTool, SignsVerifiesAndPrintsTheChain) {
    bxtest::TempDir dir("codesigntool");
    // The root's last two fields are empty and the leaf's hold the team. They are the UID and OU
    // in the output expected below, where the root shows nil for both.
    bxtest::TestCertificate root({"Tool Root", "Tool Org", "", ""}, nullptr, true);
    bxtest::TestCertificate leaf({"Tool Developer", "Tool Org", "TEAMTOOL01", "TEAMTOOL01"}, &root, false);
    const auto files = bxtest::writeSigningFiles(dir.path(), "id", leaf, {&root});
    bxtest::writeAnchors(dir.path() / "anchors", {&root});
    const fs::path program = dir.path() / "program";
    // Any bytes will do as a program, since the signer does not interpret them. The mode 0755 is
    // there to see that signing keeps it.
    bxtest::writeText(program, "a program image", 0755);
    const std::string anchors = (dir.path() / "anchors").string();

    ToolRun sign = runTool(
        {"sign", "--key", files.key, "--chain", files.chain, "--identifier", "com.brellix.sample", program.string()});
    ASSERT_EQ(sign.status, 0) << sign.output;
    // The signed file is a new one renamed over the old, so the mode survives only because the
    // signer passes it on.
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));

    ToolRun verify = runTool({"verify", "--anchors", anchors, program.string()});
    EXPECT_EQ(verify.status, 0) << verify.output;
    // Compares the whole output, which fixes the order too: the verdict, the identifier, then the
    // chain from the signing certificate to the root.
    EXPECT_EQ(verify.output, program.string() +
                                 ": valid\n"
                                 "Identifier=com.brellix.sample\n"
                                 "Authority[0]: CN='Tool Developer' UID='TEAMTOOL01' O='Tool Org' OU='TEAMTOOL01'\n"
                                 "Authority[1]: CN='Tool Root' UID=nil O='Tool Org' OU=nil\n");

    // Same file and same anchors as the run that passed, and only the OU differs, so the failure
    // must come from the requirement. The text parses, hence status 1 and not the 2 of a wrong
    // command line.
    ToolRun wrongRequirement =
        runTool({"verify", "--anchors", anchors, "--requirement",
                 "identifier com.brellix.sample and certificate leaf[subject.OU] = OTHER", program.string()});
    EXPECT_EQ(wrongRequirement.status, 1);
    EXPECT_NE(wrongRequirement.output.find("failed to satisfy"), std::string::npos) << wrongRequirement.output;

    // Without the anchor the chain is shown but not trusted.
    const fs::path emptyAnchors = dir.path() / "none";
    // A folder that exists but holds no anchor, so the file and its signature are as valid as
    // before and only the trust is absent.
    bxtest::writeAnchors(emptyAnchors, {});
    ToolRun untrusted = runTool({"verify", "--anchors", emptyAnchors.string(), program.string()});
    EXPECT_EQ(untrusted.status, 1);
    EXPECT_NE(untrusted.output.find("CSSMERR_TP_NOT_TRUSTED"), std::string::npos) << untrusted.output;

    const fs::path plain = dir.path() / "plain";
    bxtest::writeText(plain, "not signed", 0644);
    ToolRun notSigned = runTool({"verify", "--anchors", anchors, plain.string()});
    EXPECT_EQ(notSigned.status, 1);
    EXPECT_NE(notSigned.output.find("not signed at all"), std::string::npos) << notSigned.output;

    // Lacks both the chain and the identifier; the next line names no file. Both are mistakes in
    // the command line, so the status is 2.
    EXPECT_EQ(runTool({"sign", "--key", files.key, program.string()}).status, 2);
    EXPECT_EQ(runTool({"verify"}).status, 2);
    // The chain file is valid PEM but holds only certificates, so readKey finds no private key.
    // The arguments are complete, so this is a failed operation with status 1.
    ToolRun badKey =
        runTool({"sign", "--key", files.chain, "--chain", files.chain, "--identifier", "x", program.string()});
    EXPECT_EQ(badKey.status, 1);
    EXPECT_NE(badKey.output.find("no PEM private key"), std::string::npos) << badKey.output;
}

TEST(CodesignTool, DevelopmentIdentityIsMadeOncePerTeam) {
    bxtest::TempDir dir("codesignidentity");
    // The folder does not exist yet; the tool has to create it, and the modes checked below are
    // its own.
    const std::string folder = (dir.path() / "identity").string();
    ASSERT_EQ(runTool({"identity", "--team", "TEAMA00001", folder}).status, 0);
    const std::string key = readAll(folder + "/signing-key.pem");
    const std::string chain = readAll(folder + "/signing-chain.pem");
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/signing-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The second run must find the identity complete and keep it. Equal bytes prove that, as a new
    // run would make a new random key.
    ASSERT_EQ(runTool({"identity", "--team", "TEAMA00001", folder}).status, 0);
    EXPECT_EQ(readAll(folder + "/signing-key.pem"), key);
    EXPECT_EQ(readAll(folder + "/signing-chain.pem"), chain);

    // Another team gets another leaf, signed under a new anchor.
    ASSERT_EQ(runTool({"identity", "--team", "TEAMB00002", folder}).status, 0);
    EXPECT_NE(readAll(folder + "/signing-chain.pem"), chain);
    // Signs and verifies with the second team's files to show that key, chain and anchor were
    // replaced together: one left from the first team would fail at signing or at verifying.
    const fs::path program = dir.path() / "program";
    bxtest::writeText(program, "image", 0755);
    ASSERT_EQ(runTool({"sign", "--key", folder + "/signing-key.pem", "--chain", folder + "/signing-chain.pem",
                       "--identifier", "com.brellix.x", program.string()})
                  .status,
              0);
    ToolRun verify =
        runTool({"verify", "--anchors", folder + "/anchors", "--requirement",
                 "identifier com.brellix.x and anchor apple generic and certificate leaf[subject.OU] = TEAMB00002",
                 program.string()});
    EXPECT_EQ(verify.status, 0) << verify.output;
}

TEST(CodesignTool, SigningInASharedFolderFollowsNoPlantedName) {
    bxtest::TempDir dir("codesignshared");
    bxtest::TestCertificate root({"Tool Root", "Tool Org", "", ""}, nullptr, true);
    bxtest::TestCertificate leaf({"Tool Developer", "Tool Org", "TEAMTOOL01", "TEAMTOOL01"}, &root, false);
    const auto files = bxtest::writeSigningFiles(dir.path(), "id", leaf, {&root});
    const fs::path shared = dir.path() / "shared";
    // The process umask may remove bits from the mode given to mkdir, so chmod sets it again.
    // 01777 is a folder everyone may write to, where the sticky bit lets only the owners remove
    // files.
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path program = shared / "program";
    bxtest::writeText(program, "a program image", 0755);
    // The planted links point at this file. If the signer wrote through one of them, its text
    // would change.
    const fs::path victim = dir.path() / "victim";
    bxtest::writeText(victim, "keep me", 0644);

    // Names of the signer's temporary form, left before this run: links (as another user would plant them
    // where the tool writes), another user's file, and a file of this user's crashed run.
    const std::string prefix = ns::AtomicFile::temporaryPrefix(program);
    const fs::path link = shared / (prefix + "AAAAAAAAAAAA");
    const fs::path othersFile = shared / (prefix + "BBBBBBBBBBBB");
    const fs::path ownStale = shared / (prefix + "CCCCCCCCCCCC");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    // A link under a name of another form beside the program; the signer must not write through
    // this one either.
    ASSERT_EQ(::symlink(victim.c_str(), (program.string() + ".sign-AAAAAA").c_str()), 0);
    bxtest::writeText(othersFile, "another user's", 0644);
    bxtest::writeText(ownStale, "half written", 0644);
    // A time far in the past, so the planted files look left over rather than in use by a signer
    // still running.
    const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    for (const fs::path& planted : {link, othersFile, ownStale})
        ASSERT_EQ(::utimensat(AT_FDCWD, planted.c_str(), past, AT_SYMLINK_NOFOLLOW), 0);
    // Only root can give files to another user. Without root all planted files belong to the user
    // running the test, so the other user's file is checked at the end only in a root run.
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(::lchown(link.c_str(), 54321, 54321), 0);
        ASSERT_EQ(::chown(othersFile.c_str(), 54321, 54321), 0);
    }

    ToolRun sign = runTool(
        {"sign", "--key", files.key, "--chain", files.chain, "--identifier", "com.brellix.sample", program.string()});
    ASSERT_EQ(sign.status, 0) << sign.output;
    EXPECT_EQ(readAll(victim), "keep me");
    struct stat st {};
    // lstat looks at the name itself, so a link put in the program's place would not pass as a
    // regular file.
    ASSERT_EQ(::lstat(program.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Compares the special bits as well, so nothing of the folder's sticky mode may appear on the
    // program.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_NE(readAll(program), "a program image");
    // The link is left in place, while this user's own old file is cleaned up by the signing run.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(ownStale));
    if (asRoot) {
        EXPECT_EQ(readAll(othersFile), "another user's");
    }
}

}  // namespace

// Makes a real image, signs it twice and then damages it. The unsigned bytes are kept as the
// reference for what signing may not change.
TEST(CodesignTool, SignsADiskImageBeforeItsTrailer) {
    ::setenv("BX_CODESIGN_ANCHORS_DIR", DEVELOPMENT_IDENTITY "/anchors", 1);
    bxtest::TempDir dir("codesign-image");
    fs::create_directories(dir.path() / "src");
    std::ofstream(dir.path() / "src/file") << "payload";
    const std::string image = (dir.path() / "package.dmg").string();
    ASSERT_EQ(bxtest::run(bxtest::Launch::program(HDIUTIL_TOOL, {"create", "-srcfolder", (dir.path() / "src").string(),
                                                                 "-volname", "Package", image}))
                  .status,
              0);
    const std::string unsignedBytes = readAll(image);
    const std::vector<std::string> sign = {"sign",
                                           "--key",
                                           DEVELOPMENT_IDENTITY "/signing-key.pem",
                                           "--chain",
                                           DEVELOPMENT_IDENTITY "/signing-chain.pem",
                                           "--identifier",
                                           "com.brellix.package",
                                           image};
    ASSERT_EQ(runTool(sign).status, 0);
    const std::string signedBytes = readAll(image);
    // Everything before the trailer is kept; the trailer is still last and names the signature.
    ASSERT_GT(signedBytes.size(), unsignedBytes.size());
    // The trailer is the last 512 bytes. For an unsigned image of N bytes the first N - 512 must
    // be the same after signing, because the signature is inserted at N - 512.
    EXPECT_EQ(signedBytes.substr(0, unsignedBytes.size() - 512), unsignedBytes.substr(0, unsignedBytes.size() - 512));
    // "koly" opens the trailer, so finding it 512 bytes before the end shows that the trailer is
    // still last.
    EXPECT_EQ(signedBytes.substr(signedBytes.size() - 512, 4), "koly");
    // No --anchors here: the tool gets the development anchors from the environment set above.
    const auto verified = runTool({"verify", image});
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("Identifier=com.brellix.package"), std::string::npos) << verified.output;
    // Signing again replaces the signature rather than adding one: what precedes it is kept and the length
    // stays within an ECDSA signature's variance (its DER form differs by a few bytes), still valid.
    ASSERT_EQ(runTool(sign).status, 0);
    const std::string resigned = readAll(image);
    // The sizes are unsigned, so the smaller is taken from the larger; a plain difference could
    // wrap. A second signature left in the file would exceed 8 bytes by far.
    EXPECT_LE(std::max(resigned.size(), signedBytes.size()) - std::min(resigned.size(), signedBytes.size()), 8u);
    // Compared with the unsigned image again, so neither signing may have altered the contents.
    EXPECT_EQ(resigned.substr(0, unsignedBytes.size() - 512), unsignedBytes.substr(0, unsignedBytes.size() - 512));
    EXPECT_EQ(runTool({"verify", image}).status, 0);
    // A changed byte of the data fork breaks it.
    {
        // Opening for both reading and writing keeps the file's contents; for output alone it
        // would be emptied.
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        // Flipping the lowest bit changes the byte whatever its value, 0x40 becoming 0x41, while
        // the file's length stays the same.
        f.put(static_cast<char>(signedBytes[100] ^ 0x01));
    }
    EXPECT_NE(runTool({"verify", image}).status, 0);
    ::unsetenv("BX_CODESIGN_ANCHORS_DIR");
}
