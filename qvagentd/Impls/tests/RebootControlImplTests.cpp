// Launching and stopping the safe-reboot tool: a signed stand-in laid out as Tidewake.app records its
// arguments and the prompt files it was given, then exits with the status the test chose or waits for a
// signal. The signature check is the real file check against the build's anchor; the policy's parts come
// from a table.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Security/CodeSignatureFormat.h"
#include "Mac/Common/SignatureValidation/SignatureValidation.h"
#include "qvagentd/Impls/RebootControlImpl.h"
#include "tests/support/FileText.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceLines.h"
#include "tests/support/UnsignedImage.h"
#include "tests/support/Wait.h"

namespace rebootcontroltest {
namespace {

namespace fs = std::filesystem;
using ak::reboot::RebootOptions;
using ak::RebootControl::RebootLocksImpl;

// Opens every temporary file name the tests look for, as in com.test.reboot.strings_<id>.json.
constexpr const char* kManufacturer = "com.test";
// Written into the bundle's Info.plist and expected back in the recorded signature check.
constexpr const char* kIdentifier = "com.brellix.Tidewake";

// The cast matters for bytes above 0x7f: a signed 0x89 would widen to ffffff89 and be cut to "ff"
// by the three-byte buffer, instead of giving "89".
std::string hex(const std::string& bytes) {
    std::string out;
    char digits[3];
    for (const char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(byte));
        out += digits;
    }
    return out;
}

std::string unsignedImage() { return bxtest::unsignedImage(BX_REBOOT_TEST_TOOL); }

// The files of the temporary folder whose names start with the prefix.
std::vector<fs::path> filesStartingWith(const fs::path& folder, const std::string& prefix) {
    // The iterator throws when the folder does not exist, so a test that removes the folder must
    // not call this.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    return found;
}

// Tests set the parts, the ids and the behaviour file, launch through makeImpl's object and then
// read what the tool left beside its bundle: record, waiting and signals. The seams read the
// fixture's members when they are called, so parts_ and ids_ may change after makeImpl, but the
// object must not outlive the fixture.
class RebootControlImplTest : public ::testing::Test {
protected:
    // Can be run again within a test: existing folders are accepted and the bundle is written
    // anew. The anchors' folder has to be set before the first signature check.
    void SetUp() override {
        ::setenv("BX_CODESIGN_ANCHORS_DIR", DEVELOPMENT_IDENTITY "/anchors", 1);
        fs::create_directories(tools_);
        fs::create_directories(tmp_);
        // Sticky and writable for all, as the system's temporary folder is. Set separately because
        // the process's umask would limit the mode given at creation.
        fs::permissions(tmp_, static_cast<fs::perms>(01777));
        makeBundle(bxtest::fileText(BX_REBOOT_TEST_TOOL));
    }
    // The variable belongs to the whole process, so it would otherwise reach tests that run later.
    void TearDown() override { ::unsetenv("BX_CODESIGN_ANCHORS_DIR"); }

    // Writes the program and its Info.plist over whatever is there. The mode lets a test make a
    // program that is correctly signed but cannot be executed.
    void makeBundle(const std::string& program, fs::perms mode = fs::perms::owner_all) {
        const fs::path bundle = tools_ / "Tidewake.app";
        fs::create_directories(bundle / "Contents" / "MacOS");
        const fs::path executable = bundle / "Contents" / "MacOS" / "Tidewake";
        // A new file each time: opening the old one would keep its inode and mode, and might write
        // into a program that is still in use.
        fs::remove(executable);
        // The unnamed stream closes at the end of the statement, so the bytes are complete before
        // the mode changes and before anything checks or runs the program.
        std::ofstream(executable, std::ios::binary).write(program.data(), static_cast<std::streamsize>(program.size()));
        fs::permissions(executable, mode);
        // ASSERT needs a function that returns void, and it leaves only this helper: the calling
        // test records the failure and goes on.
        ASSERT_TRUE(ns::writePropertyListToFile(ns::Dictionary{{"CFBundleExecutable", ns::Value("Tidewake")},
                                                               {"CFBundleIdentifier", ns::Value(kIdentifier)}},
                                                bundle / "Contents" / "Info.plist"));
    }

