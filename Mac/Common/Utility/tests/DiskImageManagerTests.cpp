// The disk image manager as the updater uses it, run as root in the installed agent's namespace with the
// image tool, or with fake tools that misbehave.
#include "Mac/Common/Utility/DiskImageManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Frameworks/System/DiskImages.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/Child.h"
#include "tests/support/FixedLog.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/Required.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceLines.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Names the loop devices whose backing file path contains the text. Block devices without a
// readable loop/backing_file are skipped, and if /sys/block cannot be opened the list is empty.
// Because the match is by substring, callers pass a name that is unique to the test.
std::vector<std::string> loopDevicesOverImage(const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
        std::ifstream backing(entry.path() / "loop/backing_file");
        std::string path;
        if (backing && std::getline(backing, path) && path.find(text) != std::string::npos)
            found.push_back(entry.path().filename().string());
    }
    return found;
}

// The temporary stream is closed at the end of its statement, before the mode is set. That matters
// for the fake tools: a script still open for writing cannot be executed. The explicit chmod also
// makes the mode independent of the umask.
void writeText(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

}  // namespace

// Mounts the image at the folder with the tool $BX_TOOLS_DIR names (time-out in seconds, "-" for the default),
// checks a file there, ejects; prints what it saw and the lines it logged.
BX_TEST_CHILD(DiskImageManagerRun) {
    bxtest::useFixedLog(std::string("test.diskimagemanager"), 5, true);
    bxtest::programContext().log().setTraceLoggingEnabled(true);
    bxtest::TraceLines lines;
    DiskImageManager manager(ns::URL::fileURLWithPath(arguments.at(0)));
    if (arguments.at(2) != "-") manager.setTimeout(std::stoi(arguments.at(2)));
    const bool mounted = manager.mount(ns::URL::fileURLWithPath(arguments.at(1)));
    // The file check has to run between mount and eject, and in this process, because the mounted
    // image is visible in the namespace the child runs in. The key=value lines are what the
    // fixture's run() parses.
    std::cout << "mounted=" << mounted << "\nparent=" << manager.parentVolume()
              << "\nfile=" << fs::exists(fs::path(arguments.at(1)) / "Contents/engine") << "\n";
    // After a failed mount there is no "ejected" line at all, so a test may look that value up
    // only when it expects the mount to work.
    if (mounted) std::cout << "ejected=" << manager.eject() << "\n";
    // Printed last so that the lines logged by eject are included.
    for (const auto& line : lines.Take()) std::cout << "LOG " << line << "\n";
    // A failed mount is reported in the output, not in the exit status, so run() can treat a
    // non-zero status as a broken child.
    return 0;
}

// Gives each test an installed agent, a small disk image and a folder holding the image tool. The
// test process stays outside the agent's namespace and reaches its files through outside(); the
// manager itself runs inside, in the DiskImageManagerRun child, and only its printed output comes
// back.
class DiskImageManagerNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        agent_ = std::make_unique<bxtest::InstalledAgent>();
        BX_REQUIRE(*agent_);
        // The process id and test name keep runs apart, and they also make name_ a reliable text
        // to search for among the loop devices.
        name_ =
            "dim-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const fs::path source = tools_.path() / "src";
        fs::create_directories(source / "Contents");
        writeText(source / "Contents/engine", "engine");
        image_ = "/private/tmp/" + name_ + ".dmg";
        std::string reason;
        ASSERT_TRUE(sys::diskimages::createImage(source, "Engine", agent_->outside(image_), false, reason)) << reason;
        // The real tool is linked under the name the fakes use, so both are chosen in the same
        // way, by passing a folder as BX_TOOLS_DIR.
        fs::create_symlink(HDIUTIL_PROGRAM, tools_.path() / "hdiutil");
    }

    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp stopped early, so the agent may be absent or
        // unusable here.
        if (!agent_ || !agent_->available()) return;
        // The agent must go first: a mount left in its namespace would keep the loop device bound.
        // The device may be released a little later, hence the wait.
        agent_.reset();
        EXPECT_TRUE(bxtest::waitUntil([&] { return loopDevicesOverImage(name_).empty(); }, 10s));
    }

    // The child's output in parsed form: the key=value pairs, and the logged lines without their
    // prefix.
    struct Run {
        std::map<std::string, std::string> values;
        std::vector<std::string> log;
        bool logged(const std::string& text) const {
            for (const auto& line : log)
                if (line.find(text) != std::string::npos) return true;
            return false;
        }
    };

    Run run(const fs::path& toolsFolder, const std::string& folder, const std::string& timeout = "-") {
        const auto result =
            bxtest::run(agent_->inside(bxtest::Launch::self("DiskImageManagerRun", {image_, folder, timeout})
                                           .set("BX_TOOLS_DIR", toolsFolder.string())));
        EXPECT_EQ(result.status, 0) << result.err;
        Run run;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            // The prefix is tested before the equals sign because a logged line may itself contain
            // one.
            if (line.rfind("LOG ", 0) == 0)
                run.log.push_back(line.substr(4));
            else if (const auto eq = line.find('='); eq != std::string::npos)
                run.values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return run;
    }

    // A tool folder with a fake hdiutil made of the shell script.
    fs::path fake(const std::string& script) {
        // The counter gives each fake its own folder, starting with fake1, so one test can make
        // several.
        const fs::path folder = tools_.path() / ("fake" + std::to_string(++fakes_));
        fs::create_directories(folder);
        writeText(folder / "hdiutil", "#!/bin/sh\n" + script, 0755);
        return folder;
    }

    std::unique_ptr<bxtest::InstalledAgent> agent_;
    bxtest::TempDir tools_{"diskimagemanager", 0755};
    std::string name_;
    std::string image_;
    int fakes_ = 0;
};

