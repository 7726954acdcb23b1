// The image tool in the installed agent's namespace: images made, given resources, attached read-only and
// ejected, with no loop device left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Security/DiskImageFormat.h"
#include "Frameworks/System/DiskImages.h"
#include "tests/support/Child.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/Required.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
namespace di = sec::diskimage;
using namespace std::chrono_literals;

// The loop devices of the machine whose backing file's path holds the text (loop devices are the machine's,
// whatever namespace attached them).
std::vector<std::string> loopDevicesOver(const std::string& text) {
    // A block device has a loop/backing_file entry while a file is bound to it, so other disks and
    // idle loop devices fail to open and are passed over. The error code makes an unreadable
    // /sys/block give an empty list where the iterator would otherwise throw.
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
        std::ifstream backing(entry.path() / "loop/backing_file");
        std::string path;
        if (backing && std::getline(backing, path) && path.find(text) != std::string::npos)
            found.push_back(entry.path().filename().string());
    }
    // Names come back bare, such as "loop7", without "/dev/"; callers strip that prefix before
    // they compare.
    return found;
}

// Replaces any existing content. The path is opened by the test process itself, so a path of the
// namespace must go through outside() first.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Gives a test its own agent namespace and a source folder to make images from. Two views of the
// same files are in use: hdiutil's arguments are paths as seen inside, while the test's own file
// calls need agent_->outside(path). source_ holds an outside path, image_ an inside one, so they
// are not interchangeable.
class HdiutilNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        agent_ = std::make_unique<bxtest::InstalledAgent>();
        BX_REQUIRE(*agent_);
        // A name no other test's image has: the loop-device check looks for it.
        name_ = "hdiutil-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The same folder is named "/private/tmp/<name_>.src" when it is passed to hdiutil as
        // -srcfolder.
        source_ = agent_->outside("/private/tmp/" + name_ + ".src");
        fs::create_directories(source_ / "Contents");
        writeFile(source_ / "Contents/engine", "engine program");
        // A script that would succeed if it ran, so a failure to run it from the mounted image
        // tells of the mount and not of the script.
        writeFile(source_ / "PostInstall.sh", "#!/bin/sh\nexit 0\n");
        ::chmod((source_ / "PostInstall.sh").c_str(), 0755);
        image_ = "/private/tmp/" + name_ + ".dmg";
    }

    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp ended early, so the agent may be null or
        // unavailable here.
        if (!agent_ || !agent_->available()) return;
        agent_.reset();  // the namespace's mounts go, and with them the loop devices
        // The kernel may let go of a loop device a little after its last mount goes, hence the
        // wait and not a single look. name_ is part of the backing file's path, which keeps other
        // tests' devices out of the result.
        EXPECT_TRUE(bxtest::waitUntil([&] { return loopDevicesOver(name_).empty(); }, 10s));
    }

    // Runs the tool inside the namespace, as root unless a uid is given, and returns its status,
    // output and errors.
    bxtest::Result hdiutil(std::vector<std::string> arguments, uid_t uid = 0) {
        return bxtest::run(agent_->inside(bxtest::Launch::program(HDIUTIL_PROGRAM, std::move(arguments)), uid));
    }

    // Made inside (as root) from the source folder, with details in its resource fork.
    void makeImage(const std::string& volumeName = "Engine Volume") {
        ASSERT_EQ(
            hdiutil({"create", "-srcfolder", "/private/tmp/" + name_ + ".src", "-volname", volumeName, image_}).status,
            0);
        const fs::path resources = agent_->outside("/private/tmp/" + name_ + ".rsrc.plist");
        const std::string json = R"({"ManifestKey":"ENGINE1","Version":"1.0"})";
        // The nesting is resource-fork, then the type CTRO, then an array of resources whose Data
        // holds the JSON text as raw bytes.
        ASSERT_TRUE(ns::writePropertyListToFile(
            ns::Value(ns::Dictionary{
                {"resource-fork",
                 ns::Dictionary{{"CTRO", ns::Array{ns::Dictionary{{"Data", ns::Data(json.begin(), json.end())}}}}}}}),
            resources));
        // The second step writes to the finished image, so it has to follow create. Its property
        // list is read inside the namespace, hence the inside path.
        const auto merged = hdiutil({"udifrez", "-xml", "/private/tmp/" + name_ + ".rsrc.plist", image_});
        ASSERT_EQ(merged.status, 0) << merged.err;
    }

    // Makes the folder through the outside path and returns the inside one, ready to be a
    // -mountpoint argument. Checks made by the test process must convert it with outside() again.
    fs::path mountFolder(const std::string& leaf) {
        const fs::path inside = "/private/tmp/" + name_ + "." + leaf;
        fs::create_directories(agent_->outside(inside));
        return inside;
    }

    std::unique_ptr<bxtest::InstalledAgent> agent_;
    std::string name_;
    fs::path source_;
    std::string image_;
};

}  // namespace

