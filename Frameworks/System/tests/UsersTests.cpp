/*
 * Checks how the console user is chosen and how accounts are looked up. Most tests write seat
 * files and a console file into a temporary folder, pass their paths to the code under test and
 * compare the uid it returns. The expected order is a usable graphical seat, then a console owner
 * other than root, then the effective uid of the test process.
 */
#include "Frameworks/System/Users.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

// The test process creates the console file and so owns it, unless a case changes that. Members
// initialise in declaration order, so folder must stay ahead of root.
struct Fixture {
    bxtest::TempDir folder{"fwsys"};
    fs::path root = folder.path();
    Fixture() {
        fs::create_directory(root / "seats");
        std::ofstream(root / "console").put('\n');
    }
    sys::ConsoleUserSources sources() const { return {root / "seats", root / "console"}; }
    // The stream creates no folders and its failure goes unnoticed here, so the constructor has to
    // make "seats" first.
    void seat(const std::string& name, const std::string& text) const { std::ofstream(root / "seats" / name) << text; }
};

}  // namespace

TEST(ConsoleUser, FollowsTheRuleInOrder) {
    const uid_t me = ::geteuid();
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> seats;
        bool consoleOwnedByOther;  // needs root to arrange
        uid_t expected;
    };
    // In the second case seat0 names 4321 but has CAN_GRAPHICAL=0, so 555 from seat1 is expected.
    // "12x" must be rejected whole, not read as 12.
    const Case cases[] = {
        {"active user of a graphical seat",
         {{"seat0", "IS_SEAT0=1\nCAN_GRAPHICAL=1\nACTIVE=2\nACTIVE_UID=4321\nSESSIONS=2\n"}},
         false,
         4321},
        {"seat that cannot be graphical is skipped",
         {{"seat0", "CAN_GRAPHICAL=0\nACTIVE_UID=4321\n"}, {"seat1", "CAN_GRAPHICAL=1\nACTIVE_UID=555\n"}},
         false,
         555},
        {"graphical seat without an active session", {{"seat0", "CAN_GRAPHICAL=1\nSESSIONS=\n"}}, false, me},
        {"malformed uid is ignored", {{"seat0", "CAN_GRAPHICAL=1\nACTIVE_UID=12x\n"}}, false, me},
        {"no seats: the running user", {}, false, me},
        {"no seats: the console's owner when not root", {}, true, 4242},
        {"a seat wins over the console", {{"seat0", "CAN_GRAPHICAL=1\nACTIVE_UID=777\n"}}, true, 777},
    };
    for (const auto& c : cases) {
        if (c.consoleOwnedByOther && me != 0) continue;
        // A fresh folder per case keeps seat files and a changed console owner from reaching the
        // next one.
        Fixture f;
        for (const auto& [name, text] : c.seats) f.seat(name, text);
        if (c.consoleOwnedByOther) {
            ASSERT_EQ(::chown((f.root / "console").c_str(), 4242, 4242), 0);
        }
        EXPECT_EQ(sys::consoleUserID(f.sources()), c.expected) << c.what;
    }
}

TEST(ConsoleUser, RootOwnedConsoleFallsBackToTheRunningUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the console file";
    Fixture f;  // made by root, so owned by root
    EXPECT_EQ(sys::consoleUserID(f.sources()), 0u);
}

TEST(ConsoleUser, MissingSourcesGiveTheRunningUser) {
    sys::ConsoleUserSources none{"/nonexistent/seats", "/nonexistent/console"};
    EXPECT_EQ(sys::consoleUserID(none), ::geteuid());
    auto user = sys::consoleUser(none);
    auto mine = sys::userInfo(::geteuid());
    // Stops here if the running uid has no account, because mine is dereferenced below.
    ASSERT_TRUE(mine);
    EXPECT_EQ(user.uid, mine->uid);
    EXPECT_EQ(user.name, mine->name);
    EXPECT_EQ(user.homeDirectory, mine->homeDirectory);
}

TEST(UserInfo, LooksUpAccounts) {
    auto root = sys::userInfo(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "root");
    EXPECT_EQ(root->gid, 0u);
    EXPECT_FALSE(root->homeDirectory.empty());
    EXPECT_FALSE(sys::userInfo(3999999999u));
}

TEST(ConsoleUser, UnknownAccountKeepsItsIdWithoutAHome) {
    Fixture f;
    // This uid exceeds 2147483647, so it survives only if parsed as unsigned; the test relies on
    // no account having it.
    f.seat("seat0", "CAN_GRAPHICAL=1\nACTIVE_UID=3999999998\n");
    auto user = sys::consoleUser(f.sources());
    EXPECT_EQ(user.uid, 3999999998u);
    EXPECT_TRUE(user.name.empty());
    EXPECT_TRUE(user.homeDirectory.empty());
}
