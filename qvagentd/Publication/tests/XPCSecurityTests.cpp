// The peer record from what the kernel said about a connection: areas, identifier, caller type, its
// description, and the path rules (directory test, manifest key).
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/Publication/XPCSecurity.h"
#include "qvagentd/Publication/XPCSecuritySigningCache.h"
#include "tests/support/Child.h"
#include "tests/support/FixedLog.h"
#include "tests/support/Stranger.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

TEST(XPCSecurityPaths, TheDirectoryTestIsAPrefixWithASlash) {
    struct Case {
        const char* path;
        const char* directory;
        bool inside;
    };
    const Case cases[] = {
        {"/a/bin/tool", "/a/bin", true}, {"/a/bin/tool", "/a/bin/", true},   {"/a/bin2/tool", "/a/bin", false},
        {"/a/bin", "/a/bin", false},     {"/a/bin/x/y/z", "/a/bin", true},   {"/a/Bin/tool", "/a/bin", false},
        {"/a/binary", "/a/bin/", false}, {"/b/a/bin/tool", "/a/bin", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(XPCSecurity::pathIsInsideDirectory(c.path, c.directory), c.inside) << c.path << " in " << c.directory;
}

TEST(XPCSecurityPaths, TheManifestKeyIsTheFolderDirectlyUnderTheInstalledEnginesFolder) {
    const std::string id = *bxtest::programContext().configuration().manufacturerID();
    const std::string engines = "/usr/local/" + id + "/BrellixAgent/Engines/";
    std::string upper = engines;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string dotted = engines;
    dotted[dotted.find('.')] = 'x';  // the manufacturer's dots are literal
    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {engines + "KEY_1/bin/engine", "KEY_1"},
        {engines + "key/e", "key"},
        {upper + "Key/e", "Key"},
        {engines + "/e", ""},
        {engines + "e", std::nullopt},
        {engines + "key/", std::nullopt},
        {dotted + "key/e", std::nullopt},
        {"/opt" + engines + "key/e", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(XPCSecurity::engineManifestKeyFromExecutablePath(
                      c.path, bxtest::programContext().configuration().manufacturerID()),
                  c.key)
            << c.path.value_or("nil");
}

class XPCSecurityRecordTest : public ::testing::Test {
protected:
    static void WritePlist(const fs::path& file, const std::string& identifier, const std::string& executable) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
                            << "<key>CFBundleExecutable</key><string>" << executable << "</string></dict></plist>\n";
    }
    static XPCSecurity Record(const std::string& path, uid_t uid = 0, const std::string& protocol = "XPCAgentCtl",
                              bool engineSDK = false) {
        return XPCSecurity(XPCSecurity::Peer{::getpid(), uid, path, -1}, protocol, ".SUFFIX", engineSDK,
                           XPCSecurity::Installation::of(bxtest::programContext()));
    }

    bxtest::TempDir m_dir{"record"};
    const fs::path m_bin = *bxtest::programContext().configuration().binFolder();
};

TEST_F(XPCSecurityRecordTest, TheIdentifierComesFromTheProgramsOwnBundleOnly) {
    const fs::path bundle = m_dir.path() / "Tool.app";
    WritePlist(bundle / "Contents/Info.plist", "com.brellix.tool", "anything");
    WritePlist(m_dir.path() / "flat/Info.plist", "com.brellix.flat", "named");
    EXPECT_EQ(XPCSecurity::bundleIdentifierForExecutable((bundle / "Contents/MacOS/tool").string()),
              "com.brellix.tool");
    EXPECT_EQ(XPCSecurity::bundleIdentifierForExecutable((m_dir.path() / "flat/named").string()), "com.brellix.flat");
    // Another program of the flat folder does not borrow the Info.plist's identity.
    EXPECT_EQ(XPCSecurity::bundleIdentifierForExecutable((m_dir.path() / "flat/other").string()), std::nullopt);
    EXPECT_EQ(XPCSecurity::bundleIdentifierForExecutable((m_dir.path() / "none/tool").string()), std::nullopt);

    // The record falls back to the file name, and names the bundle of a "Contents/MacOS" program.
    const auto inBundle = Record((bundle / "Contents/MacOS/tool").string());
    EXPECT_EQ(inBundle.endpointIdentifier(), "com.brellix.tool");
    EXPECT_EQ(inBundle.endpointBundlePath(), bundle.string());
    const auto other = Record((m_dir.path() / "flat/other").string());
    EXPECT_EQ(other.endpointIdentifier(), "other");
    EXPECT_EQ(other.endpointBundlePath(), (m_dir.path() / "flat/other").string());
}

// The identifier of a program is reused between connections only while its bundle's Info.plist is the same
// file with the same content: every change is seen by the next record.
TEST_F(XPCSecurityRecordTest, AChangedInfoPlistGivesTheNewIdentifierAtOnce) {
    const fs::path folder = m_dir.path() / "changing";
    const std::string program = (folder / "named").string();
    const fs::path plist = folder / "Info.plist";
    // A stamp is trusted only once it is older than any file system's timestamp granularity.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
    WritePlist(plist, "com.brellix.aaaa", "named");
    struct Change {
        const char* what;
        std::function<void()> make;
        std::optional<std::string> identifier;
    };
    const Change changes[] = {
        {"rewritten in place, same size", [&] { WritePlist(plist, "com.brellix.bbbb", "named"); }, "com.brellix.bbbb"},
        {"replaced by another file",
         [&] {
             WritePlist(folder / "next.plist", "com.brellix.cccc", "named");
             fs::rename(folder / "next.plist", plist);
         },
         "com.brellix.cccc"},
        {"names another program", [&] { WritePlist(plist, "com.brellix.cccc", "other"); }, std::nullopt},
        {"a structured bundle's Info.plist appears",
         [&] { WritePlist(folder / "Contents/Info.plist", "com.brellix.dddd", "named"); }, "com.brellix.dddd"},
        {"removed",
         [&] {
             fs::remove_all(folder / "Contents");
             fs::remove(plist);
         },
         std::nullopt},
    };
    std::optional<std::string> before = "com.brellix.aaaa";
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        settle();
        ASSERT_EQ(XPCSecurity::bundleIdentifierForExecutable(program), before);
        ASSERT_EQ(XPCSecurity::bundleIdentifierForExecutable(program), before);  // from what the first read kept
        change.make();
        EXPECT_EQ(XPCSecurity::bundleIdentifierForExecutable(program), change.identifier);
        EXPECT_EQ(Record(program).endpointIdentifier(), change.identifier.value_or("named"));
        before = change.identifier;
    }
}

// Where pidfds live in the pid file system, a process keeps the identifier its first record read: later
// connections of that process do not ask its bundle again; another process, or another program path, does.
TEST_F(XPCSecurityRecordTest, AProcessKeepsTheIdentifierOfItsFirstSettledRecord) {
    const fs::path folder = m_dir.path() / "perprocess";
    const std::string program = (folder / "named").string();
    const fs::path plist = folder / "Info.plist";
    WritePlist(plist, "com.brellix.aaaa", "named");
    struct Pinned {
        bxtest::Child child{bxtest::Launch::program("/bin/cat")};
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
        ~Pinned() {
            if (pidfd >= 0) ::close(pidfd);
            child.closeInput();
            child.wait();
        }
    };
    const auto record = [&](const Pinned& process, const std::string& path) {
        return XPCSecurity(XPCSecurity::Peer{process.child.pid(), 0, path, process.pidfd}, "XPCAgentCtl", ".SUFFIX",
                           false, XPCSecurity::Installation::of(bxtest::programContext()))
            .endpointIdentifier();
    };
    Pinned first;
    ASSERT_GE(first.pidfd, 0);
    struct statfs pidfs {};
    if (::fstatfs(first.pidfd, &pidfs) != 0 || pidfs.f_type != 0x50494446)
        GTEST_SKIP() << "pidfds do not live in the pid file system here";
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };

    settle();
    EXPECT_EQ(record(first, program), "com.brellix.aaaa");
    WritePlist(plist, "com.brellix.bbbb", "named");
    settle();
    EXPECT_EQ(record(first, program), "com.brellix.aaaa");
    EXPECT_EQ(XPCSecurity::bundleIdentifierForExecutable(program), "com.brellix.bbbb");
    Pinned second;
    ASSERT_GE(second.pidfd, 0);
    EXPECT_EQ(record(second, program), "com.brellix.bbbb");
    // Another program path of the same process is read afresh.
    WritePlist(folder / "Info.plist", "com.brellix.cccc", "renamed");
    settle();
    EXPECT_EQ(record(first, (folder / "renamed").string()), "com.brellix.cccc");

    // A first answer from files that changed a moment ago is not kept for the process.
    Pinned third;
    ASSERT_GE(third.pidfd, 0);
    WritePlist(plist, "com.brellix.dddd", "named");
    EXPECT_EQ(record(third, program), "com.brellix.dddd");
    WritePlist(plist, "com.brellix.eeee", "named");
    EXPECT_EQ(record(third, program), "com.brellix.eeee");
}

