// NetFS mounts against a real Samba server: the status of each way a mount fails, the mount table and the
// share's folder, copies out of the share through the file manager, the unmount, and a server that never
// answers.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "Frameworks/Foundation/FileManager.h"
#include "Frameworks/Foundation/Volumes.h"
#include "Frameworks/NetFS/NetFS.h"
#include "tests/support/SambaServer.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Before the program's first thread: a network namespace belongs to a thread, and smbd listens in this one.
const bool kPrivateNetwork = bxtest::SambaServer::enterPrivateNetworkAsRoot();

// Yields an empty string for a file that cannot be opened, so the tests check that a copy
// succeeded before comparing its text.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The seed is fixed, so equal sizes give equal bytes: the suite writes file.bin from one call and
// the copy test gets its expected content from another, with no shared buffer.
std::string randomBytes(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 0x9E3779B9u;
    for (auto& b : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus.
        state = state * 1664525u + 1013904223u;
        // The top eight bits are taken because the low ones repeat quickly: with an odd factor and
        // an odd addend the lowest bit merely alternates.
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

const ns::Dictionary kOpen{{std::string(kNAUIOptionKey), ns::Value(std::string(kNAUIOptionNoUI))},
                           {std::string(kNetFSUseGuestKey), ns::Value(false)}};

// A `wait` of 0 leaves the wait key out, so the mount falls back to its default; the flags combine
// to 0x100001.
ns::Dictionary mountOptions(double wait = 0) {
    ns::Dictionary options{
        {std::string(kNetFSMountFlagsKey), ns::Value(int32_t{kNetFSMountFlagReadOnly | kNetFSMountFlagDontBrowse})},
        {std::string(kNetFSSoftMountKey), ns::Value(true)}};
    if (wait > 0) options.emplace(std::string(kNetFSSoftMountWaitKey), ns::Value(wait));
    return options;
}

// The error of one unmount, and how many times its completion ran.
struct Unmounted {
    ns::ErrorPtr error;
    // A count rather than a flag, so that a repeated call shows. 0 means the completion did not
    // come in time, which the error alone would not tell from a success.
    int completions = 0;
};

// Turns the asynchronous unmount into a call that returns its outcome, giving up after 30 seconds
// so that a lost completion fails the test instead of hanging it.
Unmounted unmount(const fs::path& folder) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        Unmounted outcome;
    };
    // The completion holds its own reference: it may still run after this function has returned,
    // and must then find the mutex and the outcome alive.
    auto shared = std::make_shared<Shared>();
    ns::FileManager::unmountVolumeAtURL(ns::URL::fileURLWithPath(folder.string()), 2, [shared](ns::ErrorPtr error) {
        std::lock_guard lock(shared->mutex);
        shared->outcome.error = std::move(error);
        ++shared->outcome.completions;
        shared->done.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    // The predicate covers a completion that ran before the wait began, as well as spurious
    // wakeups.
    shared->done.wait_for(lock, std::chrono::seconds(30), [&] { return shared->outcome.completions > 0; });
    // Released for the sleep, since a second completion would otherwise block on the mutex and go
    // uncounted.
    lock.unlock();
    // A second completion would come soon after the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lock.lock();
    return shared->outcome;
}

// One server serves the whole suite, while each test gets a mount point of its own. The volume
// table belongs to the process, so a test that left a share mounted would upset the next one's
// checks for an empty table.
class NetFS : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returns before the server is made; the null pointer then makes SetUp skip each test.
        if (!kPrivateNetwork) GTEST_SKIP() << "smbd needs root and a network namespace of this program's own";
        s_server = std::make_unique<bxtest::SambaServer>();
        s_server->writeFile("file.bin", randomBytes(3 << 20));
        s_server->writeFile("a/b/c.pkg", "deep");
    }
    // Reset here, while the tests are still running under the program object, rather than by
    // static destruction after the program's orderly end.
    static void TearDownTestSuite() { s_server.reset(); }

    void SetUp() override {
        if (!s_server) GTEST_SKIP();
    }

    // The defaults are credentials the server accepts, so a test passes only what it wants to
    // differ.
    int mount(const std::string& url, const std::string& user = bxtest::SambaServer::kUser,
              const std::string& password = bxtest::SambaServer::kPassword, double wait = 0,
              std::vector<std::string>* mountpoints = nullptr) {
        const auto parsed = ns::URL::URLWithString(url);
        EXPECT_TRUE(parsed) << url;
        return NetFSMountURLSync(*parsed, ns::URL::fileURLWithPath(m_mountPoint.path().string() + "/"), user, password,
                                 kOpen, mountOptions(wait), mountpoints);
    }

    static std::unique_ptr<bxtest::SambaServer> s_server;
    bxtest::TempDir m_mountPoint;
};