    // Replaces the former line, so one test can choose a new behaviour before each launch.
    void behave(const std::string& behaviour) { std::ofstream(tools_ / "behaviour") << behaviour << "\n"; }

    // Without an argument the object looks in tools_. Only the signature result, the policy parts
    // and the file ids come through seams; files and processes are real.
    std::unique_ptr<RebootLocksImpl> makeImpl(std::optional<std::string> folder = std::nullopt) {
        RebootLocksImpl::Places places{folder ? folder : std::optional(tools_.string()), kManufacturer, tmp_.string()};
        RebootLocksImpl::Seams seams;
        seams.validateSignature = [this](const std::string& identifier, const std::string& executable) {
            // Noted before the check, so a refused program is recorded too.
            checked_.push_back(identifier + " " + executable);
            return IsSignatureValid(ns::URL::fileURLWithPath(executable), true, {});
        };
        seams.readPolicyPart = [this](const std::string& part) {
            const auto found = parts_.find(part);
            // An unknown part throws, as the seam's contract asks; this is how the tests make the
            // prompt's files fail.
            if (found == parts_.end())
                throw pk::CInvalidOperationException("no such part", "GetContainerPartBytes", __FILE__, __LINE__);
            return std::vector<uint8_t>(found->second.begin(), found->second.end());
        };
        seams.newFileId = [this]() -> std::string {
            // Scripted ids are used from the front, one per attempted name. Once they run out,
            // each call gives a new 36-character GUID with hyphens.
            if (ids_.empty()) return pk::CGuid::Generate().ToString('D');
            std::string id = ids_.front();
            ids_.erase(ids_.begin());
            return id;
        };
        return std::make_unique<RebootLocksImpl>(std::move(places), std::move(seams));
    }

    // Only the two part names vary. The deadline is the moment of the call, so two sets of options
    // made one after the other can differ in it.
    static RebootOptions options(std::string strings = "", std::string icon = "") {
        return RebootOptions(true, pk::CUtcDateTime::Now(), "Disk update", false, ak::reboot::Options::allowPostpone,
                             60, 1, 0, "Brellix Agent", "", 60, true, false, false, std::move(strings),
                             std::move(icon));
    }

    // Launches and gives the code the function got.
    struct Launch {
        int32_t status;
        // Shared with the function given to the launch, which may run on another thread and after
        // this object has been moved or destroyed.
        std::shared_ptr<std::promise<int32_t>> reported = std::make_shared<std::promise<int32_t>>();
        // Initialised from the promise, so it must stay declared after it.
        std::future<int32_t> code = reported->get_future();
    };
    Launch launch(RebootLocksImpl& impl, RebootOptions o) {
        // The promise has to exist before the launch, because the function captures it; the 0 is
        // only a placeholder until the status is assigned.
        Launch result{0};
        // The promise can be set once: a second report would throw std::future_error. When the
        // launch is refused it stays unset, so callers check the status before they wait for the
        // code.
        result.status = impl.LaunchTidewake(
            std::move(o), [reported = result.reported](ak::reboot::TidewakeExitCode c) { reported->set_value(c); });
        return result;
    }

