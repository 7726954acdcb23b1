/*
 * Checks how job files are read, how control messages are framed and which environment a command
 * run for another user gets. The job tests write property lists into a temporary folder and pass
 * the path to readJobFile, which must give either a filled job or a reason. Many refusal cases
 * start from one valid job dictionary and change a single key, so the expected reason can come
 * from that change alone. The message test encodes one request and feeds the bytes back in pieces
 * of several sizes. Tests that depend on file ownership skip themselves unless they run as root.
 */
#include "Frameworks/System/LaunchJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/System/LaunchControl.h"
#include "Frameworks/System/Launchctl.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// The valid job that refusal cases alter one key at a time. The program is /bin/sh because the
// reader wants an absolute path to an executable file, so an invented path would be refused.
ns::Dictionary launchJobDaemonDictionary() {
    return {
        {"Label", ns::Value("com.brellix.qvagentd")},
        {"ProgramArguments", ns::Value(ns::Array{ns::Value("/bin/sh"), ns::Value("agent")})},
        {"KeepAlive", ns::Value(true)},
        {"RunAtLoad", ns::Value(true)},
        {"ProcessType", ns::Value("Adaptive")},
        {"ExitTimeOut", ns::Value(30)},
        {"MachServices",
         ns::Value(ns::Dictionary{{"com.brellix.qvagentd.361F9E6E-E597-42D8-9D18-778CEFD9DBFA", ns::Value(true)}})}};
}

class LaunchJobFile : public ::testing::Test {
public:
    bxtest::TempDir folder_{"launch-jobs", 0755};

    // Stores the dictionary as a job file in the test's folder and returns its path. A failed
    // write is reported with EXPECT because gtest's ASSERT macros need a function that returns
    // void.
    fs::path write(const ns::Dictionary& job, const std::string& name = "job.plist", mode_t mode = 0644) {
        const fs::path file = folder_ / name;
        // The mode is set again with chmod after the write, since a mode given at creation is cut
        // by the umask: 0664 under a umask of 022 would become 0644, and the group-writable case
        // would then be an ordinary valid file.
        EXPECT_TRUE(ns::writePropertyListToFile(job, file, nullptr, mode));
        ::chmod(file.c_str(), mode);
        return file;
    }
};

}  // namespace

TEST_F(LaunchJobFile, TheDaemonsJobAndAMergedEngineJobPass) {
    // Files made here belong to the effective user, and the reader refuses a file whose owner is
    // not root.
    if (::geteuid() != 0) GTEST_SKIP() << "job files must be root's";
    std::string reason;
    const auto daemon = sys::launchd::readJobFile(write(launchJobDaemonDictionary()), &reason);
    ASSERT_TRUE(daemon) << reason;
    EXPECT_EQ(daemon->label, "com.brellix.qvagentd");
    EXPECT_EQ(daemon->programArguments, (std::vector<std::string>{"/bin/sh", "agent"}));
    EXPECT_TRUE(daemon->keepAlive);
    EXPECT_TRUE(daemon->runAtLoad);
    EXPECT_EQ(daemon->exitTimeOut, std::chrono::seconds(30));
    // The dictionary has no ThrottleInterval, so the reader's default must appear.
    EXPECT_EQ(daemon->throttleInterval, sys::launchd::kDefaultThrottleInterval);
    EXPECT_EQ(daemon->processType, "Adaptive");
    EXPECT_EQ(daemon->machServices.size(), 1u);
    EXPECT_EQ(daemon->file, folder_ / "job.plist");

    // The second job covers what the first leaves out: a label with + and =, false for KeepAlive,
    // a given ThrottleInterval and no ExitTimeOut.
    const ns::Dictionary engine{
        {"Label", ns::Value("com.brellix.Engine.app.abc+def=")},
        {"ProgramArguments", ns::Value(ns::Array{ns::Value("/bin/sh"), ns::Value("--rpc_endpoint"),
                                                 ns::Value("Service"), ns::Value("--extra")})},
        {"KeepAlive", ns::Value(false)},
        {"RunAtLoad", ns::Value(true)},
        {"ProcessType", ns::Value("Adaptive")},
        {"ThrottleInterval", ns::Value(1)},
        {"MachServices", ns::Value(ns::Dictionary{{"com.brellix.engine.one", ns::Value(true)},
                                                  {"com.brellix.engine.two", ns::Value(ns::Dictionary{})}})}};
    const auto merged = sys::launchd::readJobFile(write(engine, "engine.plist"), &reason);
    ASSERT_TRUE(merged) << reason;
    EXPECT_FALSE(merged->keepAlive);
    EXPECT_EQ(merged->throttleInterval, std::chrono::seconds(1));
    EXPECT_EQ(merged->exitTimeOut, sys::launchd::kDefaultExitTimeOut);
    // A service name is kept whether its value is true or a dictionary, and the order is part of
    // the comparison.
    EXPECT_EQ(merged->machServices, (std::vector<std::string>{"com.brellix.engine.one", "com.brellix.engine.two"}));
}

