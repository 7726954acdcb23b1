// The agent's self-update: the update script as made and as it runs (with tool doubles in a private tree),
// the checks on its values, the preparation and its undoing, the script runner, and the outcomes of a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Security/DiskImageFormat.h"
#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/Updater/AgentSelfUpdate.h"
#include "qvagentd/Updater/Updater.h"
#include "tests/support/LogLines.h"
#include "tests/support/Refused.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

// Named, not anonymous: the test program is built in batches, and helpers of another file would clash.
namespace selfupdatetest {

namespace fs = std::filesystem;
namespace di = sec::diskimage;
using namespace std::chrono_literals;

// One value serves several uses here: the platform's manifest key, the name of its folder under
// Engines, and the key of its history records and of its outcome in the change details.
constexpr const char* kKey = "BrellixAgentMac";

// A missing file reads as an empty text, not as an error, so calls() gives no lines when no double
// has written its record yet.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of its statement, so the bytes are written
// before the mode is set. Setting the mode in a step of its own gives exactly `mode`, whatever the
// umask of the test program. An existing file is overwritten.
void writeAll(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, mode);
}

// Splits at line feeds and keeps what follows the last one, even if it is empty: "a\nb" gives two
// lines, "a\n" gives "a" and "", and an empty text gives one empty line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (;;) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return lines;
        at = end + 1;
    }
}

// Every file below the folder with its bytes (links as "-> target").
std::map<std::string, std::string> treeOf(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    // A missing folder gives an empty tree, so two missing folders compare as equal. A comparison
    // proves that a folder exists when the other side is known to have entries.
    if (!fs::exists(folder)) return tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Names are relative to the folder, so a rollback copy can be compared with its source
        // although the two lie in different places.
        const std::string name = fs::relative(entry.path(), folder).string();
        // Modes too: a restore must not lose them to the script's umask.
        const auto mode = std::to_string(static_cast<unsigned>(entry.symlink_status().permissions())) + " ";
        // Links are tested first because is_regular_file follows them: logger-link would otherwise
        // be listed with the bytes of tools/logger, and a copy that turned the link into a file
        // would go unnoticed.
        if (entry.is_symlink())
            tree[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            tree[name] = mode + readAll(entry.path());
        else
            tree[name + "/"] = mode;
    }
    return tree;
}

// An image whose resource fork carries the JSON details (only the trailer and the property list are read).
void writeImage(const fs::path& path, const std::string& json) {
    const ns::Data data(json.begin(), json.end());
    const auto plist = ns::PropertyListSerialization::dataWithPropertyList(
        ns::Value(ns::Dictionary{{"resource-fork", ns::Dictionary{{"CTRO", ns::Array{ns::Dictionary{{"Data", data}}}}}},
                                 {"volume-name", "Agent"}}),
        ns::PropertyListFormat::XML);
    const std::string propertyList(plist->begin(), plist->end());
    // The trailer has to describe the layout written at the end: 512 zero bytes, the property list
    // from byte 512 on, then the trailer itself. Changing the size of the filler means changing
    // both 512 values here as well.
    di::Trailer trailer;
    trailer.dataForkLength = 512;
    trailer.propertyListOffset = 512;
    trailer.propertyListLength = propertyList.size();
    const di::TrailerBytes bytes = di::formatTrailer(trailer);
    writeAll(path, std::string(512, '\0') + propertyList + std::string(bytes.begin(), bytes.end()));
}

// An agent installation in a private folder: bin with the daemon's bundle, the platform package folder, data.
struct Installation {
    // Writes version 1.0.0 of the agent below `root`. The texts in the files carry the version, so
    // a test can tell from the bytes whether it sees the old agent or the one the installer double
    // lays out. ScriptRun adds the daemon's program with daemonDouble.
    explicit Installation(const fs::path& root) {
        values.agentFolder = (root / "BrellixAgent").string();
        values.binFolder = values.agentFolder + "/bin";
        values.enginesFolder = values.agentFolder + "/Engines";
        values.dataFolder = values.agentFolder + "/Data";
        values.platformManifestKey = kKey;
        values.platformDescription = "Brellix Agent";
        writeAll(fs::path(values.binFolder) / "qvagentctl", "control tool 1.0.0", fs::perms(0755));
        writeAll(fs::path(values.binFolder) / "tools/logger", "logger 1.0.0", fs::perms(0755));
        // The target is relative, so the link also resolves inside a copy of the bin folder. It is
        // here to show that copying and restoring keep links as links.
        fs::create_symlink("tools/logger", fs::path(values.binFolder) / "logger-link");
        writeAll(fs::path(values.enginesFolder) / kKey / "qvagentupdater", "updater 1.0.0", fs::perms(0755));
        // A neighbour of the platform's folder: the script may remove Engines/<key>, but has to
        // leave this one as it is.
        writeAll(fs::path(values.enginesFolder) / "OtherEngine/engine", "other engine");
        writeAll(fs::path(values.agentFolder) / "Config.plist", "config 1.0.0", fs::perms(0644));
        fs::create_directories(values.dataFolder);
    }
    AgentUpdateInstallation values;
};

// A set of values that passes checkScriptValues when the installation does. `waitSeconds` is left
// at the struct's default, which the test of the made script pins at 120. The tool paths are plain
// text here; ScriptRun puts its doubles in their place before it runs a script.
AgentUpdateScriptValues scriptValues(const AgentUpdateInstallation& installation) {
    AgentUpdateScriptValues values;
    values.installation = installation;
    values.version = "1.0.1";
    values.imageName = "agent-1.0.1.dmg";
    values.packageName = "BrellixAgent";
    values.volumeName = "Brellix Agent";
    values.pid = 4242;
    values.loggerPath = "/opt/agent/bin/tools/logger";
    values.hdiutilPath = "/opt/agent/bin/tools/hdiutil";
    values.installerPath = "/opt/agent/bin/tools/installer";
    return values;
}

// ---- the script as made ----

