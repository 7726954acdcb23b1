/*
 * Checks which display variables a user gets from logind's records, and that they replace those of
 * the caller. The tests write records for seats, sessions and users into temporary folders and
 * hand these folders to the functions in place of the system's. A session counts only if it
 * belongs to the user and is active, and the socket and authority file must belong to the user
 * too. All three tests skip unless they run as root.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "Frameworks/System/Launchctl.h"
#include "Frameworks/System/Sessions.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// logind's folders as it lays them out, in a test folder.
struct Logind {
    // The temporary folders are members and so exist before this body runs, though they are
    // declared further down.
    Logind() {
        for (const char* folder : {"seats", "sessions", "users"}) fs::create_directories(root / folder);
    }
    void write(const std::string& file, const std::string& text) { std::ofstream(root / file) << text; }
    // root holds the records, runtime the per-user folders named by user id.
    sys::SessionSources sources() const { return {root.path(), runtime.path()}; }
    bxtest::TempDir root{"logind", 0755};
    bxtest::TempDir runtime{"runtime", 0755};
};

// The records below spell this id out as text, in UID=4242 and users/4242, so the number and the
// texts must change together.
constexpr uid_t kUser = 4242;
constexpr uid_t kOther = 4243;

TEST(SessionDisplay, TheUsersOwnActiveSessionOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> expected;
    };
    // The two records differ in UID and display, so taking the wrong one would show as DISPLAY=:9.
    const std::string mine = "UID=4242\nUSER=u\nACTIVE=1\nSTATE=active\nTYPE=x11\nDISPLAY=:5\n";
    const std::string others = "UID=4243\nUSER=o\nACTIVE=1\nTYPE=x11\nDISPLAY=:9\n";
    // A session can be found through the user's record or through a seat. The id ../sessions/c2
    // would lead to a valid record if it were simply joined to the folder, so the empty result
    // shows that the id itself is checked.
    const Case cases[] = {
        {"the user's display session", {{"users/4242", "NAME=u\nDISPLAY=c2\n"}, {"sessions/c2", mine}}, {"DISPLAY=:5"}},
        {"the active session of a seat",
         {{"seats/seat0", "CAN_GRAPHICAL=1\nACTIVE=c2\nACTIVE_UID=4242\n"}, {"sessions/c2", mine}},
         {"DISPLAY=:5"}},
        {"another user's session named by the user's record",
         {{"users/4242", "DISPLAY=c3\n"}, {"sessions/c3", others}},
         {}},
        {"a seat whose active user is another",
         {{"seats/seat0", "ACTIVE=c3\nACTIVE_UID=4243\n"}, {"sessions/c3", others}},
         {}},
        {"an inactive session",
         {{"users/4242", "DISPLAY=c2\n"}, {"sessions/c2", "UID=4242\nACTIVE=0\nTYPE=x11\nDISPLAY=:5\n"}},
         {}},
        {"a session id that is a path", {{"users/4242", "DISPLAY=../sessions/c2\n"}, {"sessions/c2", mine}}, {}},
        {"a display with a blank",
         {{"users/4242", "DISPLAY=c2\n"}, {"sessions/c2", "UID=4242\nACTIVE=1\nDISPLAY=:5 x\n"}},
         {}},
        {"no session at all", {}, {}},
    };
    for (const auto& c : cases) {
        // New folders for each case keep the records of one from reaching the next.
        Logind logind;
        for (const auto& [file, text] : c.files) logind.write(file, text);
        EXPECT_EQ(sys::sessionDisplayVariables(kUser, "", logind.sources()), c.expected) << c.what;
    }
}

TEST(SessionDisplay, WaylandSocketAndAuthorityFileMustBeTheUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    Logind logind;
    bxtest::TempDir home("home", 0755);
    logind.write("users/4242", "DISPLAY=c2\n");
    // A Wayland session can carry an X11 display too. The record names only that display; the
    // Wayland socket has to be found in the user's runtime folder.
    logind.write("sessions/c2", "UID=4242\nACTIVE=1\nTYPE=wayland\nDISPLAY=:1\n");
    const auto folder = logind.runtime / "4242";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (folder / "wayland-0").string();
    // sun_path is a fixed array and strcpy also writes the NUL, so the path must be strictly
    // shorter.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    // bind creates the socket file, and closing the descriptor leaves it on disk. Nobody has to
    // listen, since the test needs just the file and its owner.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(listener);
    std::ofstream(home / ".Xauthority") << "cookie";

    // The socket and the authority file are root's: neither passes.
    EXPECT_EQ(sys::sessionDisplayVariables(kUser, home.path(), logind.sources()),
              std::vector<std::string>{"DISPLAY=:1"});
    // Once both files belong to the user, the same call gives all three variables.
    ASSERT_EQ(::lchown(socketPath.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown((home / ".Xauthority").c_str(), kUser, kUser), 0);
    EXPECT_EQ(sys::sessionDisplayVariables(kUser, home.path(), logind.sources()),
              (std::vector<std::string>{"DISPLAY=:1", "WAYLAND_DISPLAY=wayland-0",
                                        "XAUTHORITY=" + (home / ".Xauthority").string()}));
    // Another user's authority file never passes either.
    ASSERT_EQ(::chown((home / ".Xauthority").c_str(), kOther, kOther), 0);
    // DISPLAY and WAYLAND_DISPLAY remain; only XAUTHORITY drops out.
    EXPECT_EQ(sys::sessionDisplayVariables(kUser, home.path(), logind.sources()).size(), 2u);
}

TEST(SessionDisplay, AsuserReplacesTheCallersDisplayWithTheUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    Logind logind;
    // Only PATH is free of the caller's session. If the other three reached the user, programs
    // would look for the caller's display.
    const std::vector<std::string> callers{"PATH=/usr/bin", "DISPLAY=:0", "XAUTHORITY=/root/.Xauthority",
                                           "WAYLAND_DISPLAY=wayland-1"};
    // No session: the caller's display is removed, not passed on.
    EXPECT_EQ(sys::launchd::userEnvironment(callers, kUser, "u", "/home/u", "/bin/sh", logind.runtime.path(),
                                            logind.root.path()),
              (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "USER=u", "LOGNAME=u", "SHELL=/bin/sh"}));
    logind.write("users/4242", "DISPLAY=c2\n");
    logind.write("sessions/c2", "UID=4242\nACTIVE=1\nTYPE=x11\nDISPLAY=:5\n");
    // The runtime folder comes before the records' folder here, the reverse of SessionSources.
    // Both have the same type, so a swap would compile. DISPLAY is appended after the user's own
    // variables.
    EXPECT_EQ(sys::launchd::userEnvironment(callers, kUser, "u", "/home/u", "/bin/sh", logind.runtime.path(),
                                            logind.root.path()),
              (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "USER=u", "LOGNAME=u", "SHELL=/bin/sh",
                                        "DISPLAY=:5"}));
}

}  // namespace