TEST_F(LaunchJobFile, RefusesWithOneLineNamingTheFileAndTheReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "job files must be root's";
    // Stays without an execute bit. That counts even for root, whom Linux lets run a file only if
    // at least one execute bit is set.
    const fs::path notExecutable = folder_ / "plain";
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    ::chmod(notExecutable.c_str(), 0644);
    // Returns a copy of the valid job with one key replaced, or erased when the value is
    // ns::Value(). An empty string is not such an empty value: it has to reach the reader, where
    // it gives "Label is empty", while the erased key gives "Label is missing".
    const auto with = [](const char* key, ns::Value value) {
        auto job = launchJobDaemonDictionary();
        if (value.isEmpty())
            job.erase(key);
        else
            job[key] = std::move(value);
        return job;
    };
    // make prepares the file and returns the path to read, which may be a link or a FIFO. It takes
    // the fixture as a parameter so that a case can use its folder and its write. reason is only a
    // part of the expected message.
    struct Case {
        const char* name;
        std::function<fs::path(LaunchJobFile&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"group writable", [](LaunchJobFile& t) { return t.write(launchJobDaemonDictionary(), "j.plist", 0664); },
         "writable by group or others"},
        {"others writable", [](LaunchJobFile& t) { return t.write(launchJobDaemonDictionary(), "j.plist", 0646); },
         "writable by group or others"},
        {"owner 1000",
         [](LaunchJobFile& t) {
             // Content and mode are valid, so only the owner can cause the refusal.
             const auto file = t.write(launchJobDaemonDictionary());
             EXPECT_EQ(::chown(file.c_str(), 1000, 1000), 0);
             return file;
         },
         "not owned by root (owner 1000)"},
        {"symbolic link",
         [](LaunchJobFile& t) {
             // The target alone would pass, which shows that the link itself is refused and not
             // followed.
             const auto target = t.write(launchJobDaemonDictionary(), "target.plist");
             fs::create_symlink(target, t.folder_ / "link.plist");
             return t.folder_ / "link.plist";
         },
         "a symbolic link"},
        {"FIFO",
         [](LaunchJobFile& t) {
             // Opening a FIFO for reading normally blocks until a writer comes, and none does
             // here, so a reader that opened it plainly would hang instead of giving a reason.
             const auto file = t.folder_ / "fifo.plist";
             EXPECT_EQ(::mkfifo(file.c_str(), 0644), 0);
             return file;
         },
         "not a regular file"},
        {"2 MiB",
         [](LaunchJobFile& t) {
             const auto file = t.folder_ / "big.plist";
             // 2 * 1024 * 1024 is 2097152 bytes, twice the bound of 1048576 named in the reason.
             std::ofstream(file) << std::string(2 * 1024 * 1024, ' ');
             ::chmod(file.c_str(), 0644);
             return file;
         },
         "larger than 1048576 bytes"},
        {"not a property list",
         [](LaunchJobFile& t) {
             const auto file = t.folder_ / "text.plist";
             std::ofstream(file) << "Label = x";
             ::chmod(file.c_str(), 0644);
             return file;
         },
         "not a property list"},
        {"Label with /", [&](LaunchJobFile& t) { return t.write(with("Label", ns::Value("a/b"))); }, "Label is empty"},
        {"Label with a line feed", [&](LaunchJobFile& t) { return t.write(with("Label", ns::Value("a\nb"))); },
         "Label is empty"},
        {"Label empty", [&](LaunchJobFile& t) { return t.write(with("Label", ns::Value(""))); }, "Label is empty"},
        {"Label missing", [&](LaunchJobFile& t) { return t.write(with("Label", ns::Value())); }, "Label is missing"},
        {"ProgramArguments missing", [&](LaunchJobFile& t) { return t.write(with("ProgramArguments", ns::Value())); },
         "ProgramArguments is missing"},
        {"ProgramArguments relative",
         [&](LaunchJobFile& t) { return t.write(with("ProgramArguments", ns::Value(ns::Array{ns::Value("sh")}))); },
         "the program is not an absolute path"},
        {"ProgramArguments not executable",
         [&](LaunchJobFile& t) {
             // The path is absolute, so it gets past the check that refuses "sh" and fails on the
             // missing execute bit. The next case uses /bin, whose execute bits only mean that the
             // folder can be entered.
             return t.write(with("ProgramArguments", ns::Value(ns::Array{ns::Value(notExecutable.string())})));
         },
         "the program is not an executable file"},
        {"ProgramArguments a folder",
         [&](LaunchJobFile& t) { return t.write(with("ProgramArguments", ns::Value(ns::Array{ns::Value("/bin")}))); },
         "the program is not an executable file"},
        {"ProgramArguments with a number",
         [&](LaunchJobFile& t) {
             // The program itself is valid here, so the refusal shows that later arguments are
             // checked as well as the first.
             return t.write(with("ProgramArguments", ns::Value(ns::Array{ns::Value("/bin/sh"), ns::Value(1)})));
         },
         "not a string"},
        {"KeepAlive yes", [&](LaunchJobFile& t) { return t.write(with("KeepAlive", ns::Value("yes"))); },
         "KeepAlive is not a boolean"},
        {"ExitTimeOut negative", [&](LaunchJobFile& t) { return t.write(with("ExitTimeOut", ns::Value(-1))); },
         "ExitTimeOut is not between"},
        {"ThrottleInterval real", [&](LaunchJobFile& t) { return t.write(with("ThrottleInterval", ns::Value(1.5))); },
         "ThrottleInterval is not an integer"},
        {"MachServices array", [&](LaunchJobFile& t) { return t.write(with("MachServices", ns::Value(ns::Array{}))); },
         "MachServices is not a dictionary"},
        {"UserName", [&](LaunchJobFile& t) { return t.write(with("UserName", ns::Value("nobody"))); },
         "the key \"UserName\" is not supported"},
        {"EnvironmentVariables",
         [&](LaunchJobFile& t) { return t.write(with("EnvironmentVariables", ns::Value(ns::Dictionary{}))); },
         "the key \"EnvironmentVariables\" is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder and reuse names such as job.plist, so what the previous case
        // left, for example a file owned by 1000, is removed first. The non-executable program was
        // made before the loop and must survive until its own case.
        for (const auto& entry : fs::directory_iterator(folder_.path()))
            if (entry.path() != notExecutable) fs::remove(entry.path());
        const fs::path file = c.make(*this);
        std::string reason;
        EXPECT_FALSE(sys::launchd::readJobFile(file, &reason));
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the path.
        EXPECT_EQ(reason.rfind(file.string() + ": ", 0), 0u) << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        // One of the labels contains a line feed, and it must not split the message.
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    }
}

TEST(LaunchControlMessage, ReadsWhatWasWrittenInAnyPiecesAndRefusesTheRest) {
    const ns::Dictionary request{
        {"command", ns::Value("bootout")}, {"label", ns::Value("x")}, {"kill", ns::Value(true)}};
    const auto bytes = sys::launchd::encodeControlMessage(request);
    ASSERT_TRUE(bytes);
    // Pieces of 1 and 3 bytes cut through the four-byte length at the front as well as the body;
    // with 3, the first piece lacks the last length byte. The last size passes the whole message
    // at once.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, bytes->size()}) {
        sys::launchd::ControlMessageReader reader;
        std::string reason;
        for (std::size_t at = 0; at < bytes->size(); at += piece) {
            // Bytes are still owed before each add, so the reader may not call itself complete
            // yet.
            EXPECT_FALSE(reader.complete());
            // The last piece can be shorter than the others; min keeps it inside the buffer.
            ASSERT_TRUE(reader.add(bytes->data() + at, std::min(piece, bytes->size() - at), &reason)) << reason;
        }
        ASSERT_TRUE(reader.complete());
        EXPECT_EQ(reader.decode(&reason), request) << reason;
    }
    std::string reason;
    // A length over the bound is refused as soon as it is known, before its bytes arrive.
    sys::launchd::ControlMessageReader big;
    // The length has its most significant byte first, so 00 10 00 01 is 1048577, one more than 1
    // MiB. The count of 4 is passed because the bytes include NULs.
    EXPECT_FALSE(big.add("\x00\x10\x00\x01", 4, &reason));
    EXPECT_NE(reason.find("longer than"), std::string::npos);
    // Only binary property-list dictionaries.
    const std::string xml = "<plist version=\"1.0\"><dict/></plist>";
    // A correct frame around the wrong format: the text is 36 bytes long, which fits in the last
    // length byte while the other three stay zero.
    std::string framed{0, 0, 0, static_cast<char>(xml.size())};
    EXPECT_FALSE(sys::launchd::decodeControlMessage(framed + xml, &reason));
    // Here the format is binary as required, but the top level is an array instead of a
    // dictionary.
    const auto array =
        ns::PropertyListSerialization::dataWithPropertyList(ns::Value(ns::Array{}), ns::PropertyListFormat::Binary);
    std::string arrayFrame{0, 0, 0, static_cast<char>(array->size())};
    arrayFrame.append(array->begin(), array->end());
    EXPECT_FALSE(sys::launchd::decodeControlMessage(arrayFrame, &reason));
    // The length still promises the full message while one byte is gone from the end.
    EXPECT_FALSE(sys::launchd::decodeControlMessage(bytes->substr(0, bytes->size() - 1), &reason));
    EXPECT_EQ(reason, "the message is incomplete");
}