TEST(AgentUpdateScript, ThirtyEightLinesWithTheValuesInPlace) {
    AgentUpdateInstallation in;
    in.agentFolder = "/usr/local/acme/BrellixAgent";
    in.binFolder = in.agentFolder + "/bin";
    in.enginesFolder = in.agentFolder + "/Engines";
    in.dataFolder = in.agentFolder + "/Data";
    in.platformManifestKey = kKey;
    const auto values = scriptValues(in);
    // checkScriptValues answers with the message of a refusal, so an empty answer means that the
    // values are accepted.
    ASSERT_FALSE(agentupdate::checkScriptValues(values));
    const std::string script = agentupdate::agentUpdateScript(values);
    const auto lines = linesOf(script);
    ASSERT_EQ(lines.size(), 38u);
    // The last line has no line feed. With one, linesOf would return an empty 39th line and the
    // count above would fail.
    EXPECT_NE(script.back(), '\n');
    // The script's indentation is part of what is compared: 9 blanks before the outer commands, 13
    // before those inside an if branch.
    const std::string blanks9(9, ' ');
    const std::string blanks13(13, ' ');
    const std::string bin = in.binFolder;
    const std::string engines = in.enginesFolder;
    const std::string image = engines + "/Cache/Download/agent-1.0.1.dmg";
    // The keys are line numbers counted from 1. Lines not listed here are covered by the total
    // count and the placeholder search alone, so a line added to or dropped from the script shifts
    // the keys of those that follow.
    const std::map<int, std::string> expected{
        {1, blanks9 + "exec 1> >(/opt/agent/bin/tools/logger -s -t $(basename $0)) 2>&1"},
        {3, blanks9 + bin + "/qvagentd.app/Contents/MacOS/qvagentd agent --update"},
        {5, blanks9 + "waited=0; while ps -p 4242 ; do [ $waited -ge 120 ] && { echo \"qvagentd did not exit\"; "
                      "exit 1; }; sleep 1; waited=$((waited+1)); done; echo \"...qvagentd exited.\""},
        {7, blanks9 + "rm -r \"" + bin + "/\""},
        {9, blanks9 + "rm -r \"" + engines + "/" + kKey + "/\""},
        {10, blanks9 + "echo \"Installing agent-1.0.1.dmg\""},
        {11, blanks9 + "echo \"Mount point: /Volumes/Brellix Agent\""},
        {13, blanks9 + "/opt/agent/bin/tools/hdiutil attach \"" + image + "\" -nobrowse"},
        {15, blanks9 + "if [ $INSTALLED -eq 0 ]; then "},
        {17, blanks13 + "/opt/agent/bin/tools/installer -pkg \"/Volumes/Brellix Agent/BrellixAgent.pkg\" -target / "},
        {22, blanks9 + "/opt/agent/bin/tools/hdiutil detach \"/Volumes/Brellix Agent\" -force"},
        {24, blanks9 + "rm \"" + image + "\""},
        {28, blanks13 + "rm -rf \"" + engines + "/" + kKey + "\"; cp -Rpf \"" + in.dataFolder + "/AgentRollback/" +
                 kKey + "\" \"" + engines + "/" + kKey + "\" "},
        {30, blanks13 + "rm -rf \"" + bin + "\"; cp -Rpf \"" + in.dataFolder + "/AgentRollback/bin\" \"" + bin + "\" "},
        {32, blanks13 + "cp -pf \"" + in.dataFolder + "/AgentRollback/Config.plist\" \"" + in.agentFolder +
                 "/Config.plist\" "},
        {34, blanks13 + bin + "/qvagentd.app/Contents/MacOS/qvagentd agent --rollback --version 1.0.1 "},
        {37, blanks9 + "rm -rf \"" + in.dataFolder + "/AgentRollback\" "},
        {38, blanks9 + "exit 0"},
    };
    // The map counts from 1 and the vector from 0, hence the subtraction.
    for (const auto& [number, line] : expected) EXPECT_EQ(lines[number - 1], line) << "line " << number;
    // No "$Name$" placeholder is left in.
    const auto hasPlaceholder = [&script] {
        // Takes each '$' in turn as the possible start of a placeholder and runs over the letters
        // behind it.
        for (size_t at = script.find('$'); at != std::string::npos; at = script.find('$', at + 1)) {
            size_t end = at + 1;
            while (end < script.size() &&
                   ((script[end] >= 'A' && script[end] <= 'Z') || (script[end] >= 'a' && script[end] <= 'z')))
                ++end;
            // A placeholder needs at least one letter and a closing '$'. The shell's own uses
            // pass: in "$waited -ge" the letters end at a blank, and in "$(basename" no letter
            // follows the '$' directly.
            if (end > at + 1 && end < script.size() && script[end] == '$') return true;
        }
        return false;
    };
    EXPECT_FALSE(hasPlaceholder()) << script;
}

// Starts from accepted values and spoils one per case. Names that come with the image (package,
// volume, image file) are refused with one message; the key, version, folders, tools, pid and wait
// with the other.
TEST(AgentUpdateScript, RefusedValuesFailBeforeAnythingIsMade) {
    AgentUpdateInstallation in;
    in.agentFolder = "/usr/local/acme/BrellixAgent";
    in.binFolder = in.agentFolder + "/bin";
    in.enginesFolder = in.agentFolder + "/Engines";
    in.dataFolder = in.agentFolder + "/Data";
    in.platformManifestKey = kKey;
    const std::string image(agentupdate::kInvalidImageDetails);
    const std::string other(agentupdate::kInvalidInstallation);
    // `message` refers to one of the two strings above, which outlive the table. `change` is a
    // plain function pointer, so the lambdas in the table cannot capture anything.
    struct Case {
        const char* what;
        void (*change)(AgentUpdateScriptValues&);
        const std::string& message;
    };
    const Case cases[] = {
        {"quote in the package name", [](auto& v) { v.packageName = "Agent\"; rm -rf /; \""; }, image},
        {"command in the volume name", [](auto& v) { v.volumeName = "$(reboot)"; }, image},
        {"backquote in the image name", [](auto& v) { v.imageName = "a`id`.dmg"; }, image},
        {"backslash in the volume name", [](auto& v) { v.volumeName = "a\\b"; }, image},
        {"line feed in the package name", [](auto& v) { v.packageName = "a\nreboot"; }, image},
        {"leading dot in the volume name", [](auto& v) { v.volumeName = ".."; }, image},
        {"slash in the image name", [](auto& v) { v.imageName = "../x.dmg"; }, image},
        {"empty package name", [](auto& v) { v.packageName = ""; }, image},
        {"empty key", [](auto& v) { v.installation.platformManifestKey = ""; }, other},
        {"key with a single quote", [](auto& v) { v.installation.platformManifestKey = "a'b"; }, other},
        {"key of dots", [](auto& v) { v.installation.platformManifestKey = ".."; }, other},
        {"version with a blank", [](auto& v) { v.version = "1.0 1"; }, other},
        {"version with a semicolon", [](auto& v) { v.version = "1;id"; }, other},
        {"empty version", [](auto& v) { v.version = ""; }, other},
        {"relative bin folder", [](auto& v) { v.installation.binFolder = "bin"; }, other},
        {"bin folder outside the agent",
         [](auto& v) { v.installation.binFolder = "/usr/local/acme/BrellixAgent/../bin"; }, other},
        {"engines folder beside the agent", [](auto& v) { v.installation.enginesFolder = "/usr/local/acme/Engines"; },
         other},
        {"data folder that is the agent's", [](auto& v) { v.installation.dataFolder = v.installation.agentFolder; },
         other},
        {"blank in the data folder", [](auto& v) { v.installation.dataFolder += " x"; }, other},
        {"trailing slash", [](auto& v) { v.installation.binFolder += "/"; }, other},
        {"dollar in a tool path", [](auto& v) { v.hdiutilPath = "/opt/$x/hdiutil"; }, other},
        {"relative tool path", [](auto& v) { v.installerPath = "installer"; }, other},
        {"no pid", [](auto& v) { v.pid = 0; }, other},
        {"no wait", [](auto& v) { v.waitSeconds = 0; }, other},
    };
    for (const auto& c : cases) {
        // Made afresh for each case, so that a refusal is due to the one change under test and not
        // to one left from an earlier case.
        auto values = scriptValues(in);
        c.change(values);
        const auto refused = agentupdate::checkScriptValues(values);
        ASSERT_TRUE(refused) << c.what;
        EXPECT_EQ(*refused, c.message) << c.what;
    }
    // The counterpart of the cases: the checks must not be tightened so far that usual names fail.
    // A blank is accepted inside the key, while the cases above refuse it in the version and in
    // the data folder.
    auto values = scriptValues(in);
    values.installation.platformManifestKey = "Brellix Agent-Mac_2.x";
    values.version = "10.2.0-rc_1";
    EXPECT_FALSE(agentupdate::checkScriptValues(values)) << "blanks and dots inside names are plain";
}

// ---- the script as it runs ----