TEST(DiskImageManager, StartsEmptyWithTheToolAndTheDefaultTimeout) {
    const auto manager = DiskImageManager::init(ns::URL::fileURLWithPath("/tmp/engine.dmg"));
    EXPECT_EQ(manager->diskImage().path(), "/tmp/engine.dmg");
    EXPECT_EQ(manager->mountPoint(), "");
    EXPECT_EQ(manager->parentVolume(), "");
    EXPECT_EQ(fs::path(manager->hdiutil().path()).filename(), "hdiutil");
    // The time-out is in seconds.
    EXPECT_EQ(manager->timeout(), 300);
    // Nothing to eject: both answers NO without running the tool.
    EXPECT_FALSE(manager->eject());
}

TEST(DiskImageManager, ParentVolumeIsTheLastWholeDiskOfTheOutput) {
    const auto plist = [](const std::string& entities) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist "
               "version=\"1.0\"><dict><key>system-entities</key><array>" +
               entities + "</array></dict></plist>";
    };
    // An empty device leaves the dev-entry key out altogether, which is what the "whole disk
    // without a device" case needs.
    const auto entity = [](const std::string& hint, const std::string& device) {
        std::string text = "<dict><key>content-hint</key><string>" + hint + "</string>";
        if (!device.empty()) text += "<key>dev-entry</key><string>" + device + "</string>";
        return text + "</dict>";
    };
    struct Case {
        const char* name;
        std::string output;
        std::string expected;
    };
    // Only an entity with the GUID_partition_scheme hint and a device sets the parent. In the
    // first case /dev/loop3 is taken and the squashfs entity /dev/loop3s1 is passed over; in the
    // second /dev/loop3 is replaced by /dev/loop4.
    const Case cases[] = {
        {"whole disk and volume",
         plist(entity("GUID_partition_scheme", "/dev/loop3") + entity("squashfs", "/dev/loop3s1")), "/dev/loop3"},
        {"the later whole disk wins",
         plist(entity("GUID_partition_scheme", "/dev/loop3") + entity("GUID_partition_scheme", "/dev/loop4")),
         "/dev/loop4"},
        {"no whole disk", plist(entity("squashfs", "/dev/loop3")), "kept"},
        {"whole disk without a device", plist(entity("GUID_partition_scheme", "")), "kept"},
        {"no entities", "<plist version=\"1.0\"><dict/></plist>", "kept"},
        {"entities not a list",
         "<plist version=\"1.0\"><dict><key>system-entities</key><string>x</string></dict></plist>", "kept"},
        {"not a property list", "/dev/loop3\tGUID_partition_scheme\n", "kept"},
        {"empty", "", "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiskImageManager manager(ns::URL::fileURLWithPath("/tmp/engine.dmg"));
        // A preset value tells "left unchanged" apart from "cleared", which an initially empty
        // parent could not.
        manager.setParentVolume("kept");
        manager.extractParentVolume(c.output);
        EXPECT_EQ(manager.parentVolume(), c.expected);
    }
}