// Follows one image through its whole life: attach at a given folder, read the property list the
// tool printed, try to read, write and run files on the mount, inspect the mount options, then
// eject.
TEST_F(HdiutilNamespace, AttachAtAFolderReadOnlyThenEjectFolderAndDevice) {
    makeImage();
    const fs::path folder = mountFolder("mnt");
    const auto attached = hdiutil({"attach", image_, "-verify", "-plist", "-nobrowse", "-readonly", "-noautoopen",
                                   "-mountpoint", folder.string()});
    ASSERT_EQ(attached.status, 0) << attached.err;
    // With -plist the caller parses standard output, and a successful attach is expected to leave
    // standard error empty.
    EXPECT_EQ(attached.err, "");
    const auto plist = ns::PropertyListSerialization::propertyListWithBytes(attached.out.data(), attached.out.size());
    ASSERT_TRUE(plist);
    const ns::Value* entities = plist->find("system-entities");
    // Two entities are expected in this order: the whole disk with its partition scheme and
    // device, then the volume with its mount point.
    ASSERT_TRUE(entities && entities->array() && entities->array()->size() == 2u);
    const ns::Value& disk = entities->array()->at(0);
    EXPECT_EQ(disk.stringForKey("content-hint"), "GUID_partition_scheme");
    const std::string device = disk.stringForKey("dev-entry").value_or("");
    // rfind with position 0 can match at the start alone, so this is a "starts with" test that
    // doesn't search the whole string.
    EXPECT_EQ(device.rfind("/dev/loop", 0), 0u) << device;
    EXPECT_EQ(entities->array()->at(1).stringForKey("mount-point"), folder.string());
    // substr(5) drops "/dev/": "/dev/loop7" becomes "loop7", the form that /sys/block uses.
    // Comparing whole lists also proves that one device was attached, not two.
    EXPECT_EQ(loopDevicesOver(name_), std::vector<std::string>{device.substr(5)});

    // The folder's files, root's; nothing can be written, run or used as a device there.
    const auto read =
        bxtest::run(agent_->inside(bxtest::Launch::program("/bin/cat", {(folder / "Contents/engine").string()})));
    EXPECT_EQ(read.out, "engine program");
    const auto written = bxtest::run(
        agent_->inside(bxtest::Launch::program("/bin/sh", {"-c", "echo x > " + (folder / "new").string()})));
    EXPECT_NE(written.status, 0);
    // The error text tells a read-only mount from a mere permission failure, which would also give
    // a non-zero status.
    EXPECT_NE(written.err.find("Read-only file system"), std::string::npos) << written.err;
    // The script has mode 0755 in the source and exits 0 when run, so a non-zero status here comes
    // from the mount.
    const auto ran = bxtest::run(agent_->inside(bxtest::Launch::program((folder / "PostInstall.sh").string())));
    EXPECT_NE(ran.status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(agent_->outside(folder / "Contents/engine").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // Mounts belong to a namespace, so the table is read through the namespace's first process;
    // the test's own /proc/self would show a different one.
    std::ifstream mounts("/proc/" + std::to_string(agent_->firstProcess()) + "/mountinfo");
    bool found = false;
    for (std::string line; std::getline(mounts, line);)
        if (line.find(" " + folder.string() + " ") != std::string::npos) {
            // The spaces around the folder make the match a whole field, so a mount on a longer
            // path with the same beginning is not taken for this one.
            found = true;
            for (const char* option : {"ro", "nosuid", "nodev", "noexec"})
                EXPECT_NE(line.find(std::string(option)), std::string::npos) << option;
        }
    EXPECT_TRUE(found);

    // The folder first, then the whole disk it was: both answer 0, and the device is gone.
    const auto folderEjected = hdiutil({"eject", "-force", folder.string()});
    EXPECT_EQ(folderEjected.status, 0) << folderEjected.err;
    const auto deviceEjected = hdiutil({"eject", "-force", device});
    EXPECT_EQ(deviceEjected.status, 0) << deviceEjected.err;
    EXPECT_TRUE(bxtest::waitUntil([&] { return loopDevicesOver(name_).empty(); }, 10s));
    // The folder was empty before the attach, so Contents can be seen there only while the image
    // is mounted.
    EXPECT_FALSE(fs::exists(agent_->outside(folder / "Contents")));
}

// Covers the default mount place, /Volumes plus the volume's name, here one with a space in it,
// and shows that giving the device alone is enough to unmount the volume.
TEST_F(HdiutilNamespace, AttachWithoutFolderUsesVolumesAndEjectOfTheDeviceUnmounts) {
    makeImage("Engine Volume");
    const auto attached = hdiutil({"attach", image_, "-plist"});
    ASSERT_EQ(attached.status, 0) << attached.err;
    // Looks at the raw text, so it also fixes that the property list is printed as XML.
    EXPECT_NE(attached.out.find("<string>/Volumes/Engine Volume</string>"), std::string::npos) << attached.out;
    EXPECT_TRUE(fs::exists(agent_->outside("/Volumes/Engine Volume/Contents/engine")));
    const auto plist = ns::PropertyListSerialization::propertyListWithBytes(attached.out.data(), attached.out.size());
    ASSERT_TRUE(plist);
    const std::string device = plist->find("system-entities")->array()->at(0).stringForKey("dev-entry").value_or("");
    // A second attach of the same name finds the folder in use.
    EXPECT_EQ(hdiutil({"attach", image_}).status, 1);
    // detach is used here where the other tests say eject; the tool takes both verbs.
    const auto ejected = hdiutil({"detach", device});
    EXPECT_EQ(ejected.status, 0) << ejected.err;
    // The mount folder itself must go, not just its contents. A folder left behind would stand in
    // the way of the next attach of a volume with this name.
    EXPECT_FALSE(fs::exists(agent_->outside("/Volumes/Engine Volume")));
    EXPECT_TRUE(bxtest::waitUntil([&] { return loopDevicesOver(name_).empty(); }, 10s));
}

// Damages one byte of the image's data and expects -verify to stop the attach before anything is
// mounted.
TEST_F(HdiutilNamespace, VerifyRefusesAChangedDataFork) {
    makeImage();
    {
        // The inner block closes the stream, which writes the change to the file before hdiutil
        // reads it.
        std::fstream f(agent_->outside(image_), std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(2000);
        // XOR with 0x20 flips a single bit, so the byte differs whatever it was: 0x41 becomes
        // 0x61, and 0x61 becomes 0x41.
        const char byte = static_cast<char>(f.get() ^ 0x20);
        // The stream has one position for reading and writing, and get moved it to 2001. Without
        // this seek the changed byte would land on its neighbour; a file stream also needs a seek
        // between a read and a write.
        f.seekp(2000);
        f.put(byte);
    }
    const fs::path folder = mountFolder("mnt");
    const auto refused = hdiutil({"attach", image_, "-verify", "-plist", "-mountpoint", folder.string()});
    EXPECT_EQ(refused.status, 1);
    // Even with -plist a refusal prints nothing to standard output, so a caller can't mistake it
    // for a result.
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("hdiutil: attach failed - ", 0), 0u) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1);
    EXPECT_TRUE(loopDevicesOver(name_).empty());
    // A refusal must leave no trace: no device above, nothing mounted here.
    EXPECT_TRUE(fs::is_empty(agent_->outside(folder)));
}

// Builds one unsuitable folder, link or file per kind of refusal, then runs a table of commands
// that must all fail in the same form and leave the namespace unchanged.
TEST_F(HdiutilNamespace, RefusesUnsafeFoldersNamesAndFiles) {
    makeImage();
    const fs::path empty = mountFolder("empty");
    const fs::path full = mountFolder("full");
    writeFile(agent_->outside(full / "file"), "x");
    const fs::path users = mountFolder("users");
    ::chown(agent_->outside(users).c_str(), agent_->userUid(), agent_->userUid());
    const fs::path link = "/private/tmp/" + name_ + ".link";
    // The link's text is the inside path of the empty folder, because the link is resolved by the
    // tool inside the namespace.
    fs::create_directory_symlink(empty, agent_->outside(link));
    const fs::path file = "/private/tmp/" + name_ + ".file";
    writeFile(agent_->outside(file), "x");
    const std::string imageLink = "/private/tmp/" + name_ + ".dmglink";
    fs::create_symlink(image_, agent_->outside(imageLink));
    const std::string notImage = "/private/tmp/" + name_ + ".notimage";
    // Plain text of 4096 bytes with no image trailer at its end.
    writeFile(agent_->outside(notImage), std::string(4096, 'x'));

    // Makes a well-formed image with a harmless name, then swaps its property list for one with
    // the given name. createImage thus never sees that name, and a refusal has to come from
    // attach.
    const auto imageNamed = [&](const std::string& volumeName) {
        const std::string image = "/private/tmp/" + name_ + ".named.dmg";
        std::string reason;
        EXPECT_TRUE(sys::diskimages::createImage(source_, "placeholder", agent_->outside(image), true, reason))
            << reason;
        // The name as a packager could write it: straight into the property list.
        const std::string bytes = [&] {
            std::ifstream in(agent_->outside(image), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        // The trailer is the last kTrailerSize bytes of the file, so it is found by counting back
        // from the end.
        const auto trailer =
            *di::parseTrailer(reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size() - di::kTrailerSize));
        const auto xml = ns::PropertyListSerialization::dataWithPropertyList(
            ns::Value(ns::Dictionary{{"resource-fork", ns::Dictionary{}}, {"volume-name", volumeName}}),
            ns::PropertyListFormat::XML);
        // Only the length changes. The new list begins where the old one did, so the offset stays
        // valid.
        di::Trailer changed = trailer;
        changed.propertyListLength = xml->size();
        const auto tail = di::formatTrailer(changed);
        // Puts the file together again as data, list, trailer. With a list offset of 10000 and a
        // new list of 300 bytes, the trailer starts at 10300, which is again the very end of the
        // file.
        const std::string rewritten = bytes.substr(0, trailer.propertyListOffset) +
                                      std::string(xml->begin(), xml->end()) + std::string(tail.begin(), tail.end());
        writeFile(agent_->outside(image), rewritten);
        return image;
    };

    // One refused command. The reason is a part of the error line, not the whole of it, so a case
    // can leave out the path or the system's own words.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string reason;
    };
    const std::string noName = "attach failed - the image has no usable volume name";
    const Case cases[] = {
        {"a folder that is not empty",
         {"attach", image_, "-mountpoint", full.string()},
         full.string() + " is not empty"},
        {"a folder of another user",
         {"attach", image_, "-mountpoint", users.string()},
         users.string() + " is not root's"},
        {"a link to a folder", {"attach", image_, "-mountpoint", link.string()}, link.string() + " is a link"},
        {"a file", {"attach", image_, "-mountpoint", file.string()}, file.string() + " is not a folder"},
        {"a missing folder", {"attach", image_, "-mountpoint", "/private/tmp/" + name_ + ".missing"}, "cannot use "},
        {"an image through a link", {"attach", imageLink, "-mountpoint", empty.string()}, " is not a regular file"},
        {"a folder as the image", {"attach", "/private/tmp", "-mountpoint", empty.string()}, " is not a regular file"},
        {"no image", {"attach", notImage, "-mountpoint", empty.string()}, "attach failed - image not recognized"},
        {"a volume name with a slash", {"attach", imageNamed("../../etc")}, noName},
        {"a volume name starting with a dot", {"attach", imageNamed(".hidden")}, noName},
        {"a volume name with a control character", {"attach", imageNamed("Engine\nVolume")}, noName},
        {"an empty volume name", {"attach", imageNamed("")}, noName},
        {"eject of a folder with no image", {"eject", empty.string()}, " is not the mount folder of a disk image"},
        {"eject of the root", {"eject", "-force", "/"}, "/ is not the mount folder of a disk image"},
        {"eject of no such device", {"eject", "/dev/loop999999"}, "no such device"},
        {"an unknown verb", {"burn", image_}, "hdiutil: burn failed - unknown verb"},
    };
    // The form is the same for each case: status 1 and a single line "hdiutil: <verb> failed -
    // <reason>". The trace names the case in a failure message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = hdiutil(c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("hdiutil: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(" failed - "), std::string::npos) << result.err;
        // One newline means one line, also when a name taken from the arguments or the image
        // appears in the message.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    }
    // Checked once after the loop, so a device, a mount or a /Volumes folder left by any of the
    // cases is caught.
    EXPECT_TRUE(loopDevicesOver(name_).empty());
    EXPECT_TRUE(fs::is_empty(agent_->outside(empty)));
    EXPECT_TRUE(fs::is_empty(agent_->outside("/Volumes")));
    // /etc was not touched through the name.
    EXPECT_FALSE(fs::exists(agent_->outside("/etc/Contents")));
}

// The mount folder is given to the user first, so that its ownership can't be the reason for the
// refusal; what is missing is the right to attach.
TEST_F(HdiutilNamespace, APlainUserCannotAttachOrEject) {
    makeImage();
    const fs::path folder = mountFolder("mnt");
    ::chown(agent_->outside(folder).c_str(), agent_->userUid(), agent_->userUid());
    const auto attach = hdiutil({"attach", image_, "-mountpoint", folder.string()}, agent_->userUid());
    EXPECT_EQ(attach.status, 1);
    EXPECT_NE(attach.err.find("hdiutil: attach failed - Permission denied"), std::string::npos) << attach.err;
    EXPECT_TRUE(loopDevicesOver(name_).empty());
    // The test attached nothing, so this device isn't its own. The expected answer speaks of the
    // caller's rights, not of the device.
    const auto eject = hdiutil({"eject", "-force", "/dev/loop0"}, agent_->userUid());
    EXPECT_EQ(eject.status, 1);
    EXPECT_NE(eject.err.find("Permission denied"), std::string::npos) << eject.err;
}

// Fixes that an image depends on the files' content and the volume name, and not on when or by
// whom it was made.
TEST_F(HdiutilNamespace, OneFolderAlwaysGivesTheSameImage) {
    const std::string first = "/private/tmp/" + name_ + ".1.dmg", second = "/private/tmp/" + name_ + ".2.dmg";
    const std::string src = "/private/tmp/" + name_ + ".src";
    ASSERT_EQ(hdiutil({"create", "-srcfolder", src, "-volname", "V", first}).status, 0);
    ::utimensat(AT_FDCWD, (source_ / "Contents/engine").c_str(), nullptr, 0);  // a new time changes nothing
    // Made by another user than the first, so the maker's uid must not find its way into the bytes
    // either.
    ASSERT_EQ(hdiutil({"create", "-srcfolder", src, "-volname", "V", second}, agent_->adminUid()).status, 0);
    const auto bytesOf = [&](const std::string& path) {
        std::ifstream in(agent_->outside(path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(bytesOf(first), bytesOf(second));
    // An existing image is replaced only when asked.
    const auto again = hdiutil({"create", "-srcfolder", src, "-volname", "V", first});
    // The path already holds the first image, so create refuses until -ov is given below.
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err.rfind("hdiutil: create failed - ", 0), 0u);
    EXPECT_EQ(hdiutil({"create", "-srcfolder", src, "-volname", "V", "-ov", first}).status, 0);
}

// Ejecting must be limited to devices that hdiutil attached, since the loop devices are shared
// with the whole machine.
TEST_F(HdiutilNamespace, LeavesALoopDeviceItDidNotAttachAlone) {
    // A loop device set up otherwise (no autoclear) over a file of this test's name.
    const std::string file = "/private/tmp/" + name_ + ".raw";
    // 1 << 20 is 1048576 bytes of zeros: enough for losetup, which does not look at the content.
    writeFile(agent_->outside(file), std::string(1 << 20, '\0'));
    // -f takes the first free device, --show prints its name, and -r binds it read-only.
    const auto setUp =
        bxtest::run(agent_->inside(bxtest::Launch::program("/usr/sbin/losetup", {"-f", "--show", "-r", file})));
    ASSERT_EQ(setUp.status, 0) << setUp.err;
    const std::string device = setUp.out.substr(0, setUp.out.find('\n'));
    // Releases the device on every way out of the test, a failed ASSERT included. Without
    // autoclear it would outlive the namespace. The destructor runs before TearDown, whose wait
    // would otherwise time out, and runs losetup outside the namespace, where the device is
    // equally visible.
    struct Detach {
        std::string device;
        ~Detach() { bxtest::run(bxtest::Launch::program("/usr/sbin/losetup", {"-d", device})); }
    } detach{device};
    const auto ejected = hdiutil({"eject", "-force", device});
    EXPECT_EQ(ejected.status, 1);
    EXPECT_EQ(ejected.err, "hdiutil: eject failed - " + device + " was not attached from a disk image\n");
    // Still bound after the refusal, even though -force was given.
    EXPECT_EQ(loopDevicesOver(name_), std::vector<std::string>{device.substr(5)});
}