// A private tree with the agent installed and tool doubles that record their arguments: `qvagentd` (the
// bundle's program), `hdiutil` and `installer`. The installer double lays out version 1.0.1 or fails.
class ScriptRun : public ::testing::Test {
protected:
    // Builds the doubles before any script is made. They are shell scripts with the paths of this
    // test's folder written into them, so `tools_` and `record_` are set first. All doubles but
    // the logger append to the same record, which gives the order of calls across tools.
    void SetUp() override {
        tools_ = dir_.path() / "tools";
        record_ = dir_.path() / "calls";
        // The script's output reaches the logger through a process substitution, which bash does not wait for:
        // the double says when it has written all of it.
        writeAll(tools_ / "logger",
                 "#!/bin/bash\ncat >> '" + (dir_.path() / "log").string() + "'\ntouch '" +
                     (dir_.path() / "log.ended").string() + "'\n",
                 fs::perms(0755));
        // Just `attach` can fail: it exits with the number in the attach-status file, or with 0
        // when there is no such file. Other commands, such as detach, are recorded and succeed.
        writeAll(tools_ / "hdiutil",
                 "#!/bin/bash\necho \"hdiutil $*\" >> '" + record_.string() +
                     "'\n"
                     "[ \"$1\" = attach ] && exit \"$(cat '" +
                     (dir_.path() / "attach-status").string() + "' 2>/dev/null || echo 0)\"\nexit 0\n",
                 fs::perms(0755));
        // Works in the order that makes a failure hard to undo: Config.plist is overwritten first,
        // and only then does the installer-fails file make it stop, leaving a `partial` folder in
        // bin. A restore has to repair both. On success it makes the folders again, since the
        // script has removed them by then.
        writeAll(tools_ / "installer",
                 "#!/bin/bash\necho \"installer $*\" >> '" + record_.string() +
                     "'\n"
                     // The branding component installs first: its Config.plist names the new version.
                     "echo 'config 1.0.1' > '" +
                     installation_.values.agentFolder +
                     "/Config.plist'\n"
                     "[ -e '" +
                     (dir_.path() / "installer-fails").string() + "' ] && { mkdir -p '" +
                     installation_.values.binFolder +
                     "/partial'; exit 1; }\n"
                     "mkdir -p '" +
                     installation_.values.binFolder + "' '" + installation_.values.enginesFolder + "/" + kKey +
                     "'\necho 'control tool 1.0.1' > '" + installation_.values.binFolder + "/qvagentctl'\nexit 0\n",
                 fs::perms(0755));
        // Has to be in place before run() copies the bin folder, as the rollback copy needs the
        // daemon's program too.
        daemonDouble(installation_.values.binFolder);
        values_ = scriptValues(installation_.values);
        values_.loggerPath = (tools_ / "logger").string();
        values_.hdiutilPath = (tools_ / "hdiutil").string();
        values_.installerPath = (tools_ / "installer").string();
        // With a pid that has already ended, `ps -p` fails at its first try and the script goes on
        // without sleeping.
        values_.pid = exitedPid();
        // The place where the script looks for the image: Cache/Download below the engines folder,
        // under the name in the values. The doubles do not read it; it is there to show that the
        // script deletes it.
        image_ = fs::path(installation_.values.enginesFolder) / "Cache/Download" / values_.imageName;
        writeAll(image_, "image");
    }

    // The daemon's program double, which records its arguments.
    void daemonDouble(const std::string& bin) {
        // The script removes this file along with the bin folder. A later "agent --rollback" call
        // is therefore recorded by the copy restored from AgentRollback, and its line in the
        // record also shows that the restored program can be run.
        writeAll(fs::path(bin) / "qvagentd.app/Contents/MacOS/qvagentd",
                 "#!/bin/bash\necho \"qvagentd $*\" >> '" + record_.string() + "'\n", fs::perms(0755));
    }

    // A pid that no process has (a child that ended and was reaped).
    static pid_t exitedPid() {
        // The child leaves by _exit, which skips the exit handlers and stream buffers it shares
        // with the test program. Waiting for it matters as well: until it is reaped the ended
        // child still has its pid, and `ps -p` could find it.
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Returned after the reaping, so the script's wait loop finds no process under it.
        return pid;
    }

    // Copies what prepareForAgentUpdate copies, then runs the script; its exit status.
    int run() {
        // AgentRollback must not hold an earlier copy, since fs::copy fails on a file that already
        // exists. A script that gets past its wait for the daemon removes the folder, which is why
        // a test can call run() again after such a run.
        const fs::path rollback = fs::path(installation_.values.dataFolder) / "AgentRollback";
        fs::create_directories(rollback);
        // copy_symlinks keeps logger-link a link; without it the copy would hold a second file and
        // the restored tree would differ from the one before.
        fs::copy(installation_.values.binFolder, rollback / "bin",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::copy(fs::path(installation_.values.enginesFolder) / kKey, rollback / kKey,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::copy(fs::path(installation_.values.agentFolder) / "Config.plist", rollback / "Config.plist");
        // Also shows that the paths of the temporary folder pass the checks, so the script is run
        // with values the agent itself would accept.
        EXPECT_FALSE(agentupdate::checkScriptValues(values_));
        // Removes the mark of an earlier run, or logged() would return before the logger of this
        // run has written its part.
        fs::remove(dir_.path() / "log.ended");
        const std::string script = agentupdate::agentUpdateScript(values_);
        const pid_t pid = ::fork();
        // The umask is set in the child, so files made later by the test program are not affected.
        // 127 stands for a bash that could not be started, as in a shell.
        if (pid == 0) {
            // A strict umask, as a daemon may have: what the script copies keeps its modes all the same.
            ::umask(077);
            ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // -1 means that a signal ended the script; it cannot be mistaken for an exit status, which
        // lies between 0 and 255.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What the last run's script logged, once its logger has taken all of it.
    std::string logged() const {
        // EXPECT and not ASSERT, as ASSERT needs a function without a result. After a timeout the
        // log is returned as far as it was written, which helps to see where the script stopped.
        EXPECT_TRUE(bxtest::waitUntil([&] { return fs::exists(dir_.path() / "log.ended"); }, 60s));
        return readAll(dir_.path() / "log");
    }

    // The record ends with a line feed, so linesOf gives one empty line too many; it is dropped. A
    // missing record gives a single empty line and so ends up as no calls.
    std::vector<std::string> calls() const {
        auto lines = linesOf(readAll(record_));
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }

    // Declared before `installation_`, whose initializer uses the path: members are set up in the
    // order of their declaration.
    bxtest::TempDir dir_{"agent-script"};
    Installation installation_{dir_.path()};
    fs::path tools_;
    fs::path record_;
    fs::path image_;
    AgentUpdateScriptValues values_;
};

TEST_F(ScriptRun, InstallsTheNewAgentAndRemovesRollbackAndImage) {
    // Taken before the run, to be compared with the same folder after it.
    const auto otherEngine = treeOf(fs::path(installation_.values.enginesFolder) / "OtherEngine");
    EXPECT_EQ(run(), 0);
    const std::string bin = installation_.values.binFolder;
    // The order is the point: the daemon is told first, the image is attached before the installer
    // runs and detached after it. The doubles record "$*", which joins arguments with blanks, so
    // the quotes around "/Volumes/Brellix Agent" do not show.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "qvagentd agent --update",
                           "hdiutil attach " + image_.string() + " -nobrowse",
                           "installer -pkg /Volumes/Brellix Agent/BrellixAgent.pkg -target /",
                           "hdiutil detach /Volumes/Brellix Agent -force",
                       }));
    EXPECT_EQ(readAll(fs::path(bin) / "qvagentctl"), "control tool 1.0.1\n");
    EXPECT_EQ(readAll(fs::path(installation_.values.agentFolder) / "Config.plist"), "config 1.0.1\n");
    // The installer double does not write `tools`, so a leftover could only come from the old
    // agent.
    EXPECT_FALSE(fs::exists(fs::path(bin) / "tools")) << "the old bin folder was removed first";
    EXPECT_FALSE(fs::exists(image_));
    EXPECT_FALSE(fs::exists(fs::path(installation_.values.dataFolder) / "AgentRollback"));
    EXPECT_EQ(treeOf(fs::path(installation_.values.enginesFolder) / "OtherEngine"), otherEngine);
    // Read through logged(), since the script may have ended while its logger is still writing.
    const std::string log = logged();
    EXPECT_NE(log.find("...qvagentd exited."), std::string::npos) << log;
    EXPECT_NE(log.find("Install result: 0"), std::string::npos) << log;
}

TEST_F(ScriptRun, FailedAttachOrInstallRestoresThePreviousAgentByteForByte) {
    // The two rounds share one installation: the second starts from the agent that the first one
    // restored, so a faulty restore would show there too.
    for (const bool attachFails : {true, false}) {
        SCOPED_TRACE(attachFails ? "attach fails" : "installer fails");
        // The doubles append to the record, so without this the second round would count the calls
        // of the first.
        fs::remove(record_);
        if (attachFails)
            writeAll(dir_.path() / "attach-status", "1");
        else
            writeAll(dir_.path() / "installer-fails", "");
        const auto bin = treeOf(installation_.values.binFolder);
        const auto engine = treeOf(fs::path(installation_.values.enginesFolder) / kKey);
        // The script deletes the image even when the update fails, so the second round needs a new
        // one.
        writeAll(image_, "image");
        // A failed update still ends with status 0, because the script has dealt with it by
        // restoring the old agent. The failure has to be read from the calls and the files.
        EXPECT_EQ(run(), 0);
        // The failing installer leaves bin/partial behind. `cp -R` onto an existing folder would
        // put the copy inside it as bin/bin, which is why the script removes the folder first.
        EXPECT_EQ(treeOf(installation_.values.binFolder), bin) << "restored, not nested inside a leftover";
        EXPECT_EQ(treeOf(fs::path(installation_.values.enginesFolder) / kKey), engine);
        // Every record of the installed version names the version that runs.
        const fs::path config = fs::path(installation_.values.agentFolder) / "Config.plist";
        // In the installer round the double has already written "config 1.0.1" here, so the old
        // text proves that the file was restored. The mode below has to survive the script's umask
        // of 077.
        EXPECT_EQ(readAll(config), "config 1.0.0");
        EXPECT_EQ(fs::status(config).permissions(), fs::perms(0644));
        const auto made = calls();
        ASSERT_FALSE(made.empty());
        // The report of the rollback comes last, when the program that makes it is back in place.
        // It names the version that failed, not the one restored.
        EXPECT_EQ(made.back(), "qvagentd agent --rollback --version 1.0.1");
        // When the image cannot be attached the installer must not be started at all; in the other
        // round it runs once and is not tried again.
        EXPECT_EQ(
            std::count(made.begin(), made.end(), "installer -pkg /Volumes/Brellix Agent/BrellixAgent.pkg -target /"),
            attachFails ? 0 : 1);
        EXPECT_FALSE(fs::exists(image_));
        EXPECT_FALSE(fs::exists(fs::path(installation_.values.dataFolder) / "AgentRollback"));
        // Both marks are cleared, as an attach-status left over would make the second round fail
        // at the attach and never reach the installer.
        fs::remove(dir_.path() / "attach-status");
        fs::remove(dir_.path() / "installer-fails");
    }
}

TEST_F(ScriptRun, ADaemonThatDoesNotEndStopsTheScriptBeforeAnythingIsRemoved) {
    // A real process that outlasts the script's patience plays the daemon that will not exit.
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    values_.pid = sleeper;
    // With 1 the loop goes round once: at 0 seconds it sleeps, at 1 second `$waited -ge 1` holds
    // and the script exits with 1. With the default of 120 the sleeper would end first.
    values_.waitSeconds = 1;
    const auto bin = treeOf(installation_.values.binFolder);
    const auto started = std::chrono::steady_clock::now();
    const int status = run();
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(status, 1);
    // Well below the sleeper's 60 seconds, so the script gave up by itself and did not simply see
    // the process end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(treeOf(installation_.values.binFolder), bin);
    EXPECT_TRUE(fs::exists(image_));
    // The update call comes before the wait, so it is recorded; none of the tools behind the wait
    // may be.
    EXPECT_EQ(calls(), std::vector<std::string>{"qvagentd agent --update"});
    EXPECT_NE(logged().find("qvagentd did not exit"), std::string::npos);
}

// ---- preparation, the script runner and their undoing ----

// Answers as told; with `block`, waits until abandoned.
class RunnerDouble final : public AgentScriptRunner {
public:
    // Stores the script and signals waitForRun before it decides on the answer, so a test can see
    // the script while the run is still blocked. The wait gives up the mutex, which lets abandon()
    // in from another thread.
    Outcome run(const std::string& script) override {
        std::unique_lock lock(mutex_);
        scripts.push_back(script);
        started_.notify_all();
        if (!block) return abandoned_ ? Outcome::abandoned : answer;
        changed_.wait(lock, [&] { return abandoned_; });
        return Outcome::abandoned;
    }
    // The flag stays set, so later runs are answered with `abandoned` too, as the real runner
    // does.
    void abandon() override {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        changed_.notify_all();
    }
    // The condition is tested before waiting, so a run that began earlier is not missed. False
    // means that no script came within the limit.
    bool waitForRun(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return started_.wait_for(lock, limit, [&] { return !scripts.empty(); });
    }