TEST_F(DiskImageManagerNamespace, MountsAtANewFolderAndEjects) {
    // Neither the folder nor its parent exists yet, so mounting has to create both levels.
    const std::string folder = "/private/tmp/" + name_ + "/Mount/Point";
    const Run result = run(tools_.path(), folder);
    EXPECT_EQ(result.values.at("mounted"), "1");
    // The kernel chooses the loop number, so only the start of the device path is compared.
    EXPECT_EQ(result.values.at("parent").rfind("/dev/loop", 0), 0u) << result.values.at("parent");
    EXPECT_EQ(result.values.at("file"), "1");
    EXPECT_EQ(result.values.at("ejected"), "1");
    EXPECT_TRUE(result.logged("Setting parent volume to " + result.values.at("parent")));
    EXPECT_FALSE(result.logged("Unable to"));
    EXPECT_TRUE(fs::is_directory(agent_->outside(folder)));
    // The agent is still alive at this point, so the device was released by the eject and not by
    // the end of the namespace.
    EXPECT_TRUE(bxtest::waitUntil([&] { return loopDevicesOverImage(name_).empty(); }, 10s));
}

TEST_F(DiskImageManagerNamespace, AFailedAttachEjectsTheFolderAndLogsWhy) {
    // The folder is taken: the tool refuses it.
    const std::string folder = "/private/tmp/" + name_ + ".full";
    fs::create_directories(agent_->outside(folder));
    writeText(agent_->outside(folder) / "file", "x");
    const Run result = run(tools_.path(), folder);
    EXPECT_EQ(result.values.at("mounted"), "0");
    EXPECT_EQ(result.values.at("parent"), "");
    EXPECT_TRUE(result.logged("Unable to mount " + folder + " DMG because hdiutil: attach failed - " + folder +
                              " is not empty"));
    // The eject of the folder ran (and failed: nothing was mounted there); the empty parent ran nothing.
    EXPECT_TRUE(result.logged("Unable to eject " + folder + " because hdiutil: eject failed - "));
    // The two spaces are deliberate: a message about an empty parent volume would have nothing
    // between "eject" and "because".
    EXPECT_FALSE(result.logged("Unable to eject  because"));
    EXPECT_TRUE(loopDevicesOverImage(name_).empty());
}

TEST_F(DiskImageManagerNamespace, NoWholeDiskInTheOutputLeavesTheParentEmpty) {
    // The fake answers attach with a lone squashfs entity and exits 0 for every command, so the
    // mount counts as done although no parent volume can be found.
    const fs::path tools = fake(
        "[ \"$1\" = attach ] && printf '%s' '<plist version=\"1.0\"><dict><key>system-entities</key><array><dict>"
        "<key>content-hint</key><string>squashfs</string><key>dev-entry</key><string>/dev/loop9</string></dict>"
        "</array></dict></plist>'\nexit 0\n");
    const Run result = run(tools, "/private/tmp/" + name_ + ".mnt");
    EXPECT_EQ(result.values.at("mounted"), "1");
    EXPECT_EQ(result.values.at("parent"), "");
    // The fake tool would have accepted an eject, so the missing parent volume alone is enough for
    // the answer NO.
    EXPECT_EQ(result.values.at("ejected"), "0");
}

TEST_F(DiskImageManagerNamespace, AnAttachPastTheTimeoutIsAFailure) {
    // With exec the sleep replaces the shell, so ending the started process ends the sleep too.
    // Commands other than attach return at once, and the clean-up after the failure adds no delay.
    const fs::path tools = fake("[ \"$1\" = attach ] && exec sleep 60\nexit 0\n");
    const auto started = std::chrono::steady_clock::now();
    const Run result = run(tools, "/private/tmp/" + name_ + ".mnt", "1");
    // The limit is half of the fake's 60 seconds, so passing means the 1 second time-out cut the
    // attach short, with room for starting the child.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(result.values.at("mounted"), "0");
    // The fake writes nothing before it is ended, so there is no text from the tool to give as the
    // reason.
    EXPECT_TRUE(result.logged("Unable to mount /private/tmp/" + name_ + ".mnt DMG because Unknown error"));
}