TEST(LaunchctlUserEnvironment, SetsTheUsersVariablesAndItsOwnRuntimeFolderOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    bxtest::TempDir runtime("runtime", 0755);
    // HOME, USER, LOGNAME, SHELL and XDG_RUNTIME_DIR describe the caller and must not reach the
    // user, while PATH and BX_X pass through.
    const std::vector<std::string> callers{"PATH=/usr/bin", "HOME=/root",      "USER=root",
                                           "LOGNAME=root",  "SHELL=/bin/bash", "XDG_RUNTIME_DIR=/run/user/0",
                                           "BX_X=1"};
    // Compares the whole list, order included: the kept variables come first, then the user's own.
    // A null runtimeDir means that XDG_RUNTIME_DIR must be absent, so the caller's /run/user/0
    // must not slip through.
    const auto expect = [&](const std::vector<std::string>& got, const char* runtimeDir) {
        std::vector<std::string> wanted{"PATH=/usr/bin", "BX_X=1",    "HOME=/home/u",
                                        "USER=u",        "LOGNAME=u", "SHELL=/bin/sh"};
        if (runtimeDir) wanted.push_back(std::string("XDG_RUNTIME_DIR=") + runtimeDir);
        EXPECT_EQ(got, wanted);
    };
    // No folder, then one of another user, then the user's own.
    expect(sys::launchd::userEnvironment(callers, 4242, "u", "/home/u", "/bin/sh", runtime.path()), nullptr);
    // The folder is named after the numeric user id. Root makes it and owns it until the chown
    // below, which is why the second call still gives no runtime folder.
    const auto folder = runtime / "4242";
    fs::create_directory(folder);
    expect(sys::launchd::userEnvironment(callers, 4242, "u", "/home/u", "/bin/sh", runtime.path()), nullptr);
    ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
    expect(sys::launchd::userEnvironment(callers, 4242, "u", "/home/u", "/bin/sh", runtime.path()), folder.c_str());
    // A link to the user's folder is not the folder.
    fs::create_directory_symlink(folder, runtime / "4243");
    expect(sys::launchd::userEnvironment(callers, 4243, "u", "/home/u", "/bin/sh", runtime.path()), nullptr);
}