    Outcome answer = Outcome::ended;
    bool block = false;
    // Public and read without the lock: tests look at it after the run has returned.
    std::vector<std::string> scripts;

private:
    std::mutex mutex_;
    std::condition_variable started_;
    std::condition_variable changed_;
    bool abandoned_ = false;
};

// Runs the real preparation on a private installation. What would act on the daemon is replaced by
// functions that write a line to `calls_`, so tests can check both which steps ran and in which
// order, while the copies in the rollback folder are really made.
class Preparation : public ::testing::Test {
protected:
    // The version checks are the platform's over `history` (none: no version is installed).
    AgentSelfUpdateParts parts(std::shared_ptr<InstallationHistory> history = nullptr) {
        // Begins with the platform's parts and replaces some, so whatever is not set below, such
        // as the version comparison, is the real one.
        AgentSelfUpdateParts p = AgentSelfUpdateParts::platform(installation_.values, std::move(history));
        // Policies come only from the store; the preparation passes on whatever it gives.
        p.policy = [] { return std::shared_ptr<const ak::policy::CPolicy>(); };
        p.stopScheduler = [this] { calls_.push_back("stopScheduler"); };
        p.setTaskDispatchAllowed = [this](bool allowed) {
            calls_.push_back(std::string("dispatch ") + (allowed ? "allowed" : "stopped"));
        };
        p.restartScheduler = [this] { calls_.push_back("restartScheduler"); };
        p.informEngines = [this](int32_t mode) { calls_.push_back("informEngines " + std::to_string(mode)); };
        // The line tells a missing policy from a given one, which shows what the preparation
        // passed on. With the empty policy set above it reads "removePackages".
        p.removePackagesForPlatformUpgrade = [this](const auto& policy) {
            calls_.push_back(policy ? "removePackages with a policy" : "removePackages");
        };
        p.cancelRunningJobs = [this](const auto&, bool forUninstall) {
            calls_.push_back(std::string("cancelRunningJobs ") + (forUninstall ? "YES" : "NO"));
        };
        // Read at the time of the call, so a test can change `underLaunchd_` between runs.
        p.runsAsLaunchdJob = [this] { return underLaunchd_; };
        // The test keeps its own hold on the runner to set its answer and to read the scripts it
        // was given.
        p.runner = runner_;
        // Plain text for the script: the runner double does not execute it, so neither this pid
        // nor the tools need to exist.
        p.pid = 4242;
        p.loggerPath = "/opt/tools/logger";
        p.hdiutilPath = "/opt/tools/hdiutil";
        p.installerPath = "/opt/tools/installer";
        return p;
    }

    // Writes an image with the given JSON to the download folder and returns the details that
    // point to it. The version is set here and does not depend on the JSON, so a test can leave it
    // out of there.
    EngineUpdatePackageDetails record(const std::string& json) {
        const fs::path image = fs::path(installation_.values.enginesFolder) / "Cache/Download/agent-1.0.1.dmg";
        writeImage(image, json);
        EngineUpdatePackageDetails details;
        details.manifestKey = ns::Value(std::string(kKey));
        details.packageURL = ns::Value(ns::URL::fileURLWithPath(image.string()));
        details.version = ns::Value(std::string("1.0.1"));
        return details;
    }

    fs::path rollback() const { return fs::path(installation_.values.dataFolder) / "AgentRollback"; }

