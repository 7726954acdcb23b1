// The control tool's maintenance commands from the installed place against the supervised daemon of an
// unregistered agent: log export, service engines, password reset, downloads, failure counts, agent-state
// files, history limits and the tool's own help, as an administrator and as a plain user. One console and
// one installed agent serve the suite.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Frameworks/Foundation/PropertyList.h"
#include "tests/support/Child.h"
#include "tests/support/FileText.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/system/ConsoleAgentSuite.h"

namespace {

namespace fs = std::filesystem;

// The package whose failed installations the suite seeds before the daemon starts.
constexpr const char* kMaintenanceSeededPackage = "MAINTPKG";
// A folder of the namespace for the suite's own files.
const fs::path kMaintenanceScratch = "/usr/local/e2e";

// The one instance behind the inherited `state_` pointer, shared by the suite's tests. `failure`
// holds the text of the setup step that failed and stays empty when setup went through or was cut
// short by a skip.
struct MaintenanceSuiteState {
    systest::ConsoleAgent suite{"maint-console"};
    std::string failure;
};

// Builds the message shown when an expectation fails: the arguments, each followed by a space,
// then the exit status and both output streams. For {"reset-password"} ending with 1 it begins
// "reset-password -> 1", with "out: " and "err: " on the lines after it.
std::string maintenanceDescribe(const std::vector<std::string>& arguments, const bxtest::Result& result) {
    std::string text;
    for (const auto& argument : arguments) text += argument + " ";
    return text + "-> " + std::to_string(result.status) + "\nout: " + result.out + "\nerr: " + result.err;
}

// Paths come in two forms here. The tool and the programs run inside the namespace take and print
// inside paths, while the test process must pass the same path through `agent().outside()` before
// it touches the file itself. What one test changes in the agent stays for the next, so the tests
// use file and folder names of their own or put back what they moved.
class AgentMaintenanceToolsTest : public systest::SuiteTest<MaintenanceSuiteState> {
protected:
    // The steps depend on each other: the console and agent first, then the scratch folder and
    // history inside the agent's tree, and the daemon last. The first error ends the setup and is
    // left in `failure`.
    static void SetUpTestSuite() {
        state_ = new MaintenanceSuiteState;
        state_->failure = state_->suite.start();
        // A skip is not a failure: `failure` stays empty, but nothing is seeded and no daemon is
        // started.
        if (!state_->failure.empty() || !state_->suite.skip().empty()) return;
        fs::create_directories(agent().outside(kMaintenanceScratch));
        // The mode given at creation is narrowed by the umask, so it is set again here. Without
        // read and search permission for others, the administrator and the plain user could not
        // reach their folders below this one.
        fs::permissions(agent().outside(kMaintenanceScratch), fs::perms(0755));
        // The history file is written directly, not through the agent, so this happens while the
        // suite's daemon is not yet running.
        if (!seedInstallationHistory()) {
            state_->failure = "cannot seed the installation history";
            return;
        }
        state_->failure = state_->suite.startDaemon();
    }

    // Two failed attempts and one installation of the seeded package, as an earlier updater left them.
    static bool seedInstallationHistory() {
        // ResetFailureRemovesThePackagesFailedInstallationsOnly counts on exactly these records:
        // versions 1.0 and 1.1 as failed and 1.2 as installed. Changing the list means changing
        // the expected counts of 2 and 1 there, and the text "Removed 2 records".
        const fs::path data = agent().outside(agent().agentFolder() / "Data");
        fs::create_directories(data);
        ns::Array records;
        for (const auto& [version, installed] :
             std::vector<std::pair<const char*, bool>>{{"1.0", false}, {"1.1", false}, {"1.2", true}})
            records.emplace_back(ns::Dictionary{{"Manifest Key", ns::Value(kMaintenanceSeededPackage)},
                                                {"Version", ns::Value(version)},
                                                {"Attempt Date", ns::Value(ns::Date::now())},
                                                {"Installed", ns::Value(installed)},
                                                {"Description", ns::Value("Maintenance package")}});
        return ns::writePropertyListToFile(ns::Value(std::move(records)), data / "Installation History(v2).plist",
                                           nullptr, 0600);
    }