std::unique_ptr<bxtest::SambaServer> NetFS::s_server;

TEST_F(NetFS, EachFailureHasItsStatusAndLeavesNothingMounted) {
    struct Case {
        const char* name;
        std::string url;
        std::string password;
        int status;
    };
    const Case cases[] = {
        {"wrong password", "smb://127.0.0.1/share", "not-the-password", kNetFSAuthenticationError},
        {"no password", "smb://127.0.0.1/share", "", kNetFSAuthenticationError},
        {"unknown share", "smb://127.0.0.1/nosuch", bxtest::SambaServer::kPassword, ENOENT},
        {"no server", "smb://127.0.0.2/share", bxtest::SambaServer::kPassword, ECONNREFUSED},
        {"no share named", "smb://127.0.0.1/", bxtest::SambaServer::kPassword, EINVAL},
        {"a file, not a share", "smb://127.0.0.1/share/file.bin", bxtest::SambaServer::kPassword, EINVAL},
        {"another scheme", "afp://127.0.0.1/share", bxtest::SambaServer::kPassword, EINVAL},
        {"share named ..", "smb://127.0.0.1/..", bxtest::SambaServer::kPassword, EINVAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mount(c.url, bxtest::SambaServer::kUser, c.password), c.status) << c.name;
        // Checked after each case, not once at the end, so a leftover is blamed on the mount that
        // made it.
        EXPECT_TRUE(fs::is_empty(m_mountPoint.path())) << c.name;
        EXPECT_TRUE(ns::volumes::folders().empty()) << c.name;
    }
}