    bxtest::TempDir dir_{"agent-prepare"};
    Installation installation_{dir_.path()};
    std::shared_ptr<RunnerDouble> runner_ = std::make_shared<RunnerDouble>();
    std::vector<std::string> calls_;
    bool underLaunchd_ = true;
};

constexpr const char* kGoodDetails =
    R"j({"PackageName": "BrellixAgent", "VolumeName": "Brellix Agent", "Version": "1.0.1"})j";

// An update is made only with every part: a missing one is named at once, not met halfway through a run.
TEST_F(Preparation, AnUpdateWithoutAPartIsRefusedWithItsName) {
    const std::vector<std::pair<std::string, std::function<void(AgentSelfUpdateParts&)>>> cases{
        {"The agent's update does not know how the daemon runs", [](auto& p) { p.runsAsLaunchdJob = nullptr; }},
        {"The agent's update has no policy", [](auto& p) { p.policy = nullptr; }},
        {"The agent's update has no version checks", [](auto& p) { p.compareVersions = nullptr; }},
        {"The agent's update has no script runner", [](auto& p) { p.runner = nullptr; }},
        {"The agent's update has no daemon process", [](auto& p) { p.pid = 0; }},
        {"The agent's update has no tools", [](auto& p) { p.installerPath.clear(); }},
    };
    for (const auto& [message, remove] : cases) {
        // Complete again for each case, so that the message names the one part that was removed.
        auto p = parts();
        remove(p);
        // The refusal is expected from the constructor: installAgentUpdate is not called here.
        bxtest::expectRefused([&] { AgentSelfUpdate update(std::move(p)); }, message);
    }
    EXPECT_TRUE(calls_.empty());
}

TEST_F(Preparation, AScriptThatEndsWhileTheDaemonRunsUndoesThePreparation) {
    // A file from an earlier run, which must not survive into the new rollback copy.
    writeAll(rollback() / "stale", "left by an earlier run");
    AgentSelfUpdate update(parts());
    const auto answer = update.installAgentUpdate(record(kGoodDetails));
    ASSERT_TRUE(answer);
    // The script changes nothing until the daemon has exited. If the daemon is still there to see
    // it end, the update did not take place, so the runner's `ended` is a failure whatever the
    // script's own status was.
    EXPECT_EQ(*answer, agentupdate::kScriptFailed);
    // The first five steps prepare. The last two undo the first two in reverse order: dispatch is
    // allowed again before the scheduler restarts.
    EXPECT_EQ(calls_,
              (std::vector<std::string>{"stopScheduler", "dispatch stopped", "informEngines 2", "removePackages",
                                        "cancelRunningJobs NO", "dispatch allowed", "restartScheduler"}));
    // The rollback folder was made afresh with the copies (Config.plist among them) and the script as its record.
    EXPECT_FALSE(fs::exists(rollback() / "stale"));
    // Undoing the preparation leaves the copies in place. treeOf compares modes and links as well
    // as bytes, so this holds the copy to what a later restore needs.
    EXPECT_EQ(treeOf(rollback() / "bin"), treeOf(installation_.values.binFolder));
    EXPECT_EQ(treeOf(rollback() / kKey), treeOf(fs::path(installation_.values.enginesFolder) / kKey));
    EXPECT_EQ(readAll(rollback() / "Config.plist"), "config 1.0.0");
    ASSERT_EQ(runner_->scripts.size(), 1u);
    // The stored script is exactly the text that was handed to the runner.
    EXPECT_EQ(readAll(rollback() / "Uninstall.sh"), runner_->scripts[0]);
    EXPECT_EQ(fs::status(rollback() / "Uninstall.sh").permissions(), fs::perms(0600));
    EXPECT_NE(runner_->scripts[0].find("/opt/tools/installer -pkg \"/Volumes/Brellix Agent/BrellixAgent.pkg\""),
              std::string::npos);
    EXPECT_NE(runner_->scripts[0].find("while ps -p 4242 ;"), std::string::npos);
}

// The script removes the bin folder before it attaches the image: the installation's own tools (the system
// stand-ins in bin/tools) are named by their rollback copies, tools elsewhere as they are.
TEST_F(Preparation, ToolsOfTheBinFolderRunFromTheirRollbackCopies) {
    auto p = parts();
    const fs::path tools = fs::path(installation_.values.binFolder) / "tools";
    // Written into the bin folder before the update is made, so that the preparation copies them
    // along with the rest.
    writeAll(tools / "hdiutil", "#!/bin/sh\n", fs::perms(0755));
    writeAll(tools / "installer", "#!/bin/sh\n", fs::perms(0755));
    p.hdiutilPath = (tools / "hdiutil").string();
    p.installerPath = (tools / "installer").string();
    // Given a copy of the parts, as the paths in `p` are needed again for the checks below.
    AgentSelfUpdate update(p);
    // The answer is a failure message, since the runner double reports that the script ended. It
    // matters here only that the preparation got as far as making a script.
    ASSERT_TRUE(update.installAgentUpdate(record(kGoodDetails)));
    ASSERT_EQ(runner_->scripts.size(), 1u);
    const std::string& script = runner_->scripts[0];
    const std::string copies = (rollback() / "bin/tools").string();
    // The search text starts with the line feed and the indentation, so it matches the command at
    // the start of its line and not a mention of the path elsewhere.
    EXPECT_NE(script.find("\n         " + copies + "/hdiutil attach \""), std::string::npos) << script;
    EXPECT_NE(script.find("\n             " + copies + "/installer -pkg \""), std::string::npos) << script;
    EXPECT_NE(script.find("\n         " + copies + "/hdiutil detach \""), std::string::npos) << script;
    // The installation's own path is no part of the rollback path, which has Data/AgentRollback
    // before bin, so the copies found above cannot match here.
    EXPECT_EQ(script.find(p.hdiutilPath + " "), std::string::npos) << "no tool of the removed bin folder";
    EXPECT_NE(script.find("exec 1> >(/opt/tools/logger -s"), std::string::npos) << "a tool elsewhere stays";
    EXPECT_TRUE(fs::is_regular_file(rollback() / "bin/tools/hdiutil"));
    EXPECT_TRUE(fs::is_regular_file(rollback() / "bin/tools/installer"));
}

TEST_F(Preparation, RefusalsComeBeforeAnythingIsPrepared) {
    struct Case {
        const char* what;
        std::string json;
        bool underLaunchd;
        std::string_view message;
    };
    // The image cases are read from a real image on disk, so they cover the way from its JSON to
    // the refusal. The last case has good details and fails for the daemon's state alone.
    const Case cases[] = {
        {"no package name", R"j({"VolumeName": "Brellix Agent"})j", true, agentupdate::kInvalidImageDetails},
        {"volume name a number", R"j({"PackageName": "A", "VolumeName": 7})j", true, agentupdate::kInvalidImageDetails},
        {"command in the volume name", R"j({"PackageName": "A", "VolumeName": "$(id)"})j", true,
         agentupdate::kInvalidImageDetails},
        {"quote in the package name", R"j({"PackageName": "A\"; reboot; \"", "VolumeName": "V"})j", true,
         agentupdate::kInvalidImageDetails},
        {"not under launchd", kGoodDetails, false, agentupdate::kNoLaunchdJob},
    };
    for (const auto& c : cases) {
        underLaunchd_ = c.underLaunchd;
        AgentSelfUpdate update(parts());
        const auto answer = update.installAgentUpdate(record(c.json));
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(*answer, c.message) << c.what;
        // A refusal has to leave no trace: no step was taken, no rollback folder was made and no
        // script was handed over.
        EXPECT_TRUE(calls_.empty()) << c.what;
        EXPECT_FALSE(fs::exists(rollback())) << c.what;
        EXPECT_TRUE(runner_->scripts.empty()) << c.what;
    }
    // `underLaunchd_` is still false from the last case. The two refusals below name the image and
    // the installation all the same, which shows that these checks come before the one for
    // launchd.
    EngineUpdatePackageDetails noImage;
    noImage.packageURL = ns::Value(ns::URL::fileURLWithPath((dir_.path() / "missing.dmg").string()));
    noImage.version = ns::Value(std::string("1.0.1"));
    AgentSelfUpdate update(parts());
    EXPECT_EQ(update.installAgentUpdate(noImage), std::string(agentupdate::kInvalidImageDetails));
    auto badKey = parts();
    badKey.installation.platformManifestKey = "";
    EXPECT_EQ(AgentSelfUpdate(badKey).installAgentUpdate(record(kGoodDetails)),
              std::string(agentupdate::kInvalidInstallation));
    EXPECT_TRUE(calls_.empty());
}

