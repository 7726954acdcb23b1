/*
 * Tests the password change at two levels: most runs call securitytool::run in this process with
 * string streams, and the last one starts the built program. The fixture creates a new keychain
 * under kOld for each test. The tests then judge a run by its exit status, by its printed text,
 * which must hold no password, and by which password the keychain accepts afterwards. Refused runs
 * must also leave the file's bytes as they were.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Frameworks/Security/SecKeychain.h"
#include "tests/support/Child.h"
#include "tests/support/KeychainTestSupport.h"
#include "tools/security/SecurityTool.h"

namespace {

namespace fs = std::filesystem;

const std::string kOld = "11111111-2222-4333-8444-555555555555";
const std::string kNew = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SecurityToolTest : public ::testing::Test {
protected:
    // Must stay declared before path, whose initialiser asks it for the root folder; members are
    // initialised in the order of their declaration.
    keychaintest::Folders folders;
    std::string path = (folders.root() / "agent.keychain").string();

    void SetUp() override {
        sec::SecKeychainRef keychain;
        // A fatal failure here keeps the test body from running without a keychain.
        ASSERT_EQ(
            sec::SecKeychainCreate(path, static_cast<uint32_t>(kOld.size()), kOld.data(), false, nullptr, &keychain),
            sec::errSecSuccess);
    }
    struct Run {
        int status;
        std::string out, err;
    };
    Run run(const std::vector<std::string>& arguments, const std::string& input) {
        std::istringstream in(input);
        std::ostringstream out, err;
        const int status = securitytool::run(arguments, in, out, err);
        return {status, out.str(), err.str()};
    }
    // Opens the keychain anew by its path and returns the unlock's status, so a test can check
    // both that one password works and that the other is refused.
    sec::OSStatus unlockWith(const std::string& password) {
        sec::SecKeychainRef keychain;
        sec::SecKeychainOpen(path, &keychain);
        return sec::SecKeychainUnlock(keychain, static_cast<uint32_t>(password.size()), password.data(), true);
    }
    static void expectNoPassword(const Run& r) {
        // The third text is the wrong old password from the refusal cases, so an error message
        // that echoes rejected input is caught too.
        for (const std::string& password : {kOld, kNew, std::string("wrong-password")}) {
            EXPECT_EQ(r.out.find(password), std::string::npos);
            EXPECT_EQ(r.err.find(password), std::string::npos);
        }
    }
};

TEST_F(SecurityToolTest, ChangesThePasswordFromTwoInputLines) {
    // The same two passwords with and without the final line feed; both forms are accepted.
    for (const std::string& input : {kOld + "\n" + kNew + "\n", kOld + "\n" + kNew}) {
        SCOPED_TRACE(input.size());
        const auto r = run({"set-keychain-password", path}, input);
        EXPECT_EQ(r.status, 0) << r.err;
        expectNoPassword(r);
        EXPECT_EQ(unlockWith(kNew), sec::errSecSuccess);
        EXPECT_EQ(unlockWith(kOld), sec::errSecAuthFailed);
        // And back, for the second form of input.
        ASSERT_EQ(run({"set-keychain-password", path}, kNew + "\n" + kOld + "\n").status, 0);
    }
}

TEST_F(SecurityToolTest, RefusesWrongUseAndWritesNothing) {
    fs::create_directory(folders.root() / "links");
    const std::string link = (folders.root() / "links" / "agent.keychain").string();
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    const std::string before = readAll(path);
    // Each row breaks one rule. "one line" and "empty new password" both end in an empty second
    // password, the former because the text stops right after its line feed. "too long" is 36 + 1
    // + 9000 + 1 = 9038 bytes, above the limit of 8192. Only "wrong old password" passes every
    // check of the tool and is refused by the keychain itself.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
    } cases[] = {
        {"no argument", {"set-keychain-password"}, kOld + "\n" + kNew + "\n"},
        {"no command", {}, ""},
        {"another command", {"unlock-keychain", path}, kOld + "\n" + kNew + "\n"},
        {"extra argument", {"set-keychain-password", path, "x"}, kOld + "\n" + kNew + "\n"},
        {"path is a link", {"set-keychain-password", link}, kOld + "\n" + kNew + "\n"},
        {"missing file", {"set-keychain-password", path + ".missing"}, kOld + "\n" + kNew + "\n"},
        {"folder", {"set-keychain-password", folders.root().string()}, kOld + "\n" + kNew + "\n"},
        {"one line", {"set-keychain-password", path}, kOld + "\n"},
        {"no line end", {"set-keychain-password", path}, kOld},
        {"three lines", {"set-keychain-password", path}, kOld + "\n" + kNew + "\nmore\n"},
        {"empty new password", {"set-keychain-password", path}, kOld + "\n\n"},
        {"empty input", {"set-keychain-password", path}, ""},
        {"wrong old password", {"set-keychain-password", path}, "wrong-password\n" + kNew + "\n"},
        {"too long", {"set-keychain-password", path}, kOld + "\n" + std::string(9000, 'n') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run(c.arguments, c.input);
        // Only non-zero is asked for, as the rows differ: the link, the missing file, the folder
        // and the wrong password give 1, the others 2.
        EXPECT_NE(r.status, 0);
        EXPECT_FALSE(r.err.empty());
        expectNoPassword(r);
        EXPECT_EQ(readAll(path), before);
    }
    // The file must not only be unchanged but still open with its first password after all the
    // refusals.
    EXPECT_EQ(unlockWith(kOld), sec::errSecSuccess);
}

TEST_F(SecurityToolTest, TheProgramReadsItsStandardInput) {
    auto launch = bxtest::Launch::program(SECURITY_TOOL, {"set-keychain-password", path});
    // Puts error output into out as well, so the searches below cover both streams.
    launch.mergeErrors = true;
    const auto run = bxtest::run(launch, kOld + "\n" + kNew + "\n");
    const std::string& printed = run.out;
    EXPECT_EQ(run.status, 0) << printed;
    EXPECT_EQ(printed.find(kOld), std::string::npos);
    EXPECT_EQ(printed.find(kNew), std::string::npos);
    EXPECT_EQ(unlockWith(kNew), sec::errSecSuccess);
}

}  // namespace