    static uid_t admin() { return agent().adminUid(); }
    static uid_t user() { return agent().userUid(); }

    // The installed control tool as `uid` (0: root), with PATH set when `path` is given.
    static bxtest::Result ctl(uid_t uid, std::vector<std::string> arguments, const std::string& path = {}) {
        // The program path is an inside path and is not translated, because the launch is wrapped
        // by `inside()` and resolved in the namespace. PATH has to be set before the launch is
        // moved into that wrapper. An empty `path` means "leave PATH alone", so a test that wants
        // a search path without programs must name an empty folder instead.
        auto launch =
            bxtest::Launch::program((agent().agentFolder() / "bin/qvagentctl").string(), std::move(arguments));
        if (!path.empty()) launch.set("PATH", path);
        return bxtest::run(agent().inside(std::move(launch), uid), {}, std::chrono::seconds(180));
    }

    // A program inside the namespace as root.
    static bxtest::Result insideRun(const std::string& program, std::vector<std::string> arguments) {
        return bxtest::run(agent().inside(bxtest::Launch::program(program, std::move(arguments))), {},
                           std::chrono::seconds(180));
    }

    // A folder of the scratch area owned by `uid`.
    static fs::path ownedScratchFolder(const std::string& name, uid_t uid, mode_t mode = 0700) {
        // Returns the inside path, ready to be used as a tool argument. The user id also serves as
        // the group id. The mode is set with chmod because the one used at creation depends on the
        // umask. The checks are EXPECT and not ASSERT since a fatal assertion cannot be used in a
        // function that returns a value.
        const fs::path inside = kMaintenanceScratch / name;
        fs::create_directories(agent().outside(inside));
        EXPECT_EQ(::chown(agent().outside(inside).c_str(), uid, uid), 0);
        EXPECT_EQ(::chmod(agent().outside(inside).c_str(), mode), 0);
        return inside;
    }

    // An executable shell script inside the namespace.
    static void script(const fs::path& inside, const std::string& body, uid_t owner = 0) {
        fs::create_directories(agent().outside(inside.parent_path()));
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before its mode and owner change. Only the script itself gets `owner`; parent
        // folders created above keep the test process as their owner.
        std::ofstream(agent().outside(inside)) << "#!/bin/sh\n" << body << "\n";
        EXPECT_EQ(::chmod(agent().outside(inside).c_str(), 0755), 0);
        EXPECT_EQ(::chown(agent().outside(inside).c_str(), owner, owner), 0);
    }