TEST_F(Preparation, TheDaemonsEndAbandonsAWaitingRunWithoutUndoingIt) {
    // The run has to be still waiting when the daemon ends, so the double must not answer by
    // itself.
    runner_->block = true;
    UpdaterParts updaterParts = UpdaterParts::platform();
    // The updater and the self-update share one runner. This is the link by which detach() can end
    // a wait that another object started.
    updaterParts.agentScriptRunner = runner_;
    updaterParts.installedEngines = UpdaterParts::installedIn(nullptr);
    Updater updater(std::move(updaterParts));
    AgentSelfUpdate update(parts());
    // On a thread of its own, because the call blocks until the runner is abandoned.
    auto run = std::async(std::launch::async, [&] { return update.installAgentUpdate(record(kGoodDetails)); });
    // Detaching before the script was handed over would test a different case, so the test waits
    // for the run to begin.
    ASSERT_TRUE(runner_->waitForRun(60s));
    const auto started = std::chrono::steady_clock::now();
    updater.detach();
    // detach() has to return promptly and not wait for the script, which in turn waits for this
    // daemon to exit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    // An empty answer means that there is no failure. Fetching it also ends the other thread's
    // work, so `calls_` can be read below without a lock.
    EXPECT_FALSE(run.get()) << "no failure to record: the script has taken over";
    EXPECT_EQ(calls_.back(), "cancelRunningJobs NO") << "preparation stays while the daemon ends";
    // The script still running needs the copies, so they have to stay.
    EXPECT_TRUE(fs::exists(rollback() / "Uninstall.sh"));
}

TEST(BashScriptRunner, WaitsForTheScriptAndLetsItOutliveAnAbandonedWait) {
    bxtest::TempDir dir("agent-runner");
    BashScriptRunner runner;
    const fs::path ended = dir.path() / "ended";
    // The exit status of 3 does not count: `ended` says that the script is over, not that it
    // succeeded.
    EXPECT_EQ(runner.run("echo $$ > '" + ended.string() + "'; exit 3"), AgentScriptRunner::Outcome::ended);
    EXPECT_TRUE(fs::exists(ended)) << "the run returned after the script";

    const fs::path pidFile = dir.path() / "pid";
    // The pid is written under another name and then moved, so the loop below cannot read a file
    // that is still empty. `exec` puts sleep in the place of the shell, so the pid stays valid for
    // the checks and for the kill at the end.
    auto run = std::async(std::launch::async, [&] {
        return runner.run("echo $$ > '" + pidFile.string() + ".tmp'; mv '" + pidFile.string() + ".tmp' '" +
                          pidFile.string() + "'; exec sleep 60");
    });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(pidFile) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(pidFile));
    const pid_t script = std::stoi(readAll(pidFile));
    runner.abandon();
    // Far shorter than the script's 60 seconds of sleep, so the wait was ended by abandon() and
    // not by the script.
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get(), AgentScriptRunner::Outcome::abandoned);
    // Signal 0 delivers nothing and merely asks whether the process is there.
    EXPECT_EQ(::kill(script, 0), 0) << "the script runs on";
    // The leader of a session has the session's id as its pid. In a session of its own the script
    // is not reached by signals sent to the process group of the daemon.
    EXPECT_EQ(::getsid(script), script) << "in a session of its own";
    ::kill(script, SIGKILL);
    ::waitpid(script, nullptr, 0);
    EXPECT_EQ(runner.run("exit 0"), AgentScriptRunner::Outcome::abandoned) << "no new script once abandoned";
}

// ---- the outcomes of a run ----

// Stores the image the test chose, or fails with its error code; records what it was asked.
class DownloadDouble final : public ak::download::IAgentDownload {
public:
    // The self-update tests use DownloadAgentManagedFile alone; the other functions give empty
    // answers to satisfy the interface.
    std::vector<ak::download::DownloadSource> GetDownloadSources() override { return {}; }
    std::vector<pk::CDownloadResult> GetFiles(const std::vector<pk::CDownloadRequest>&) override { return {}; }
    std::optional<ak::manifest::CManifest> UpdateAndGetManifest() override { return std::nullopt; }
    pk::CDownloadResult DownloadAgentManagedFile(const std::string& key, const ak::manifest::CManifest&,
                                                 int32_t strategy, const std::string& folder,
                                                 const std::string& name) override {
        // The brackets make an empty name visible in the recorded line.
        asked.push_back(key + " " + std::to_string(strategy) + " " + folder + " [" + name + "]");
        // The file name is fixed, so downloaded() finds the image whatever version the manifest
        // offers.
        const std::string file = folder + "/agent-1.0.1.dmg";
        // With an error code nothing is written, although the result still names the file.
        if (errorCode == 0) {
            if (json)
                writeImage(file, *json);
            else
                writeAll(file, "not an image");
        }
        // This URL has no query. The one in the expected download message has, so that text must
        // be built from the manifest's URL.
        return pk::CDownloadResult("agent-1.0.1.dmg", pk::CUrl("https://dist.example/agent.dmg"), file, errorCode, 0);
    }
    void CleanExpiredCacheFiles() override {}
    std::optional<ak::download::zqdownload::CZQPeerServiceSettings> GetPeerDownloadServiceSettings() override {
        return std::nullopt;
    }

    // Without a value the stored file is no image at all.
    std::optional<std::string> json;
    uint32_t errorCode = 0;
    std::vector<std::string> asked;
};

// One call of the failure event: its message, the installed version and the version it is about.
// The comparison lets a test check a whole list of events at once, their number included.
struct Event {
    std::string message;
    std::string installed;
    std::string version;
    friend bool operator==(const Event&, const Event&) = default;
};

// Runs the whole update over a real installation history in the private data folder. Download,
// signature check and event reporting are doubles that the tests steer through the members below;
// the steps of the preparation are recorded as in the base class.
class Outcomes : public Preparation {
protected:
    // Leaves no record of the agent's key, so each test states by itself which version is
    // installed.
    void SetUp() override { history_->removeFromHistory(kKey, false); }

    // Makes a new update for each run, so the results of an earlier run can reach it only through
    // the history, the files and the doubles.
    AgentSelfUpdate makeUpdate() {
        auto p = parts(history_);
        p.download = download_;
        p.hasPolicy = [this] { return hasPolicy_; };
        p.isSignatureValid = [this](const EngineUpdatePackageDetails& details) {
            signed_.push_back(details);
            return signatureValid_;
        };
        // The version checks are the engine packages' own; only an answer they cannot give here is a double.
        if (check_)
            p.checkVersionForUpdate = [this](const std::string&, const std::string&, bool isFramework) {
                // The agent's own package has to be checked as a framework, not as an ordinary
                // engine.
                EXPECT_TRUE(isFramework);
                return *check_;
            };
        p.failureEvent = [this](const std::string& message, const std::string& installed, const std::string& version) {
            events_.push_back(Event{message, installed, version});
        };
        p.componentDownloadFailed = [this](const std::string& key) { diagnostics_.push_back(key); };
        return AgentSelfUpdate(std::move(p));
    }