TEST_F(XPCSecurityRecordTest, AreasAndCallerTypes) {
    const uid_t plain = bxtest::strangerUid();
    struct Case {
        std::string path;
        uid_t uid;
        bool bin;
        bool engine;
        int32_t type;
    };
    const fs::path engines = bxtest::programContext().configuration().enginesFolder()->path();
    const Case cases[] = {
        {(m_bin / "qvagentctl").string(), 0, true, false, 1},
        {(m_bin / "qvagentctl").string(), plain, true, false, 2},
        {(m_bin / "qvmqtt").string(), 0, true, false, 0},
        {(m_bin / "x/qvmqtt").string(), plain, true, false, 0},
        {(m_bin / "xqvmqtt").string(), 0, true, false, 1},
        {(engines / "key/qvmqtt").string(), plain, false, true, 2},
        {m_bin.string() + "2/qvagentctl", 0, false, false, 1},
        {"/tmp/x", plain, false, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto record = Record(c.path, c.uid);
        EXPECT_EQ(record.isBinSandbox(), c.bin);
        EXPECT_EQ(record.isEngineSandbox(), c.engine);
        EXPECT_EQ(record.isAdmin(), c.uid == 0);
        EXPECT_EQ(record.callType(), c.type);
        EXPECT_EQ(record.endpointPath(), c.path);
        EXPECT_EQ(record.remoteProcessIdentifier(), ::getpid());
    }
}

TEST_F(XPCSecurityRecordTest, ThePeerWithoutAnExecutableIsInNeitherAreaAndRefused) {
    const auto record = Record("", 0, "EngineSDKV1_0", true);
    EXPECT_FALSE(record.isBinSandbox());
    EXPECT_FALSE(record.isEngineSandbox());
    EXPECT_EQ(record.endpointIdentifier(), "");
    XPCSecuritySigningCache cache;
    EXPECT_TRUE(record.shouldRefuseConnection(cache));
    EXPECT_EQ(record.engineManifestKey(), std::nullopt);
}

// The engine-side services (every engine SDK version, events, operations) take root's peers only: any other
// account is refused on its account alone, before a signature is checked (no verdict is made or kept). Other
// services leave the account to their methods.
TEST_F(XPCSecurityRecordTest, EngineServicesRefuseEveryAccountButRootBeforeAnySignatureCheck) {
    const fs::path engines = bxtest::programContext().configuration().enginesFolder()->path();
    const uid_t plain = bxtest::strangerUid();
    struct Case {
        std::string path;
        uid_t uid;
        const char* protocol;
        bool engineSDK;
        bool checked;  // a signature check ran (and, for this test process, failed)
    };
    const Case cases[] = {
        {(engines / "key/engine").string(), plain, "EngineSDKV1_0", true, false},
        {(engines / "key/engine").string(), plain, "OperationRequest", true, false},
        {(m_bin / "qvagentctl").string(), plain, "EngineSDKV1_7", true, false},
        {(m_bin / "qvagentctl").string(), 1, "EventRequest", true, false},
        {(engines / "key/engine").string(), 0, "EngineSDKV1_0", true, true},
        // A service without an allow-list takes any program of the bin folder to the signature check.
        {(m_bin / "tool").string(), plain, "XPCOther", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.protocol + " uid " + std::to_string(c.uid));
        const auto record = Record(c.path, c.uid, c.protocol, c.engineSDK);
        EXPECT_EQ(record.effectiveUserIdentifier(), c.uid);
        XPCSecuritySigningCache cache;
        EXPECT_TRUE(record.shouldRefuseConnection(cache));
        EXPECT_EQ(cache.validatedSignatures().empty(), !c.checked);
    }
}

TEST_F(XPCSecurityRecordTest, TheDescriptionHasSixAlignedLines) {
    const auto record = Record((m_bin / "qvagentctl").string(), bxtest::strangerUid(), "XPCUpdater");
    EXPECT_EQ(record.description(),
              "      Endpoint Path: " + (m_bin / "qvagentctl").string() +
                  "\nEndpoint Identifier: qvagentctl\n        Bin Sandbox: true\n     Engine "
                  "Sandbox: false\n       Run As Admin: false\n Requested Protocol: XPCUpdater\n");
}

// Field 22 of /proc/<pid>/stat, read independently of the record's parser.
std::optional<uint64_t> startTimeFromStatFile(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::vector<std::string> after;
    for (std::string field; fields >> field;) after.push_back(field);
    if (after.size() < 20) return std::nullopt;
    return std::stoull(after[19]);
}

TEST(XPCSecurityProcess, TheStartTimeIsReadOnlyWhileThePinnedProcessLives) {
    const auto own = XPCSecurity::processStartTime({::getpid(), -1});
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(XPCSecurity::processStartTime({::getpid(), -1}), own);
    EXPECT_EQ(own, startTimeFromStatFile(::getpid()));

    // A process that has ended: its pidfd reports it even before it is reaped, whatever holds its pid.
    bxtest::Child child(bxtest::Launch::program("/bin/cat"));
    const pid_t pid = child.pid();
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    EXPECT_TRUE(XPCSecurity::processStartTime({pid, pidfd}).has_value());
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(XPCSecurity::processStartTime({pid, pidfd}), std::nullopt);
    // A peer gone before its check is refused, and no verdict is kept for its pid.
    XPCSecuritySigningCache cache;
    EXPECT_FALSE(XPCSecurity::validateSignatureOfProcess(cache, {pid, pidfd}, kXPCSecurityCheckAgentBinary,
                                                         "com.brellix.x", "/bin/cat",
                                                         bxtest::programContext().configuration().manufacturerID()));
    EXPECT_TRUE(cache.validatedSignatures().empty());
    ::close(pidfd);
    EXPECT_EQ(XPCSecurity::processStartTime({-1, -1}), std::nullopt);
}

// The process's name stands in parentheses and may hold spaces, digits and parentheses of its own.
TEST(XPCSecurityProcess, TheStartTimeIsFoundWhateverTheProcessIsNamed) {
    bxtest::TempDir dir{"startname"};
    const fs::path program = dir.path() / "a) 1 2 (b";
    fs::copy_file("/bin/cat", program);
    bxtest::Child child(bxtest::Launch::program(program.string()));
    const auto start = XPCSecurity::processStartTime({child.pid(), -1});
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start, startTimeFromStatFile(child.pid()));
    EXPECT_GE(*start, *XPCSecurity::processStartTime({::getpid(), -1}));  // started after this test program
    // Every pidfd of the process gives the same time, the first read or a later one; none once it has ended.
    const int first = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    const int second = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(XPCSecurity::processStartTime({child.pid(), first}), start);
    EXPECT_EQ(XPCSecurity::processStartTime({child.pid(), second}), start);
    EXPECT_EQ(XPCSecurity::processStartTime({child.pid(), first}), start);
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(XPCSecurity::processStartTime({child.pid(), second}), std::nullopt);
    ::close(first);
    ::close(second);
}

}  // namespace