    // An inside path, the form in which the tool prints it in its messages; wrap it in
    // `agent().outside()` to open a file there.
    static fs::path logsFolder() { return agent().agentFolder() / "Logs"; }
};

// The refused call comes first, while no export exists, so that the missing file afterwards proves
// the refusal wrote nothing. The administrator's export then has to replace a file that is both
// too long and too widely readable.
TEST_F(AgentMaintenanceToolsTest, ExportLogWithItsDefaultsWritesAPrivateFileForAnAdministratorOnly) {
    const fs::path file = logsFolder() / "qvagentd.log";
    const std::vector<std::string> arguments{"export-log"};

    const auto refused = ctl(user(), arguments);
    EXPECT_EQ(refused.status, 1) << maintenanceDescribe(arguments, refused);
    EXPECT_EQ(refused.out, "Operation not permitted. Log export requires Admin privileges.\n");
    EXPECT_EQ(refused.err, "");
    EXPECT_FALSE(fs::exists(agent().outside(file)));

    // An earlier export left open to everyone, longer than the new one.
    fs::create_directories(agent().outside(logsFolder()));
    // 512 KiB of one letter makes leftovers easy to find: if the export overwrote the start
    // without truncating, a run of x would remain behind the new text and the search for eight of
    // them below would hit.
    const std::string stale(512 * 1024, 'x');
    std::ofstream(agent().outside(file)) << stale;
    ASSERT_EQ(::chmod(agent().outside(file).c_str(), 0644), 0);

    const auto exported = ctl(admin(), arguments);
    ASSERT_EQ(exported.status, 0) << maintenanceDescribe(arguments, exported);
    EXPECT_EQ(exported.out, "Log file " + file.string() + " successfully created\n");
    EXPECT_EQ(exported.err, "");
    // lstat does not follow links, so a symbolic link in place of the log would fail the
    // regular-file check instead of passing on its target's behalf.
    struct stat info {};
    ASSERT_EQ(::lstat(agent().outside(file).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, 0u);
    // The mask 077 keeps the group's and others' bits. The stale file's 0644 would leave 044 here,
    // whereas a mode such as 0600 leaves 0, so reusing the old file with its old mode is caught.
    EXPECT_EQ(info.st_mode & 077, 0u) << std::oct << (info.st_mode & 07777);
    const std::string text = bxtest::fileText(agent().outside(file));
    EXPECT_EQ(text.find("xxxxxxxx"), std::string::npos);
    // The daemon's own records are in it.
    EXPECT_NE(text.find("qvagentd"), std::string::npos) << text.substr(0, 2000);
}

// The extension follows the log style, not the name given: "report.txt" with the json style
// becomes "report.json", and "filtered" without a style becomes "filtered.log". The `log-show`
// command accepts the same kind of options and reports its file in the same words.
TEST_F(AgentMaintenanceToolsTest, ExportLogFormsNameTheirFilesInTheLogsFolder) {
    const struct {
        std::vector<std::string> arguments;
        std::string file;
    } cases[] = {
        {{"export-log", "--log-last", "1h", "--log-style", "json", "--file", "report.txt"}, "report.json"},
        {{"export-log", "--log-start", "2020-01-01", "--log-level", "errors", "--components", "agent", "--process",
          "qvagentd|qvagentctl", "--category", "AgentCtl", "--file", "filtered"},
         "filtered.log"},
        {{"log-show", "--log-last", "5m", "--file", "legacy"}, "legacy.log"},
    };
    for (const auto& c : cases) {
        const fs::path file = logsFolder() / c.file;
        const auto result = ctl(admin(), c.arguments);
        EXPECT_EQ(result.status, 0) << maintenanceDescribe(c.arguments, result);
        EXPECT_EQ(result.out, "Log file " + file.string() + " successfully created\n")
            << maintenanceDescribe(c.arguments, result);
        EXPECT_EQ(result.err, "");
        struct stat info {};
        ASSERT_EQ(::lstat(agent().outside(file).c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_uid, 0u) << file;
        EXPECT_EQ(info.st_mode & 077, 0u) << file;
    }
    // The file name alone would not show that the style reached the content, so a key of the JSON
    // records is looked for as well.
    const std::string json = bxtest::fileText(agent().outside(logsFolder() / "report.json"));
    EXPECT_NE(json.find("\"subsystem\""), std::string::npos) << json.substr(0, 2000);
}

// The file goes to the desktop's opener when there is one; without one the export still succeeds.
TEST_F(AgentMaintenanceToolsTest, ExportLogOpenHandsTheFileToTheDesktopsOpener) {
    // The folder belongs to the administrator, who runs the tool, so that an opener started with
    // the same user can create its record there.
    const fs::path opener = ownedScratchFolder("opener", admin(), 0755);
    const fs::path opened = opener / "opened";
    script(opener / "bin/xdg-open", "printf '%s\\n' \"$@\" > " + opened.string(), admin());
    // Used as the whole PATH of the second run, so that no `xdg-open` can be found through it.
    const fs::path empty = ownedScratchFolder("no-opener", admin(), 0755);

    const std::vector<std::string> arguments{"export-log", "--log-last", "1h", "--file", "opened", "--open"};
    const fs::path file = logsFolder() / "opened.log";
    const auto withOpener = ctl(admin(), arguments, (opener / "bin").string());
    EXPECT_EQ(withOpener.status, 0) << maintenanceDescribe(arguments, withOpener);
    EXPECT_EQ(withOpener.out, "Log file " + file.string() + " successfully created\n");
    EXPECT_EQ(withOpener.err, "");
    // The tool waits for the opener, so its work is done when the tool ends.
    EXPECT_EQ(bxtest::fileText(agent().outside(opened)), file.string() + "\n");

    // The first run's record has to go, or the last check would find it and could not tell whether
    // an opener ran again.
    fs::remove(agent().outside(opened));
    const auto withoutOpener = ctl(admin(), arguments, empty.string());
    EXPECT_EQ(withoutOpener.status, 0) << maintenanceDescribe(arguments, withoutOpener);
    EXPECT_EQ(withoutOpener.out, "Log file " + file.string() + " successfully created\n");
    EXPECT_EQ(withoutOpener.err, "");
    EXPECT_FALSE(fs::exists(agent().outside(opened)));
}

// The successful load and the ignored one print the same text and both exit with 0, so the replies
// prove little. What happened is read from the job files and from launchctl.
TEST_F(AgentMaintenanceToolsTest, AServiceEngineIsLoadedAndUnloadedByAnAdministratorOnly) {
    const fs::path bundle = agent().agentFolder() / "Engines/SVCPKG/MaintSvc.app";
    fs::create_directories(agent().outside(bundle / "Contents"));
    // The smallest bundle the test needs: the property list names the executable `svc` and gives
    // the engine type "Service", and the script below supplies that executable.
    ASSERT_TRUE(ns::writePropertyListToFile(
        ns::Dictionary{{"CFBundleExecutable", ns::Value("svc")}, {"BrellixEngineType", ns::Value("Service")}},
        agent().outside(bundle / "Contents/Info.plist"), nullptr, 0644));
    // The job has to stay alive long enough to be seen with a pid. `exec` replaces the shell, so
    // the process launchd started is itself the sleeping one and no child is left behind when it
    // is ended.
    script(bundle / "Contents/MacOS/svc", "exec /bin/sleep 100000");
    const fs::path jobs = agent().outside("/Library/LaunchDaemons");
    // Lists the job files made for this bundle, with the bundle's name inside the file name. The
    // error code keeps a missing folder from throwing; it simply yields an empty list, which is
    // what the checks before the first load expect.
    const auto jobFiles = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(jobs, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().rfind("com.brellix.MaintSvc.app.", 0) == 0)
                names.push_back(it->path().filename().string());
        return names;
    };
    const std::string launchctl = (agent().agentFolder() / "bin/tools/launchctl").string();

    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } refusals[] = {
        {{"service", "--load", bundle.string()},
         "Operation not permitted. Loading service engines requires Admin privileges.\n"},
        {{"service", "--unload", bundle.string()},
         "Operation not permitted. Unloading service engines requires Admin privileges.\n"},
    };
    for (const auto& refusal : refusals) {
        const auto result = ctl(user(), refusal.arguments);
        EXPECT_EQ(result.status, 1) << maintenanceDescribe(refusal.arguments, result);
        EXPECT_EQ(result.out, refusal.out);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_TRUE(jobFiles().empty());

    // The same engine outside the engines folder is not loaded.
    const fs::path outside = kMaintenanceScratch / "MaintSvc.app";
    // A full copy, so the location is the only difference from the bundle that is loaded next.
    fs::copy(agent().outside(bundle), agent().outside(outside), fs::copy_options::recursive);
    const auto stray = ctl(admin(), {"service", "--load", outside.string()});
    EXPECT_EQ(stray.status, 0) << maintenanceDescribe({"service", "--load", outside.string()}, stray);
    EXPECT_EQ(stray.out, "Please check logs for results\n");
    EXPECT_TRUE(jobFiles().empty());

    const auto loaded = ctl(admin(), {"service", "--load", bundle.string()});
    EXPECT_EQ(loaded.status, 0) << maintenanceDescribe({"service", "--load"}, loaded);
    EXPECT_EQ(loaded.out, "Please check logs for results\n");
    EXPECT_EQ(loaded.err, "");
    const auto names = jobFiles();
    ASSERT_EQ(names.size(), 1u);
    // launchctl wants the job's label, which is taken from the file name by cutting the six
    // characters of ".plist": "com.brellix.MaintSvc.app.X.plist" gives
    // "com.brellix.MaintSvc.app.X".
    const std::string label = names.front().substr(0, names.front().size() - std::string(".plist").size());
    bxtest::Result printed;
    // The job file can exist before the process does, so launchctl is asked repeatedly until it
    // knows the job and shows a pid. `printed` is declared outside the lambda so that the last
    // answer is still there for the failure message and for the program path check below.
    EXPECT_TRUE(bxtest::waitUntilPaced(
        [&] {
            printed = insideRun(launchctl, {"print", "system/" + label});
            return printed.status == 0 && printed.out.find("\tpid = ") != std::string::npos;
        },
        std::chrono::seconds(120)))
        << printed.out << printed.err;
    EXPECT_NE(printed.out.find((bundle / "Contents/MacOS/svc").string()), std::string::npos) << printed.out;

    const auto unloaded = ctl(admin(), {"service", "--unload", bundle.string()});
    EXPECT_EQ(unloaded.status, 0) << maintenanceDescribe({"service", "--unload"}, unloaded);
    EXPECT_EQ(unloaded.out, "Please check logs for results\n");
    EXPECT_EQ(unloaded.err, "");
    EXPECT_TRUE(jobFiles().empty());
    // A missing job file does not show that the running job was ended too. launchctl must no
    // longer know the label, which it reports with status 3.
    EXPECT_EQ(insideRun(launchctl, {"print", "system/" + label}).status, 3);
}

// The real secure store takes a new password and goes on serving the daemon's settings.
TEST_F(AgentMaintenanceToolsTest, AnAdministratorResetsTheSecureStorePassword) {
    const auto reset = ctl(admin(), {"reset-password"});
    EXPECT_EQ(reset.status, 0) << maintenanceDescribe({"reset-password"}, reset);
    EXPECT_EQ(reset.out, "Reset Keyhold password succeeded\n");
    EXPECT_EQ(reset.err, "");

    // The order matters: the second step reads back the two values written by the first, and the
    // third hands the log level back to the policy so that the user's choice does not stay in
    // force.
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } steps[] = {
        {{"set-agent-settings", "--log-level", "errors", "--log-persistence", "verbose"}, "Log level set\n"},
        {{"show-agent-settings"}, "Log level: errors\nPersistence level: verbose\nSet by: user\n\n"},
        {{"set-agent-settings", "--log-level", "from-policy"}, "Log level set\n"},
    };
    for (const auto& step : steps) {
        const auto result = ctl(admin(), step.arguments);
        EXPECT_EQ(result.status, 0) << maintenanceDescribe(step.arguments, result);
        EXPECT_EQ(result.out, step.out) << maintenanceDescribe(step.arguments, result);
    }
}

// With the secure store's program gone (and its running instance ended) no answer comes: the reset fails.
TEST_F(AgentMaintenanceToolsTest, PasswordResetFailsWithTheSecureStoreGone) {
    const fs::path services = agent().agentFolder() / "bin/qvagentd.app/Contents/XPCServices";
    const fs::path present = agent().outside(services / "com.brellix.Keyhold.xpc");
    const fs::path gone = agent().outside(services / "Keyhold.gone");
    // Renaming the folder prevents a new start but does not end an instance that is already
    // running; that one is killed below.
    fs::rename(present, gone);
    // Puts the folder back however the test is left, since later tests need the store. When the
    // test has already renamed it itself, the source no longer exists and the destructor's rename
    // fails into `ec` without effect.
    struct Restore {
        fs::path from, to;
        ~Restore() {
            std::error_code ec;
            fs::rename(from, to, ec);
        }
    } restore{gone, present};
    // The running instance, if any, by its pid in the namespace.
    std::error_code ec;
    // Only entries made up of digits are processes. Their names are pids of the namespace, which
    // is why the kill has to run inside it and not from the test process.
    for (fs::directory_iterator it(agent().outside("/proc"), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        // The link cannot be read for a process that has just ended or has no executable, and such
        // entries are passed over. Only the last path component is compared, so the renamed folder
        // above it does not matter.
        const fs::path exe = fs::read_symlink(it->path() / "exe", linkError);
        if (linkError || exe.filename() != "com.brellix.Keyhold") continue;
        const auto killed = insideRun("/bin/kill", {"-KILL", pid});
        EXPECT_EQ(killed.status, 0) << killed.err;
        // Gone, or a zombie its new parent has yet to reap.
        const auto ended = [&] {
            // The state letter follows the program name, which stands in parentheses and may
            // contain some itself, hence the search for the last one. In "57 (com.brellix.Key) Z
            // 1" the four characters from there are ") Z ", a zombie. Empty text means that the
            // entry is gone.
            const std::string stat = bxtest::fileText(it->path() / "stat");
            const auto close = stat.rfind(')');
            return stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0);
        };
        EXPECT_TRUE(bxtest::waitUntil(ended, std::chrono::seconds(60))) << exe;
    }

    const auto reset = ctl(admin(), {"reset-password"});
    EXPECT_EQ(reset.status, 1) << maintenanceDescribe({"reset-password"}, reset);
    EXPECT_EQ(reset.out, "Reset Keyhold password failed\n");
    EXPECT_EQ(reset.err, "");

    // Back in place, the store is started again for the next request.
    fs::rename(gone, present);
    const auto again = ctl(admin(), {"reset-password"});
    EXPECT_EQ(again.status, 0) << maintenanceDescribe({"reset-password"}, again);
    EXPECT_EQ(again.out, "Reset Keyhold password succeeded\n");
}

TEST_F(AgentMaintenanceToolsTest, DownloadOfAnUnregisteredAgentHasNoManifestAndAPlainUserIsRefused) {
    // Mode 0777 lets the plain user write here as well, so that user's refusal cannot come from
    // the folder's permissions.
    const fs::path destination = ownedScratchFolder("downloads", admin(), 0777);
    const struct {
        uid_t uid;
        std::vector<std::string> arguments;
        std::string out;
    } cases[] = {
        {user(),
         {"download", "--manifest-key", "AGENTMAC64", "--download-location", destination.string()},
         "Operation not permitted. Downloads require Admin privileges.\n"},
        {admin(),
         {"download", "--manifest-key", "AGENTMAC64", "--download-location", destination.string()},
         "Failed to download the file because the manifest was not available.\n"},
        {admin(),
         {"download", "--manifest-key", "AGENTMAC64"},
         "Failed to download the file because the manifest was not available.\n"},
    };
    for (const auto& c : cases) {
        const auto result = ctl(c.uid, c.arguments);
        EXPECT_EQ(result.status, 1) << maintenanceDescribe(c.arguments, result);
        EXPECT_EQ(result.out, c.out) << maintenanceDescribe(c.arguments, result);
        EXPECT_EQ(result.err, "");
    }
    // Neither the refusal nor the failed download may leave a partial file behind.
    EXPECT_TRUE(fs::is_empty(agent().outside(destination)));
}

TEST_F(AgentMaintenanceToolsTest, ResetFailureRemovesThePackagesFailedInstallationsOnly) {
    // Counts the output lines that name the seeded package, so headings and records of other
    // packages do not disturb the result. It relies on a record naming its package on one line
    // only.
    const auto historyLines = [&](const char* result) {
        const auto history = ctl(admin(), {"installation-history", "--result", result});
        EXPECT_EQ(history.status, 0) << history.out << history.err;
        size_t lines = 0;
        std::istringstream in(history.out);
        for (std::string line; std::getline(in, line);)
            if (line.find(kMaintenanceSeededPackage) != std::string::npos) ++lines;
        return lines;
    };
    EXPECT_EQ(historyLines("failed"), 2u);
    EXPECT_EQ(historyLines("succeeded"), 1u);

    // The steps build on each other: the first removes both failed records, so the same request in
    // its short form finds none. An unknown package gets the same answer and still exits with 0.
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } steps[] = {
        {{"update", "--reset-failure", kMaintenanceSeededPackage},
         std::string("Resetting failure count for ") + kMaintenanceSeededPackage + "\nRemoved 2 records\n"},
        {{"update", "-rf", kMaintenanceSeededPackage},
         std::string("Resetting failure count for ") + kMaintenanceSeededPackage + "\nNo records were removed.\n"},
        {{"update", "-rf", "NOSUCHPKG"}, "Resetting failure count for NOSUCHPKG\nNo records were removed.\n"},
    };
    for (const auto& step : steps) {
        const auto result = ctl(admin(), step.arguments);
        EXPECT_EQ(result.status, 0) << maintenanceDescribe(step.arguments, result);
        EXPECT_EQ(result.out, step.out);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(historyLines("failed"), 0u);
    EXPECT_EQ(historyLines("succeeded"), 1u);
}

TEST_F(AgentMaintenanceToolsTest, AgentStateOutputFileHoldsExactlyTheDocument) {
    // With the default mode 0700 the administrator can create files here and the plain user cannot
    // even enter, which the refusal at the end depends on.
    const fs::path folder = ownedScratchFolder("state", admin());
    const fs::path longer = folder / "state.json";
    // The leading blanks are valid JSON, but the object after them is not valid behind another
    // document. If the tool wrote over the start without truncating, the old tail would remain and
    // parsing would fail.
    std::ofstream(agent().outside(longer)) << std::string(256 * 1024, ' ') << "{\"stale\": true}";
    ASSERT_EQ(::chown(agent().outside(longer).c_str(), admin(), admin()), 0);
    // Deliberately different from the 0600 of a newly created file, so the mode check below can
    // tell a kept mode from a fresh one.
    ASSERT_EQ(::chmod(agent().outside(longer).c_str(), 0640), 0);
    const fs::path fresh = folder / "fresh.json";

    for (const fs::path& file : {longer, fresh}) {
        SCOPED_TRACE(file.string());
        const std::vector<std::string> arguments{"agent-state", "--topics", "status,platform", "-o", file.string()};
        const auto result = ctl(admin(), arguments);
        EXPECT_EQ(result.status, 0) << maintenanceDescribe(arguments, result);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        // The last argument turns exceptions off: bad text gives a discarded value, which is no
        // object, and the assertion reports it.
        const auto document = nlohmann::json::parse(bxtest::fileText(agent().outside(file)), nullptr, false);
        ASSERT_TRUE(document.is_object());
        // The two requested topics and the `metadata` entry that comes with them make three.
        EXPECT_EQ(document.size(), 3u) << document.dump();
        EXPECT_TRUE(document.contains("status") && document.contains("platform") && document.contains("metadata"));
        struct stat info {};
        ASSERT_EQ(::stat(agent().outside(file).c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, admin());
        EXPECT_EQ(info.st_mode & 07777, file == longer ? 0640u : 0600u) << std::oct << (info.st_mode & 07777);
    }

    // A plain user cannot write into the administrator's folder.
    const fs::path denied = folder / "denied.json";
    const std::vector<std::string> arguments{"agent-state", "--output", denied.string()};
    const auto refused = ctl(user(), arguments);
    EXPECT_EQ(refused.status, 2) << maintenanceDescribe(arguments, refused);
    EXPECT_EQ(refused.out, "");
    // Only the beginning and the end of the message are fixed; the reason between them is left
    // open.
    EXPECT_EQ(refused.err.rfind("Error writing to output file: ", 0), 0u) << refused.err;
    EXPECT_EQ(refused.err.substr(refused.err.size() - 2), ".\n") << refused.err;
    EXPECT_FALSE(fs::exists(agent().outside(denied)));
}

TEST_F(AgentMaintenanceToolsTest, HistoryLimitIsAnAdministratorsSetting) {
    // The second row shows that setting the limit ignores the other options: the status "bogus"
    // passes there but is refused in the fourth row, where it is used for a listing. Errors do not
    // share one stream either: the status error goes to standard output, the limit error to
    // standard error with a carriage return before the newline.
    const struct {
        uid_t uid;
        std::vector<std::string> arguments;
        int status;
        std::string out, err;
    } cases[] = {
        {user(),
         {"task-history", "--maxhistories", "50"},
         1,
         "",
         "Operation not permitted. Setting max histories requires Admin privileges.\n"},
        {admin(), {"task-history", "-mh", "50", "-s", "bogus"}, 0, "Max histories set\n", ""},
        {admin(), {"task-history", "-mh", "0"}, 1, "", "Invalid parameter: --maxhistories\r\n"},
        {user(), {"task-history", "-s", "bogus"}, 1, "Invalid parameter: --status\n", ""},
        {user(),
         {"task-history", "-e", "0"},
         1,
         "Invalid parameter: --count\n",
         "Invalid --events value '0': give a whole number above 0.\n"},
        {user(), {"task-history", "-s", "RUNNING", "-c", "-d"}, 0, "", ""},
    };
    for (const auto& c : cases) {
        const auto result = ctl(c.uid, c.arguments);
        const std::string context = "uid " + std::to_string(c.uid) + ": " + maintenanceDescribe(c.arguments, result);
        EXPECT_EQ(result.status, c.status) << context;
        // An empty `out` in the table means "not checked", not "nothing printed"; the last row,
        // for example, may list tasks or none. `err` is compared in each row, so an empty one does
        // demand silence.
        if (!c.out.empty()) {
            EXPECT_EQ(result.out, c.out) << context;
        }
        EXPECT_EQ(result.err, c.err) << context;
    }
}

TEST_F(AgentMaintenanceToolsTest, HelpOfTheInstalledTool) {
    const auto logging = ctl(user(), {"help", "--logging"});
    EXPECT_EQ(logging.status, 0) << logging.err;
    EXPECT_EQ(logging.err, "");
    for (const char* part :
         {"Agent logging on macOS:", "Generating log files:", "Accessing log messages directly:", "Engine logs:",
          "\"com.brellix.qvagentd\"", "\"com.brellix.qvagentctl\"", "BEGINSWITH \"com.brellix\""})
        EXPECT_NE(logging.out.find(part), std::string::npos) << part << "\n" << logging.out;
    EXPECT_NE(logging.out.find(logsFolder().string()), std::string::npos) << logging.out;
    EXPECT_EQ(logging.out.find("###"), std::string::npos) << logging.out;

    // The updater's folder is an engine folder without logging help.
    const auto engine = ctl(user(), {"help", "--logging", "--engine", bxtest::InstalledAgent::kPlatformManifestKey});
    // A process's exit status keeps only the low eight bits, so -43 arrives as 213 and, in the
    // next check, -120 as 136.
    EXPECT_EQ(engine.status, 256 - 43);
    EXPECT_EQ(engine.out, "Engine does not provide logging help\n");
    const auto unknown = ctl(user(), {"help", "--logging", "--engine", "NOSUCHENGINE"});
    EXPECT_EQ(unknown.status, 256 - 120);
    EXPECT_EQ(unknown.out, "Not a valid engine\n");

    // `lines` is the number of usage forms the command's help must show, so adding or removing a
    // form in the tool means changing it here.
    const struct {
        const char* command;
        size_t lines;
    } commands[] = {{"export-log", 2}, {"service", 2}, {"reset-password", 1}, {"update", 5}};
    for (const auto& c : commands) {
        const auto help = ctl(admin(), {"help", "--command", c.command});
        EXPECT_EQ(help.status, 0) << c.command << help.err;
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.out.rfind("Usage:\n", 0), 0u) << help.out;
        size_t synopses = 0;
        std::istringstream in(help.out);
        for (std::string line; std::getline(in, line);) {
            // Only lines that start with the tool's name are usage forms; the "Usage:" heading and
            // any explanations are passed over. The second word of a form must be the requested
            // command, which catches help that mixes in another command's forms.
            if (line.rfind("qvagentctl ", 0) != 0) continue;
            ++synopses;
            std::istringstream words(line);
            std::string program, command;
            words >> program >> command;
            EXPECT_EQ(command, c.command) << line;
        }
        EXPECT_EQ(synopses, c.lines) << c.command << "\n" << help.out;
    }
}

}  // namespace