    // A manifest with the agent as its only item. The query in the URL is there for the test that
    // searches the log for it.
    static ak::manifest::CManifest manifest(const std::string& version) {
        return ak::manifest::CManifest(
            pk::CUtcDateTime(),
            {ak::manifest::CManifestItem(kKey, "Brellix Agent", ak::manifest::ItemType::Package,
                                         ak::manifest::FileType::Dmg, version, pk::CUtcDateTime(), 10,
                                         pk::CUrl("https://dist.example/agent.dmg?sig=s3cret"), {}, "the agent")});
    }

    // Adds the record of a successful installation, from which the update learns the installed
    // version.
    void installed(const std::string& version) {
        history_->addToHistory(InstallationHistoryRecord::recordWithManifestKey(kKey, version, true, "Brellix Agent"));
    }

    fs::path downloaded() const {
        return fs::path(installation_.values.enginesFolder) / "Cache/Download/agent-1.0.1.dmg";
    }

    std::shared_ptr<InstallationHistory> history_ =
        std::make_shared<InstallationHistory>(installation_.values.dataFolder, "Brellix Agent");
    std::shared_ptr<DownloadDouble> download_ = std::make_shared<DownloadDouble>();
    bool hasPolicy_ = true;
    bool signatureValid_ = true;
    // Without a value the real version check over the history is used.
    std::optional<int> check_;
    std::vector<EngineUpdatePackageDetails> signed_;
    std::vector<Event> events_;
    std::vector<std::string> diagnostics_;
};

// A missing entry and one that is no text both read as "(none)", so a wrong type shows as a failed
// comparison and not as a crash.
std::string outcomeOf(const ns::Dictionary& changeDetails) {
    const auto found = changeDetails.find(kKey);
    return found != changeDetails.end() && found->second.string() ? *found->second.string() : "(none)";
}

TEST_F(Outcomes, RefusedBeforeTheDownload) {
    bxtest::LogLines log;
    {
        ns::Dictionary details;
        EXPECT_FALSE(makeUpdate().updateAgent(ak::manifest::CManifest(pk::CUtcDateTime(), {}), details));
        EXPECT_EQ(outcomeOf(details), "Failed");
        const std::string message =
            std::string("Agent update failed - unable to find the item for manifest key '") + kKey + "'.";
        // With no item in the manifest there is no version to name, and nothing is installed yet,
        // so both are empty.
        EXPECT_EQ(events_, std::vector<Event>{(Event{message, "", ""})});
        const auto records = history_->fetchHistoryForEngine(kKey);
        ASSERT_EQ(records.size(), 1u);
        // The history record has "0.0.0" where the event has an empty version. The description
        // below cannot come from the manifest either, as that has no items.
        EXPECT_EQ(records[0].version, "0.0.0");
        EXPECT_FALSE(records[0].installed);
        EXPECT_EQ(records[0].manifestDescription, "Brellix Agent");
    }
    struct Case {
        const char* what;
        std::string installed;
        std::optional<int> check;
        bool answer;
        std::string outcome;
    };
    const Case cases[] = {
        {"outdated manifest", "1.0.2", std::nullopt, false, "Outdated manifest"},
        {"the same version installed", "1.0.1.0", std::nullopt, true, "Skipped"},
        {"refused by the version check", "1.0.0", 3, false, "Failed"},
    };
    for (const auto& c : cases) {
        history_->removeFromHistory(kKey, false);
        events_.clear();
        installed(c.installed);
        check_ = c.check;
        ns::Dictionary details;
        EXPECT_EQ(makeUpdate().updateAgent(manifest("1.0.1"), details), c.answer) << c.what;
        EXPECT_EQ(outcomeOf(details), c.outcome) << c.what;
        // The new version is entered into the details at a later step, so its absence shows that
        // the run stopped early.
        EXPECT_EQ(details.count("newVersion"), 0u) << c.what;
        EXPECT_TRUE(events_.empty()) << c.what;
        EXPECT_TRUE(download_->asked.empty()) << c.what;
        // The one record is that of installed() above. A refusal at this stage must not be counted
        // as a failed attempt, or it would use up the retry limit.
        EXPECT_EQ(history_->fetchHistoryForEngine(kKey).size(), 1u) << c.what << ": no record added";
    }
    EXPECT_EQ(log.count("Outdated manifest! Installed version: 1.0.2 - manifest version: 1.0.1"), 1u);
}
TEST_F(Outcomes, TheRetryLimitHoldsTheVersionBack) {
    bxtest::LogLines log;
    installed("1.0.0");
    download_->json = kGoodDetails;
    for (int attempt = 0; attempt < 5; ++attempt) {
        ns::Dictionary details;
        // One record for the installed version and one for each failed attempt so far: 1 before
        // the first attempt, 5 before the fifth.
        EXPECT_EQ(history_->fetchHistoryForEngine(kKey).size(), static_cast<size_t>(attempt + 1));
        signatureValid_ = false;  // each attempt fails and is recorded
        EXPECT_FALSE(makeUpdate().updateAgent(manifest("1.0.1"), details));
        EXPECT_EQ(outcomeOf(details), "Failed");
    }
    // Cleared so that an empty list after the next run proves that the sixth attempt did not
    // download anything.
    download_->asked.clear();
    ns::Dictionary details;
    EXPECT_FALSE(makeUpdate().updateAgent(manifest("1.0.1"), details));
    EXPECT_EQ(outcomeOf(details), "Agent updated failed. Too many previous attempts of this version");
    EXPECT_TRUE(download_->asked.empty());
    // The five failed records count; the record of the installed 1.0.0 does not.
    EXPECT_EQ(log.count("Agent updates failure count: 5"), 1u);
    EXPECT_EQ(log.count("because its installation has been attempted too many times in a single period. Next "
                        "install attempt after 20"),
              1u);
    // The signature passes this time, so the run gets as far as the script. "Failed" in place of
    // the text about too many attempts shows that the limit is kept per version.
    ns::Dictionary other;
    signatureValid_ = true;
    EXPECT_FALSE(makeUpdate().updateAgent(manifest("1.0.2"), other));
    EXPECT_EQ(outcomeOf(other), "Failed") << "another version is not held back (the script's end fails here)";
}

TEST_F(Outcomes, ImageVersionsNotNewerAreSkipped) {
    installed("1.0.0");
    struct Case {
        const char* what;
        std::string json;
        bool answer;
        std::string dmgVersion;
    };
    // The image's own version decides here, although the manifest offers 1.0.1. A version that is
    // missing or no text counts as 0.0.0: the number 2 would be higher than 1.0.0 if it were read.
    // Only the same version is answered with true.
    const Case cases[] = {
        {"same version", R"j({"Version": "1.0.0", "PackageName": "A", "VolumeName": "V"})j", true, "1.0.0"},
        {"lower version", R"j({"Version": "0.9.9", "PackageName": "A", "VolumeName": "V"})j", false, "0.9.9"},
        {"no version", R"j({"PackageName": "A", "VolumeName": "V"})j", false, "0.0.0"},
        {"version a number", R"j({"Version": 2, "PackageName": "A", "VolumeName": "V"})j", false, "0.0.0"},
    };
    for (const auto& c : cases) {
        events_.clear();
        download_->json = c.json;
        ns::Dictionary details;
        EXPECT_EQ(makeUpdate().updateAgent(manifest("1.0.1"), details), c.answer) << c.what;
        EXPECT_EQ(outcomeOf(details), "Skipped") << c.what;
        // Taken from the manifest, while the event below names the version found in the image.
        EXPECT_EQ(*details["newVersion"].string(), "1.0.1") << c.what;
        EXPECT_EQ(events_, std::vector<Event>{(Event{"Update (dmg) version is not newer than the installed version: "
                                                     "dmgVersion=" +
                                                         c.dmgVersion + " installedVersion=1.0.0",
                                                     "1.0.0", c.dmgVersion})})
            << c.what;
        EXPECT_FALSE(fs::exists(downloaded())) << c.what;
        // The version is looked at before the signature, so a skipped image is deleted without
        // having been checked.
        EXPECT_TRUE(signed_.empty()) << c.what;
    }
    // The update asks for the platform's key and the download folder and leaves the file name
    // empty.
    EXPECT_EQ(download_->asked.front(),
              std::string(kKey) + " 1 " + installation_.values.enginesFolder + "/Cache/Download []");
    // A skip adds no record and so does not count towards the retry limit.
    EXPECT_EQ(history_->fetchHistoryForEngine(kKey).size(), 1u);
}