TEST_F(NetFS, AMountIsAPrivateFolderInTheTableThatCopiesReadThroughUntilTheUnmount) {
    std::vector<std::string> mountpoints;
    // Fatal on failure, as everything below needs the mounted share.
    ASSERT_EQ(
        mount("smb://127.0.0.1/share", bxtest::SambaServer::kUser, bxtest::SambaServer::kPassword, 0, &mountpoints), 0);
    const fs::path share = m_mountPoint / "share";
    EXPECT_EQ(mountpoints, std::vector<std::string>{share.string()});
    EXPECT_EQ(ns::volumes::folders(), std::vector<std::string>{share.string()});
    struct stat st {};
    ASSERT_EQ(::stat(share.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the set-id and sticky bits as well, so these must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The same share again in the same folder is refused: the folder is taken.
    EXPECT_EQ(mount("smb://127.0.0.1/share"), EEXIST);

    bxtest::TempDir out;
    struct Case {
        const char* name;
        std::string source;
        std::string expected;  // empty: the copy fails with `code`
        int64_t code;
    };
    const Case cases[] = {
        {"a 3 MB file", (share / "file.bin").string(), randomBytes(3 << 20), 0},
        {"a file down folders", (share / "a/b/c.pkg").string(), "deep", 0},
        {"the same through . and //", share.string() + "/./a//b/c.pkg", "deep", 0},
        {"a missing file", (share / "missing.pkg").string(), "", ns::NSFileReadNoSuchFileError},
        {"a folder", (share / "a").string(), "", ns::NSFileReadUnknownError},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A numbered destination for each case, so that none meets the output of an earlier one.
        const fs::path to = out / ("copy" + std::to_string(n++));
        ns::ErrorPtr error;
        const bool copied = ns::FileManager::copyItemAtPath(c.source, to.string(), &error);
        EXPECT_EQ(copied, c.code == 0) << c.name;
        if (copied) {
            // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MB of bytes.
            EXPECT_TRUE(readAll(to) == c.expected) << c.name;
            continue;
        }
        ASSERT_TRUE(error) << c.name;
        // For the folder any error will do: its code in the table only marks the case as one that
        // fails.
        if (c.code != ns::NSFileReadUnknownError) {
            EXPECT_EQ(error->code(), c.code) << c.name;
        }
        EXPECT_FALSE(fs::exists(to)) << c.name;  // nothing half made
    }
    // An existing destination is refused and kept.
    std::ofstream(out / "taken") << "mine";
    ns::ErrorPtr error;
    EXPECT_FALSE(ns::FileManager::copyItemAtPath((share / "file.bin").string(), (out / "taken").string(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ns::NSFileWriteFileExistsError);
    EXPECT_EQ(readAll(out / "taken"), "mine");

    const Unmounted first = unmount(share);
    EXPECT_FALSE(first.error);
    EXPECT_EQ(first.completions, 1);
    EXPECT_FALSE(fs::exists(share));
    EXPECT_TRUE(ns::volumes::folders().empty());
    // The folder no longer reads through a session.
    EXPECT_FALSE(ns::FileManager::copyItemAtPath((share / "file.bin").string(), (out / "after").string(), &error));
    // With the share gone from the table the unmount must fail, yet still call its completion
    // exactly once.
    const Unmounted second = unmount(share);
    EXPECT_TRUE(second.error);
    EXPECT_EQ(second.completions, 1);
}

TEST_F(NetFS, AServerThatNeverAnswersFailsAfterTheWait) {
    // Accepts connections (the kernel completes them) and never reads or answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // The SMB port. Binding below 1024 takes privilege, which the suite's root requirement already
    // covers.
    at.sin_port = htons(445);
    ::inet_pton(AF_INET, "127.0.0.3", &at.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << errno;
    ASSERT_EQ(::listen(listener, 8), 0);
    const auto start = std::chrono::steady_clock::now();
    const int status = mount("smb://127.0.0.3/share", bxtest::SambaServer::kUser, bxtest::SambaServer::kPassword, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(listener);
    EXPECT_NE(status, 0);
    // Leaves room for several waits of one second, yet stays well under the default of 60, so
    // passing shows that the requested wait was applied.
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_TRUE(fs::is_empty(m_mountPoint.path()));
    EXPECT_TRUE(ns::volumes::folders().empty());
}

// Looks through the process's memory map. The leading slash ties the match to the start of a file
// name, and a version suffix after ".so" still matches.
bool smbClientMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libsmbclient.so") != std::string::npos) return true;
    return false;
}

// In a process of its own: the Samba libraries are mapped by the first mount that reaches the library, not
// by the start of a program that links NetFS, nor by a mount refused before it.
TEST(NetFSLoading, TheClientLibraryIsLoadedByTheFirstMount) {
    // Uses no fixture, so it runs without root and without the Samba server.
    bxtest::TempDir mountPoint;
    const auto at = ns::URL::fileURLWithPath(mountPoint.path().string() + "/");
    // The baseline: a mount made earlier in the same process would already have mapped the library
    // and fail this check.
    EXPECT_FALSE(smbClientMapped());
    EXPECT_EQ(NetFSMountURLSync(*ns::URL::URLWithString("afp://127.0.0.1/share"), at, "", "", kOpen, mountOptions(1),
                                nullptr),
              EINVAL);
    EXPECT_FALSE(smbClientMapped());
    // Nothing listens there: refused by the library's own connection attempt.
    const int status = NetFSMountURLSync(*ns::URL::URLWithString("smb://127.0.0.2/share"), at, "user", "password",
                                         kOpen, mountOptions(1), nullptr);
    EXPECT_NE(status, 0);
    // Rules out a library that could not be loaded, which would also give a nonzero status.
    EXPECT_NE(status, ELIBACC);
    EXPECT_TRUE(smbClientMapped());
    EXPECT_TRUE(fs::is_empty(mountPoint.path()));
}

}  // namespace