    std::vector<std::string> recordLines() const {
        std::vector<std::string> lines;
        std::istringstream in(bxtest::fileText(tools_ / "record"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Declared before tools_ and tmp_, whose initialisers use its path. It is also destroyed after
    // them.
    bxtest::TempDir dir_{"rebootcontrol"};
    // The same shape as the daemon's default, the engines folder followed by a platform key.
    fs::path tools_ = dir_.path() / "Engines" / "PLATFORM";
    fs::path tmp_ = dir_.path() / "tmp";
    std::map<std::string, std::string> parts_;
    std::vector<std::string> ids_;
    std::vector<std::string> checked_;
};

// Follows one complete run: signature check, files made from the parts, the command line with
// their paths, the exit code and the removal.
TEST_F(RebootControlImplTest, ThePromptFilesHoldThePartsWhileTheToolRunsAndAreGoneAfter) {
    // The length is given because the icon holds a zero byte: built from the literal alone, the
    // string would stop after 4 of its 6 bytes.
    parts_ = {{"reboot/strings.json", "{\"title\":\"Neustart\"}"}, {"reboot/icon.png", std::string("\x89PNG\0\1", 6)}};
    behave("exit 0");
    auto impl = makeImpl();
    auto run = launch(*impl, options("reboot/strings.json", "reboot/icon.png"));
    ASSERT_EQ(run.status, 0);
    // A bounded wait, so a function that is never called fails the test instead of hanging it in
    // get().
    ASSERT_EQ(run.code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(run.code.get(), 0);
    // Compares the whole list, so exactly one check was made, with the identifier from Info.plist
    // and the full path of the program.
    EXPECT_EQ(checked_, std::vector<std::string>{std::string(kIdentifier) + " " +
                                                 (tools_ / "Tidewake.app/Contents/MacOS/Tidewake").string()});

    const auto lines = recordLines();
    ASSERT_GE(lines.size(), 4u);
    // The tool got the options' command line with the files' paths in place of the part names.
    std::vector<std::string> arguments;
    std::vector<std::string> files;
    // The conditional yields one of the two vectors itself, not a copy, so each line is added to
    // the right list in its recorded order.
    for (const auto& line : lines) (line.rfind("arg ", 0) == 0 ? arguments : files).push_back(line);
    ASSERT_EQ(files.size(), 2u);
    const auto value = [&](const std::string& name) {
        // Stops one short of the end, so an option without a value is never read past. substr(4)
        // drops "arg "; an option that is not found gives an empty text, which fails the prefix
        // checks below.
        for (size_t i = 0; i + 1 < arguments.size(); ++i)
            if (arguments[i] == "arg " + name) return arguments[i + 1].substr(4);
        return std::string();
    };
    const std::string strings = value("-loc"), icon = value("-ico");
    const std::string stringsPrefix = (tmp_ / "com.test.reboot.strings_").string();
    const std::string iconPrefix = (tmp_ / "com.test.reboot.icon_").string();
    ASSERT_EQ(strings.rfind(stringsPrefix, 0), 0u) << strings;
    ASSERT_EQ(icon.rfind(iconPrefix, 0), 0u) << icon;
    // 36 characters of id and 5 of ".json" follow the prefix, 41 in all; the icon has 36 + 4 = 40.
    EXPECT_EQ(strings.size(), stringsPrefix.size() + 36 + 5);
    EXPECT_EQ(strings.substr(strings.size() - 5), ".json");
    EXPECT_EQ(icon.size(), iconPrefix.size() + 36 + 4);
    EXPECT_EQ(icon.substr(icon.size() - 4), ".png");
    const std::string owner = std::to_string(::geteuid());
    // The tool saw the file while it ran: its path, mode 644, this process's account as owner, and
    // the part's bytes in hex.
    EXPECT_EQ(files[0], "file " + strings + " 644 " + owner + " " + hex(parts_["reboot/strings.json"]));
    EXPECT_EQ(files[1], "file " + icon + " 644 " + owner + " " + hex(parts_["reboot/icon.png"]));
    // Built from the same options but with the file paths, so only the deadline may differ. Equal
    // sizes are required before the lists are compared by index.
    auto expected = options(strings, icon).BuildTidewakeCommandLineParameters();
    ASSERT_EQ(arguments.size(), expected.size());
    // The deadline's two values differ by the moment the two records were made.
    for (size_t i = 0; i < expected.size(); ++i) {
        // Skips the value that follows -d or -t, not the option itself. i > 0 guards the look at
        // the element before.
        const bool deadline = i > 0 && (expected[i - 1] == "-d" || expected[i - 1] == "-t");
        if (!deadline) {
            EXPECT_EQ(arguments[i], "arg " + expected[i]);
        }
    }

    // The function runs after the files were removed.
    EXPECT_TRUE(filesStartingWith(tmp_, "com.test.").empty());
}

// One object runs every case in turn, which also shows that a finished run leaves it ready for the
// next. Status 2 is reported as 0, and the unlisted 7 and 255 as 3.
TEST_F(RebootControlImplTest, TheToolsStatusBecomesTheReportedCode) {
    struct Case {
        const char* behaviour;
        int32_t code;
    } cases[] = {{"exit 0", 0}, {"exit 1", 1}, {"exit 2", 0},  {"exit 3", 3},
                 {"exit 4", 4}, {"exit 7", 3}, {"exit 255", 3}};
    auto impl = makeImpl();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        behave(c.behaviour);
        auto run = launch(*impl, options());
        ASSERT_EQ(run.status, 0);
        ASSERT_EQ(run.code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(run.code.get(), c.code);
    }
}

TEST_F(RebootControlImplTest, AToolThatCannotStartIsAnErrorNotOk) {
    // Readable and writable but not executable: the signature still passes, so the failure comes
    // when the program is started.
    makeBundle(bxtest::fileText(BX_REBOOT_TEST_TOOL), fs::perms::owner_read | fs::perms::owner_write);
    auto impl = makeImpl();
    auto run = launch(*impl, options());
    // The launch itself is accepted; the failed start reaches the caller only through the
    // function, as code 3.
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(run.code.get(), 3);
    EXPECT_FALSE(fs::exists(tools_ / "record"));
}

// A refusal is the return value alone: the function is not called, the tool does not run and no
// prompt file remains.
TEST_F(RebootControlImplTest, AMissingUnsignedOrNamelessToolIsRefusedAtOnce) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int32_t status;
    } cases[] = {
        {"no bundle", [&] { fs::remove_all(tools_ / "Tidewake.app"); }, -54},
        {"unsigned program", [&] { makeBundle(unsignedImage()); }, -54},
        {"no executable named",
         [&] {
             // Rewrites only the property list, without the program's name. The signed program is
             // still in place, so the missing name alone causes the refusal.
             ASSERT_TRUE(ns::writePropertyListToFile(ns::Dictionary{{"CFBundleIdentifier", ns::Value(kIdentifier)}},
                                                     tools_ / "Tidewake.app/Contents/Info.plist"));
         },
         -54},
    };
    // An empty image would be refused as well, but not for its missing signature, so the case
    // would prove nothing.
    ASSERT_FALSE(unsignedImage().empty());
    parts_ = {{"reboot/strings.json", "{}"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the complete bundle that the case before removed or changed, so each case has
        // a single defect.
        SetUp();
        c.arrange();
        behave("exit 0");
        // Atomic because the function may be called from another thread than the one that reads
        // this.
        std::atomic<bool> called{false};
        {
            // The scope ends the object before the checks below, so no work of its queue can still
            // change their result. The trace is declared first and therefore outlives it.
            bxtest::TraceLines lines;
            auto impl = makeImpl();
            EXPECT_EQ(impl->LaunchTidewake(options("reboot/strings.json"), [&](auto) { called = true; }), c.status);
            EXPECT_EQ(lines.Count("Failed to validate signature of Tidewaker"), 1u);
        }
        EXPECT_FALSE(called);
        EXPECT_FALSE(fs::exists(tools_ / "record"));
        EXPECT_TRUE(filesStartingWith(tmp_, "com.test.").empty());
    }
    // Without a folder to look in, nothing is checked.
    RebootLocksImpl impl({std::nullopt, kManufacturer, tmp_.string()}, {});
    // The seams hold no functions, so calling one would throw std::bad_function_call. The missing
    // folder has a status of its own, -3 instead of -54.
    EXPECT_EQ(impl.LaunchTidewake(options(), [](auto) { ADD_FAILURE() << "called"; }), -3);
}

TEST_F(RebootControlImplTest, TheDaemonsCheckRefusesAToolOutsideTheInstalledEngines) {
    // The engine check of an installation: a bundle in a test folder has no engine manifest key.
    pk::CJsonObject configuration;
    configuration.Add("TidewakeAppFolder", tools_.string());
    // Takes the daemon's own seams instead of the fixture's. The bundle is the one that passes the
    // plain file check in the other tests, so the -54 comes from the stricter engine check.
    auto impl = RebootLocksImpl::CreateImpl(bxtest::programContext().configuration(), configuration);
    behave("exit 0");
    EXPECT_EQ(impl->LaunchTidewake(options(), [](auto) { ADD_FAILURE() << "called"; }), -54);
    EXPECT_FALSE(fs::exists(tools_ / "record"));
}

// The configured text wins even when no engines folder is known; otherwise both the folder and the
// key are needed, and a missing one gives no folder at all.
TEST(RebootControlImplFolders, TheConfiguredFolderWinsOverTheEnginesFolder) {
    pk::CJsonObject configured;
    configured.Add("TidewakeAppFolder", "/opt/tools");
    pk::CJsonObject notText;
    // A number in place of the text is passed over like a missing entry, so the engines folder is
    // used.
    notText.Add("TidewakeAppFolder", 7);
    struct Case {
        const char* name;
        std::optional<pk::CJsonObject> configuration;
        std::optional<std::string> engines, key, expected;
    } cases[] = {
        {"configured", configured, "/x/Engines", "AGENTMAC64", "/opt/tools"},
        {"configured without engines", configured, std::nullopt, std::nullopt, "/opt/tools"},
        {"none", std::nullopt, "/x/Engines", "AGENTMAC64", "/x/Engines/AGENTMAC64"},
        {"not a text", notText, "/x/Engines", "AGENTMAC64", "/x/Engines/AGENTMAC64"},
        {"empty configuration", pk::CJsonObject(), "/x/Engines", "AGENTMAC64", "/x/Engines/AGENTMAC64"},
        {"no key", std::nullopt, "/x/Engines", std::nullopt, std::nullopt},
        {"no engines", std::nullopt, std::nullopt, "AGENTMAC64", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RebootLocksImpl::ToolFolder(c.configuration, c.engines, c.key), c.expected);
    }
}

TEST_F(RebootControlImplTest, TheConfiguredFolderIsWhereTheToolIsLookedFor) {
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // Moved, not copied, so no bundle is left at the fixture's usual place.
    fs::rename(tools_ / "Tidewake.app", elsewhere / "Tidewake.app");
    // The two behaviour files differ on purpose: the tool reads the one beside its own bundle, so
    // code 1 shows that it ran from the configured folder and 4 would show the usual one.
    behave("exit 4");
    std::ofstream(elsewhere / "behaviour") << "exit 1\n";
    auto impl = makeImpl(elsewhere.string());
    auto run = launch(*impl, options());
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(run.code.get(), 1);
    EXPECT_TRUE(fs::exists(elsewhere / "record"));
}

// What follows the last dot is kept when it is one to ten letters or digits: ten digits pass and
// eleven do not, and "a.tar.gz" gives ".gz". A slash, space or line break in it, or nothing after
// the dot, gives no extension.
TEST(RebootControlImplNames, OnlyAPlainExtensionOfThePartNameIsKept) {
    struct Case {
        const char* part;
        const char* extension;
    } cases[] = {{"reboot/icon.png", ".png"},
                 {"x.p/ng", ""},
                 {"reboot/icon", ""},
                 {"icon.", ""},
                 {"a.PNG1", ".PNG1"},
                 {"a.b c", ""},
                 {"a.0123456789", ".0123456789"},
                 {"a.01234567890", ""},
                 {"a.tar.gz", ".gz"},
                 {"a.p\nng", ""},
                 {"../..", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        EXPECT_EQ(RebootLocksImpl::PlainExtension(c.part), c.extension);
    }
}

TEST_F(RebootControlImplTest, AnIconPartWithoutAPlainExtensionGetsNone) {
    // Taken over as it stands, the extension "p/ng" would put a slash into the file name and so
    // point into another folder.
    parts_ = {{"x.p/ng", "icon"}};
    behave("exit 0");
    auto impl = makeImpl();
    auto run = launch(*impl, options("", "x.p/ng"));
    ASSERT_EQ(run.code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto lines = recordLines();
    ASSERT_FALSE(lines.empty());
    const std::string prefix = "file " + (tmp_ / "com.test.reboot.icon_").string();
    // The record's last line is the icon's file line, since the tool lists files after its
    // arguments.
    ASSERT_EQ(lines.back().rfind(prefix, 0), 0u) << lines.back();
    // The search starts behind the prefix, so a space in the folder's path cannot match. The first
    // space 36 characters on means the name ends with the id.
    EXPECT_EQ(lines.back().find(' ', prefix.size()), prefix.size() + 36) << lines.back();
}

// A name that is already taken, even by a link, makes the object try the next id; it neither
// writes through the link nor removes it.
TEST_F(RebootControlImplTest, APlantedLinkAtAWouldBeNameIsNeverFollowed) {
    parts_ = {{"reboot/strings.json", "from policy"}};
    const fs::path target = dir_.path() / "target";
    std::ofstream(target) << "untouched";
    fs::create_symlink(target, tmp_ / "com.test.reboot.strings_PLANTED.json");
    // This link's target does not exist, so a plain existence test would call the name free, and
    // opening it for creation would make the file "absent".
    fs::create_symlink(dir_.path() / "absent", tmp_ / "com.test.reboot.strings_DANGLING.json");
    // The first two ids meet the links, so the third gives the file its name.
    ids_ = {"PLANTED", "DANGLING", "FRESH"};
    // Keeps the tool running, so the file can be read before the end of the run removes it.
    behave("wait");
    auto impl = makeImpl();
    auto run = launch(*impl, options("reboot/strings.json"));
    ASSERT_EQ(run.status, 0);
    // The tool makes this file once it is running, so the prompt file was written before the
    // checks that follow.
    ASSERT_TRUE(bxtest::waitUntil([&] { return fs::exists(tools_ / "waiting"); }, std::chrono::seconds(30)));
    EXPECT_EQ(bxtest::fileText(target), "untouched");
    EXPECT_FALSE(fs::exists(dir_.path() / "absent"));
    EXPECT_EQ(bxtest::fileText(tmp_ / "com.test.reboot.strings_FRESH.json"), "from policy");
    impl->TerminateTidewake();
    // No wait is needed: the file is gone by the time TerminateTidewake returns.
    EXPECT_FALSE(fs::exists(tmp_ / "com.test.reboot.strings_FRESH.json"));
    EXPECT_TRUE(fs::is_symlink(tmp_ / "com.test.reboot.strings_PLANTED.json"));
}

// All three failures come after a passed signature check and give -3 at once. In the second case
// the strings file already exists when the icon fails, so it has to be removed again.
TEST_F(RebootControlImplTest, APartOrAFileThatCannotBeMadeFailsTheLaunchAndLeavesNoFile) {
    struct Case {
        const char* name;
        const char* strings;
        const char* icon;
        bool folderMissing;
    } cases[] = {
        {"strings part missing", "reboot/none.json", "", false},
        {"icon part missing after the strings file", "reboot/strings.json", "reboot/none.png", false},
        {"folder missing", "reboot/strings.json", "", true},
    };
    parts_ = {{"reboot/strings.json", "{}"}};
    behave("exit 0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(tmp_);
        // Removed before the object is made, so its clean-up of old files meets a missing folder
        // too and must not throw.
        if (c.folderMissing) fs::remove_all(tmp_);
        std::atomic<bool> called{false};
        {
            auto impl = makeImpl();
            EXPECT_EQ(impl->LaunchTidewake(options(c.strings, c.icon), [&](auto) { called = true; }), -3);
        }
        EXPECT_FALSE(called);
        EXPECT_FALSE(fs::exists(tools_ / "record"));
        // The listing throws on a missing folder, so the last case leaves it out.
        if (!c.folderMissing) {
            EXPECT_TRUE(filesStartingWith(tmp_, "com.test.").empty());
        }
    }
}

// A stop on request sends signal 1 and drops the report: the caller gets no exit code for a tool
// it stopped itself.
TEST_F(RebootControlImplTest, StoppingTheToolSendsHangUpRemovesTheFilesAtOnceAndReportsNothing) {
    parts_ = {{"reboot/strings.json", "{}"}, {"reboot/icon.png", "icon"}};
    behave("wait");
    std::atomic<bool> called{false};
    auto impl = makeImpl();
    ASSERT_EQ(impl->LaunchTidewake(options("reboot/strings.json", "reboot/icon.png"), [&](auto) { called = true; }), 0);
    // Without this wait the signal could arrive before the tool is ready to record it.
    ASSERT_TRUE(bxtest::waitUntil([&] { return fs::exists(tools_ / "waiting"); }, std::chrono::seconds(30)));
    EXPECT_EQ(filesStartingWith(tmp_, "com.test.").size(), 2u);
    impl->TerminateTidewake();
    EXPECT_TRUE(filesStartingWith(tmp_, "com.test.").empty());
    // Polled, unlike the files above, because the tool writes its note in its own time after the
    // signal was sent.
    EXPECT_TRUE(bxtest::waitUntil([&] { return fs::exists(tools_ / "signals"); }, std::chrono::seconds(30)));
    // Destruction waits for the queue, so a late call of the function would have happened before
    // called is read.
    impl.reset();
    // The whole text is compared: one hang-up, and no further signal from the destruction.
    EXPECT_EQ(bxtest::fileText(tools_ / "signals"), "signal 1\n");
    EXPECT_FALSE(called);
    // Stopping again, with nothing running, does nothing.
    auto again = makeImpl();
    again->TerminateTidewake();
}

// Destruction sends signal 15 where a stop on request sends 1, which is how the record tells them
// apart. It also removes the files and reports nothing.
TEST_F(RebootControlImplTest, DestructionStopsARunningToolWithTerminate) {
    parts_ = {{"reboot/icon.png", "icon"}};
    behave("wait");
    std::atomic<bool> called{false};
    auto impl = makeImpl();
    ASSERT_EQ(impl->LaunchTidewake(options("", "reboot/icon.png"), [&](auto) { called = true; }), 0);
    ASSERT_TRUE(bxtest::waitUntil([&] { return fs::exists(tools_ / "waiting"); }, std::chrono::seconds(30)));
    impl.reset();
    // Read without polling: the destructor has waited for the run to end, so the tool's note is
    // already written.
    EXPECT_EQ(bxtest::fileText(tools_ / "signals"), "signal 15\n");
    EXPECT_TRUE(filesStartingWith(tmp_, "com.test.").empty());
    EXPECT_FALSE(called);
}

// Only regular files of this account whose names begin with com.test.reboot.strings_ or
// com.test.reboot.icon_ are removed. Each survivor breaks one of these conditions.
TEST_F(RebootControlImplTest, FilesADaemonLeftBehindAreRemovedWhenTheImplIsMade) {
    const fs::path target = dir_.path() / "target";
    std::ofstream(target) << "kept";
    for (const char* name :
         {"com.test.reboot.strings_OLD.json", "com.test.reboot.icon_OLD.png", "com.test.reboot.icon_X",
          "other.reboot.strings_OLD.json", "com.test.reboot.notes_OLD.txt", "foreign.json"})
        std::ofstream(tmp_ / name) << "x";
    // Giving a file to another account needs root, so the test ends here without it.
    ASSERT_EQ(::chown((tmp_ / "foreign.json").c_str(), 4321, 4321), 0);
    // The new name matches the pattern, which leaves the owner as the only reason to keep the
    // file.
    fs::rename(tmp_ / "foreign.json", tmp_ / "com.test.reboot.strings_FOREIGN.json");
    // The link has a matching name too, and both it and its target must remain.
    fs::create_symlink(target, tmp_ / "com.test.reboot.strings_LINK.json");
    fs::create_directory(tmp_ / "com.test.reboot.icon_FOLDER");
    auto impl = makeImpl();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp_)) left.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted to match the expected list.
    std::sort(left.begin(), left.end());
    // Five of the eight entries remain; strings_OLD.json, icon_OLD.png and icon_X of com.test are
    // gone, so the extension plays no part.
    EXPECT_EQ(left, (std::vector<std::string>{"com.test.reboot.icon_FOLDER", "com.test.reboot.notes_OLD.txt",
                                              "com.test.reboot.strings_FOREIGN.json",
                                              "com.test.reboot.strings_LINK.json", "other.reboot.strings_OLD.json"}));
    EXPECT_EQ(bxtest::fileText(target), "kept");
}

}  // namespace
}  // namespace rebootcontroltest