// The binary update run no longer prepares the download folder: the agent's download does, with the
// same owner and type checks as an engine's.
TEST_F(Outcomes, TheDownloadFolderIsMadeRootsBeforeTheDownload) {
    installed("1.0.0");
    // The same version as the installed one, so the run ends as skipped right after the download,
    // which is as far as this test needs it.
    download_->json = R"j({"Version": "1.0.0", "PackageName": "A", "VolumeName": "V"})j";
    const fs::path folder = fs::path(installation_.values.enginesFolder) / "Cache" / "Download";
    const fs::path elsewhere = fs::path(installation_.values.enginesFolder).parent_path() / "elsewhere";
    fs::create_directories(elsewhere);
    // Three states of the folder before the download: not there, owned by another account, and a
    // link to another folder.
    const char* rounds[] = {"missing", "another account's", "a link"};
    for (const char* what : rounds) {
        // Removes what the round before left; for a link this takes away the link and not the
        // folder behind it.
        fs::remove_all(folder);
        if (std::string_view(what) == "another account's") {
            fs::create_directories(folder);
            // Giving a folder to another account needs root, so this test has to run as root.
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        } else if (std::string_view(what) == "a link") {
            fs::create_directory_symlink(elsewhere, folder);
        }
        download_->asked.clear();
        ns::Dictionary details;
        makeUpdate().updateAgent(manifest("1.0.1"), details);
        ASSERT_EQ(download_->asked.size(), 1u) << what;
        struct stat st {};
        // lstat looks at the entry itself. stat would follow a link and report the folder behind
        // it as a proper directory.
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << what;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << what;
        EXPECT_EQ(st.st_uid, 0u) << what;
        // The mask includes the setuid, setgid and sticky bits, so none of them may be set either.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << what;
    }
    // The link was replaced, and the folder it pointed to was not removed with it.
    EXPECT_TRUE(fs::exists(elsewhere));
}

TEST_F(Outcomes, FailuresAfterTheDownloadAreRecordedTwiceAndOnce) {
    bxtest::LogLines log;
    installed("1.0.0");
    download_->json = kGoodDetails;
    const std::string downloadFailure =
        "Download of https://dist.example/agent.dmg?sig=<redacted> failed with error '7'\n";
    struct Case {
        const char* what;
        uint32_t errorCode;
        bool signatureValid;
        bool underLaunchd;
        std::string message;
    };
    // The cases follow the order of the steps, each failing one step later than the one before:
    // the download, the signature, the launchd check and finally the script.
    const Case cases[] = {
        {"download error", 7, true, true, downloadFailure},
        {"bad signature", 0, false, true, "Signature validation of Disk image failed"},
        {"not under launchd", 0, true, false, std::string(agentupdate::kNoLaunchdJob)},
        {"script ended", 0, true, true, std::string(agentupdate::kScriptFailed)},
    };
    for (const auto& c : cases) {
        // With `true` the record of the installed 1.0.0 stays, as every round expects it in its
        // events. The failed record of the round before goes, so that exactly one is found below.
        history_->removeFromHistory(kKey, true);
        events_.clear();
        calls_.clear();
        download_->errorCode = c.errorCode;
        signatureValid_ = c.signatureValid;
        underLaunchd_ = c.underLaunchd;
        ns::Dictionary details;
        EXPECT_FALSE(makeUpdate().updateAgent(manifest("1.0.1"), details)) << c.what;
        EXPECT_EQ(outcomeOf(details), "Failed") << c.what;
        // A failure after the download is reported twice with the same content, but enters the
        // history once.
        EXPECT_EQ(events_, (std::vector<Event>{{c.message, "1.0.0", "1.0.1"}, {c.message, "1.0.0", "1.0.1"}}))
            << c.what;
        const auto failed = history_->fetchHistoryByInstallationResult("failed");
        ASSERT_EQ(failed.size(), 1u) << c.what;
        EXPECT_EQ(failed[0].version, "1.0.1");
        EXPECT_EQ(failed[0].manifestDescription, "Brellix Agent");
        // Whatever the failure, the image does not stay behind in the download folder.
        EXPECT_FALSE(fs::exists(downloaded())) << c.what;
        // Only the last case gets past the checks, so the scheduler is stopped there and nowhere
        // else.
        const bool prepared = c.message == agentupdate::kScriptFailed;
        EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "stopScheduler"), prepared ? 1 : 0) << c.what;
        // This list is not cleared between the rounds. It holds the one entry of the download
        // error throughout, so the later failures add none.
        EXPECT_EQ(diagnostics_.size(), 1u) << c.what;
    }
    // The value in the query of the manifest's URL must not appear in the log in any of the
    // rounds.
    EXPECT_EQ(log.count("s3cret"), 0u);
    ASSERT_FALSE(signed_.empty());
    // The signature check receives the version and name of the manifest's item and the path of the
    // stored image.
    EXPECT_EQ(*signed_.back().version.string(), "1.0.1");
    EXPECT_EQ(*signed_.back().engineName.string(), "Brellix Agent");
    EXPECT_EQ(signed_.back().packageURL.url()->path(), downloaded().string());
}

// Calls the download step directly, with details that already hold an entry, to show that it
// returns before it changes them, downloads, reports or records anything.
TEST_F(Outcomes, WithoutAPolicyNothingChanges) {
    hasPolicy_ = false;
    ns::Dictionary details{{"newVersion", ns::Value(std::string("1.0.1"))}};
    const ns::Dictionary before = details;
    EXPECT_FALSE(makeUpdate().downloadAndInstallAgentPackage(manifest("1.0.1"), details));
    EXPECT_EQ(details, before);
    EXPECT_TRUE(download_->asked.empty());
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(history_->fetchHistoryForEngine(kKey).empty());
}

// The service engines the preparation unloads are recorded for the daemon that runs next: taken once, the
// record private to root's data folder and gone once taken; nothing to record removes an older record.
TEST(ServiceEnginesRecord, TakenOnceByTheDaemonThatRunsNext) {
    bxtest::TempDir data("service-engines-record");
    const fs::path record = data.path() / agentupdate::kServiceEnginesRecord;
    // Two folders, so that the check below also covers their order.
    agentupdate::rememberServiceEngines(data.path().string(), {"/opt/agent/Engines/ONE", "/opt/agent/Engines/TWO"});
    ASSERT_TRUE(fs::is_regular_file(record));
    EXPECT_EQ(fs::status(record).permissions(), fs::perms(0600));
    EXPECT_EQ(agentupdate::takeServiceEngines(data.path().string()),
              (std::vector<std::string>{"/opt/agent/Engines/ONE", "/opt/agent/Engines/TWO"}));
    EXPECT_FALSE(fs::exists(record));
    // A second call finds no record and gives an empty list, not an error, so the engines cannot
    // be handed out twice.
    EXPECT_TRUE(agentupdate::takeServiceEngines(data.path().string()).empty());

    agentupdate::rememberServiceEngines(data.path().string(), {"/opt/agent/Engines/ONE"});
    // An empty list has to remove the record of the call before; otherwise the next daemon would
    // take up engines that this preparation did not unload.
    agentupdate::rememberServiceEngines(data.path().string(), {});
    EXPECT_FALSE(fs::exists(record));
    // A record that is no property list is dropped, not read.
    writeAll(record, "not a property list");
    EXPECT_TRUE(agentupdate::takeServiceEngines(data.path().string()).empty());
    // Dropping it keeps the next start from meeting the same unreadable record again.
    EXPECT_FALSE(fs::exists(record));
}

}  // namespace selfupdatetest
