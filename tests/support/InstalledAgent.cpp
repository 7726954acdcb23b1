/*
 * Sets up an agent installation in a mount and PID namespace of its own and lets a test run
 * programs in it and inspect it from outside. The constructor writes the account files, starts a
 * holder process that reports the namespace's pid, then fills the agent's folders through
 * /proc/<pid>/root; everything later depends on that pid_. A setup step the machine refuses leaves
 * a reason in whyNot_ instead of an agent, while broken build inputs throw. inside() wraps a
 * launch so that it enters the namespace, and the log and process queries read the namespace's
 * files or the shared process table. The destructor detaches the failure listener first, then ends
 * the supervisor and waits for the holder.
 */
#include "tests/support/InstalledAgent.h"
#include "tests/support/FileText.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Log/Show.h"
#include "tests/support/StoreRecords.h"
#include "tests/support/Wait.h"

namespace bxtest {

namespace fs = std::filesystem;

// Prints the agent's log into the output of a case that failed while the agent lived (the case that ends the
// agent prints it from the destructor, which runs before the case's end is reported).
class AgentFailureLog : public ::testing::EmptyTestEventListener {
public:
    explicit AgentFailureLog(const InstalledAgent& agent) : agent_(agent) {}
    // Moves the start forward for each case, so an agent shared by a suite prints just the failed
    // case's records.
    void OnTestStart(const ::testing::TestInfo&) override { since_ = std::chrono::system_clock::now(); }
    void OnTestEnd(const ::testing::TestInfo& test) override {
        if (test.result()->Failed()) agent_.printLogSince(since_);
    }
    // Lets the agent's destructor print from the same instant when the agent ends inside the case.
    std::chrono::system_clock::time_point since() const { return since_; }

private:
    const InstalledAgent& agent_;
    std::chrono::system_clock::time_point since_ = std::chrono::system_clock::now();
};

namespace {

// A uid that is neither a user nor a group of the machine, from `from` on.
uid_t freeId(uid_t from) {
    // Both lookups must fail because the accounts use the same number as uid and gid. Looks at
    // 4000 numbers: from 62000, the last one tried is 65999.
    for (uid_t id = from; id < from + 4000; ++id)
        if (!::getpwuid(id) && !::getgrgid(id)) return id;
    throw std::runtime_error("no free uid for the installed agent's accounts");
}

// The test run's own folders (bx_add_test_program): a complete installation uses the namespace's instead.
constexpr const char* kIsolationVariables[] = {
    "BX_LOG_STORE",           "BX_PREFERENCES_DIR", "BX_NOTIFICATION_DIR",       "BX_XPC_ROOT",
    "BX_SYSTEM_KEYCHAIN_DIR", "BX_ADMIN_TRUST_DIR", "BX_TEST_CONFIGURATION_HOME"};

// Removes the variables from the launch alone; the test process keeps its own.
Launch withoutIsolation(Launch launch) {
    for (const char* name : kIsolationVariables) launch.unset(name);
    return launch;
}

// A built program with its Info.plist, when it has one beside it (a flat bundle).
void copyProgramInto(const fs::path& program, const fs::path& folder) {
    // Files already there are overwritten. Programs copied into the same folder share one
    // Info.plist, the last one copied.
    fs::create_directories(folder);
    fs::copy_file(program, folder / program.filename(), fs::copy_options::overwrite_existing);
    if (fs::exists(program.parent_path() / "Info.plist"))
        fs::copy_file(program.parent_path() / "Info.plist", folder / "Info.plist",
                      fs::copy_options::overwrite_existing);
}

}  // namespace

// The shorter constructors delegate to the last one. A Supervisor with an empty program means
// none, and no Installation means the plain layout with the test run's isolation variables kept.
InstalledAgent::InstalledAgent(std::string manufacturerId) : InstalledAgent(std::move(manufacturerId), Supervisor{}) {}

InstalledAgent::InstalledAgent(std::string manufacturerId, Supervisor supervisor)
    : InstalledAgent(std::move(manufacturerId), std::move(supervisor), std::nullopt) {}

InstalledAgent::InstalledAgent(std::string manufacturerId, Supervisor supervisor, Installation installation)
    : InstalledAgent(std::move(manufacturerId), std::move(supervisor), std::optional<Installation>(installation)) {}

// The order matters: the account files exist before the holder is given their folder, files are
// placed only once the namespace's pid is known, and a platform package is installed last, when
// the supervisor answers. Each early return sets whyNot_ first.
InstalledAgent::InstalledAgent(std::string manufacturerId, Supervisor supervisor,
                               std::optional<Installation> installation)
    : manufacturerId_(std::move(manufacturerId)),
      supervised_(!supervisor.program.empty()),
      complete_(installation.has_value()) {
    if (::geteuid() != 0) {
        whyNot_ = "an installed agent needs root (a private mount and PID namespace)";
        // lacking_ marks a machine that cannot provide the namespace, as opposed to an agent that
        // failed to start.
        lacking_ = true;
        return;
    }
    adminUid_ = freeId(62000);
    // Searching from the next number keeps the two accounts apart: if 62000 is free for the
    // administrator, the user gets 62001 or higher. The group made below starts after both.
    userUid_ = freeId(adminUid_ + 1);
    {
        std::ofstream passwd(accounts_.path() / "passwd");
        // The machine's accounts come first, so its existing owners still resolve in the
        // namespace.
        passwd << fileText("/etc/passwd");
        passwd << "bxadmin:x:" << adminUid_ << ":" << adminUid_ << ":Agent Test Administrator:/nonexistent:/bin/sh\n"
               << "bxuser:x:" << userUid_ << ":" << userUid_ << ":Agent Test User:/nonexistent:/bin/sh\n";
    }
    {
        // The administrator joins the machine's "admin" group, or one made for the namespace.
        std::istringstream lines(fileText("/etc/group"));
        std::ofstream group(accounts_.path() / "group");
        bool joined = false;
        for (std::string line; std::getline(lines, line);) {
            // The colon is part of the prefix, so a group such as "administrators" does not match.
            if (line.rfind("admin:", 0) == 0) {
                // A line ending in a colon has no members yet: "admin:x:80:" becomes
                // "admin:x:80:bxadmin", and "admin:x:80:root" becomes "admin:x:80:root,bxadmin".
                line += line.back() == ':' ? "bxadmin" : ",bxadmin";
                joined = true;
            }
            group << line << "\n";
        }
        if (!joined) group << "admin:x:" << freeId(userUid_ + 1) << ":bxadmin\n";
        // Groups with the accounts' own numbers, the gids that the passwd lines name.
        group << "bxadmin:x:" << adminUid_ << ":\n"
              << "bxuser:x:" << userUid_ << ":\n";
    }
    if (installation && !installation->hosts.empty()) {
        std::ofstream hosts(accounts_.path() / "hosts");
        hosts << fileText("/etc/hosts");
        for (const auto& [name, address] : installation->hosts) hosts << address << "\t" << name << "\n";
    }
    // The stand-ins' installed layout: the system version file the platform version is read from.
    fs::copy_file(BX_SYSTEM_VERSION_FILE, accounts_.path() / "SystemVersion.plist");
    // The link's target is made absolute because a relative one would be resolved from the link's
    // folder, not from the test's working directory.
    if (installation && !installation->logStore.empty())
        fs::create_directory_symlink(fs::absolute(installation->logStore), accounts_.path() / "unifiedlog");
    std::vector<std::string> arguments{"--agent-namespace", accounts_.path()};
    if (supervised_) {
        arguments.insert(arguments.end(), {"--init", supervisor.program.string()});
        arguments.insert(arguments.end(), supervisor.arguments.begin(), supervisor.arguments.end());
    }
    Launch holder = Launch::program(BX_TEST_LAUNCHER, arguments);
    // A complete installation uses the namespace's stores, so the holder, and what inherits its
    // environment, must not see the test run's folders.
    holder_ = std::make_unique<Child>(complete_ ? withoutIsolation(std::move(holder)) : std::move(holder));
    // Blocks until the holder reports or ends. "READY 4321" makes pid_ 4321, a number in this
    // process's view; any other line counts as a failed start and the exit status tells which
    // kind.
    const std::string ready = holder_->readLine();
    if (ready.rfind("READY ", 0) != 0) {
        const int status = holder_->wait();
        lacking_ = status == kCannotIsolate;
        whyNot_ = std::string("the installed agent's namespace ") + (lacking_ ? "was refused" : "did not start") +
                  " (status " + std::to_string(status) + ")";
        return;
    }
    pid_ = static_cast<pid_t>(std::stol(ready.substr(6)));

    // The build's app, its configuration and the anchor its programs are signed under.
    const bool fromPackage = installation && !installation->platformPackage.empty();
    // agentFolder() is a path as the namespace sees it; outside() turns it into one this process
    // can open.
    const fs::path agent = outside(agentFolder());
    fs::create_directories(agent / "bin");
    // With a platform package the installer lays down the app and Config.plist, so both are left
    // out here.
    if (!fromPackage) fs::copy(BX_AGENT_APP, agent / "bin/qvagentd.app", fs::copy_options::recursive);
    // The build's installation configuration (the agent's version and description), then the installer's keys.
    auto config = ns::dictionaryWithContentsOfFile(BX_INSTALLATION_CONFIG);
    if (!config) throw std::runtime_error("cannot read the build's installation configuration");
    (*config)["manufacturerID"] = ns::Value(manufacturerId_);
    (*config)["manufacturer"] = ns::Value("Brellix");
    // These keys are set over the build's own; an empty URI or version leaves the build's value in
    // place.
    if (installation) {
        (*config)["PlatformManifestKey"] = ns::Value(kPlatformManifestKey);
        if (!installation->defaultCloudURI.empty())
            (*config)["DefaultCloudURI"] = ns::Value(installation->defaultCloudURI);
        if (!installation->platformVersion.empty())
            (*config)["PlatformVersion"] = ns::Value(installation->platformVersion);
    }
    if (!fromPackage && !ns::writePropertyListToFile(*config, agent / "Config.plist", nullptr, 0644))
        throw std::runtime_error("cannot write the installed agent's Config.plist");
    // Placed for a package installation too, and before it runs.
    const fs::path anchors = outside("/Library/Keychains/CodeSigningAnchors");
    fs::create_directories(anchors);
    fs::copy_file(BX_BUILD_ANCHOR, anchors / "anchor.pem");
    if (installation && !fromPackage) {
        copyProgramInto(BX_CONTROL_TOOL, agent / "bin");
        copyProgramInto(BX_UPDATER_TOOL, agent / "Engines" / kPlatformManifestKey);
        copyProgramInto(BX_TELEMETRY_REPORTER, agent / "Engines" / kPlatformManifestKey / "qvtelemetryreporter");
        // The safe-reboot tool with its prompt, where the daemon's reboot control looks for it.
        fs::copy(BX_TIDEWAKE_APP, agent / "Engines" / kPlatformManifestKey / "Tidewake.app",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // A colon-separated list: "/a/x:/b/y" puts x and y into bin/tools, and an empty list
        // creates no folder.
        std::istringstream tools(BX_SYSTEM_TOOLS);
        for (std::string tool; std::getline(tools, tool, ':');) {
            fs::create_directories(agent / "bin/tools");
            fs::copy_file(tool, agent / "bin/tools" / fs::path(tool).filename(), fs::copy_options::overwrite_existing);
        }
    }
    if (installation) {
        // The package keeps its folder name under Engines, so two packages of the same name would
        // merge, the later one's files winning.
        for (const auto& package : installation->engines)
            fs::copy(package, agent / "Engines" / package.filename(),
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        const fs::path trusted = outside("/Library/Keychains/AdminTrust");
        fs::create_directories(trusted);
        for (const auto& certificate : installation->trustedCertificates)
            fs::copy_file(certificate, trusted / certificate.filename(), fs::copy_options::overwrite_existing);
    }
    // The socket is the sign that the supervisor takes commands. After the kill, pid_ is cleared
    // so that the destructor does not signal a number the system may have reused; it still waits
    // for the holder.
    if (supervised_ && !waitUntil([&] { return fs::exists(supervisorSocket()); }, std::chrono::seconds(60))) {
        whyNot_ = "the supervisor did not open its control socket";
        ::kill(pid_, SIGKILL);
        pid_ = -1;
        return;
    }
    if (fromPackage) installFromPackage(installation->platformPackage);
    // A suite is current during its shared setup too, so an agent made there gets the listener.
    // Outside a run there is no case to report on.
    if (available() && ::testing::UnitTest::GetInstance()->current_test_suite() != nullptr) {
        // The listener list owns what is appended to it until Release gives it back in the
        // destructor.
        failureLog_ = new AgentFailureLog(*this);
        ::testing::UnitTest::GetInstance()->listeners().Append(failureLog_);
    }
}

// Runs the installer inside the namespace as root, with "/" as the target, so the namespace's root
// is meant. A failed installation keeps the tool's output in whyNot_, ends the namespace and
// clears pid_; a missing supervisor is a misuse and throws.
void InstalledAgent::installFromPackage(const fs::path& package) {
    if (!supervised_) throw std::runtime_error("installing from the platform package needs a supervisor");
    std::string installer;
    std::istringstream tools(BX_SYSTEM_TOOLS);
    for (std::string tool; std::getline(tools, tool, ':');)
        if (fs::path(tool).filename() == "installer") installer = tool;
    const Result result = run(inside(Launch::program(installer, {"-pkg", package.string(), "-target", "/"})), {},
                              std::chrono::seconds(240));
    if (result.status != 0) {
        whyNot_ =
            "the platform package did not install (" + std::to_string(result.status) + "): " + result.out + result.err;
        ::kill(pid_, SIGTERM);
        holder_->waitFor(std::chrono::seconds(60));
        pid_ = -1;
    }
}

InstalledAgent::~InstalledAgent() {
    // Comes first: the listener holds a reference to this object and reads the log through pid_,
    // so it must be gone before either is.
    if (failureLog_ != nullptr) {
        ::testing::UnitTest::GetInstance()->listeners().Release(failureLog_);
        // Within a running case its end has not been reported yet, so the listener would miss it.
        // Between cases there is no current test, and the listener has already printed.
        if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr && ::testing::Test::HasFailure())
            printLogSince(failureLog_->since());
        delete failureLog_;
    }
    if (!holder_) return;
    if (supervised_ && pid_ > 0) {
        // The supervisor stops its jobs (each within its ExitTimeOut) and ends the namespace with it.
        ::kill(pid_, SIGTERM);
        // The grace period lets the jobs end in order; the kill keeps a stuck supervisor from
        // hanging the test run in the wait below.
        if (!holder_->waitFor(std::chrono::seconds(60))) ::kill(pid_, SIGKILL);
    }
    holder_->wait();
}

// The file tree as that process sees it, valid only while the process lives.
fs::path InstalledAgent::root() const { return "/proc/" + std::to_string(pid_) + "/root"; }

// The link is resolved on the machine's side first: where /var/run points to /run, the result is
// <root>/run/launchd/control. The weak form accepts a path whose last parts do not exist.
fs::path InstalledAgent::supervisorSocket() const {
    // /var/run is usually a link to /run, which through /proc/<pid>/root leads to the machine's own /run.
    return outside(fs::weakly_canonical("/var/run/launchd") / "control");
}

fs::path InstalledAgent::agentFolder() const { return "/usr/local/" + manufacturerId_ + "/BrellixAgent"; }

// Writes the settings as a user's choice of debug level, for the log and for what it persists.
// Mode 0600 leaves the file to root.
void InstalledAgent::keepDebugLines() const {
    const fs::path data = outside(agentFolder() / "Data");
    fs::create_directories(data);
    const ns::Dictionary settings{{"loglevel", ns::Value("debug")},
                                  {"loglevelsource", ns::Value("user")},
                                  {"logpersistence", ns::Value("debug")},
                                  {"logpersistencevalue", ns::Value("5")}};
    if (!ns::writePropertyListToFile(settings, data / "agent.settings.plist", nullptr, 0600))
        throw std::runtime_error("cannot write the installed agent's settings");
}

size_t InstalledAgent::countLogLines(const std::string& text) const {
    // Made at the first call and kept for later ones. call_once guards the creation because this
    // is a const method that threads may share; it does not guard the counting.
    std::call_once(logLinesOnce_, [&] { logLines_ = std::make_unique<StoreFollower>(outside("/var/log/unifiedlog")); });
    return logLines_->count(text);
}

// Reads the whole store but holds at most `limit` records: with a limit of 200 and 250 matches,
// the first 50 are dropped.
void InstalledAgent::printLogSince(std::chrono::system_clock::time_point since, std::size_t limit) const {
    if (!available()) return;
    std::deque<oslog::Record> newest;
    oslog::visitStoreRecords(outside("/var/log/unifiedlog"), [&](const oslog::Record& record) {
        // Older records are skipped rather than ending the visit; returning true asks for the next
        // one.
        if (record.time < since) return true;
        newest.push_back(record);
        if (newest.size() > limit) newest.pop_front();
        return true;
    });
    std::string text = "[agent log] the namespace's last " + std::to_string(newest.size()) +
                       " log records of the case (" + std::to_string(limit) + " at most):\n";
    for (const auto& record : newest) {
        // Split into whole seconds for the clock and a remainder for the fraction: 3723004 ms is
        // 3723 s and 4 ms, printed as 01:02:03.004 in UTC.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count();
        const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
        std::tm utc{};
        ::gmtime_r(&seconds, &utc);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", utc.tm_hour, utc.tm_min, utc.tm_sec,
                      static_cast<int>(ms % 1000));
        // One line a record, and a bounded one: the digest keeps every line of this block.
        std::string message = record.message.substr(0, 400);
        std::replace(message.begin(), message.end(), '\n', ' ');
        text += "[agent log] " + std::string(stamp) + " " + fs::path(record.programPath).filename().string() + "[" +
                std::to_string(record.pid) + "] " + std::string(oslog::typeName(record.type)) + ": " + message + "\n";
    }
    // The block is built whole and written in one call, then flushed so that it is out before
    // whatever the test does next.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The pids returned are the machine's, usable with kill() from the test, unlike the namespace's
// own numbers that programsIn() reports.
std::vector<pid_t> InstalledAgent::processesWith(const std::string& commandText) const {
    std::vector<pid_t> found;
    std::error_code ec;
    // Another namespace's processes (other tests, the machine's own) share the process table.
    const auto own = fs::read_symlink("/proc/" + std::to_string(pid_) + "/ns/mnt", ec);
    // Without the agent's process there is no namespace to compare with, so the answer is empty.
    if (ec) return found;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Entries such as "self" or "sys" are not processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code nsError;
        // A process that ended since the listing gives an error here and is skipped.
        if (fs::read_symlink(entry.path() / "ns/mnt", nsError) != own || nsError) continue;
        std::string command = fileText(entry.path() / "cmdline");
        // Arguments are separated by NUL bytes; as spaces they let a text match across them, so
        // "tool\0-v\0" is found by "tool -v".
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(commandText) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Each entry is "<pid> <program path>", the pid as the namespace's /proc shows it. Processes whose
// link cannot be read, such as ones already gone, are left out by the shell's &&.
std::vector<std::string> InstalledAgent::programsIn(const fs::path& folder) const {
    // Read inside: the paths are the namespace's, and a deleted file keeps its name with " (deleted)".
    const auto listed =
        run(inside(Launch::program("/bin/sh", {"-c",
                                               "for p in /proc/[0-9]*; do e=$(readlink \"$p/exe\" 2>/dev/null) && "
                                               "echo \"${p#/proc/} $e\"; done"})),
            {}, std::chrono::seconds(60));
    std::vector<std::string> found;
    // The final slash keeps "/x/bin" from matching "/x/bin2/tool".
    const std::string prefix = folder.string() + "/";
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        // For "12 /x/bin/tool" the space is at 2, so the comparison with the prefix starts at 3.
        const auto space = line.find(' ');
        if (space != std::string::npos && line.compare(space + 1, prefix.size(), prefix) == 0) found.push_back(line);
    }
    return found;
}

// Rewrites a launch as nsenter, then the test launcher, then the program. Throws the setup's
// reason when there is no agent.
Launch InstalledAgent::inside(Launch launch, uid_t uid) const {
    if (!available()) throw std::runtime_error(whyNot_);
    // An explicit uid wins; 0 falls back to the launch's own user, and root remains when that is
    // unset.
    if (uid == 0 && launch.user) uid = *launch.user;
    // Taken before argv is replaced below, and passed apart from the arguments so that argv[0] may
    // differ from the file that is run.
    const std::string path = launch.path.empty() ? launch.argv.at(0) : launch.path;
    std::vector<std::string> argv{"/usr/bin/nsenter", "-t", std::to_string(pid_), "-m", "-p", "--", BX_TEST_LAUNCHER};
    if (uid != 0) {
        passwd* account = ::getpwuid(uid);  // outside, the namespace's accounts are unknown: uid = gid
        // The test's accounts were given a gid equal to their uid, so the fallback matches their
        // passwd lines.
        const gid_t gid = account ? account->pw_gid : uid;
        argv.insert(argv.end(), {"--user", std::to_string(uid), "--group", std::to_string(gid)});
    }
    argv.insert(argv.end(), {"--path", path, "--"});
    argv.insert(argv.end(), launch.argv.begin(), launch.argv.end());
    launch.argv = std::move(argv);
    launch.path = "/usr/bin/nsenter";
    // Entering the namespace takes root, so nsenter starts without a user change; the launcher
    // switches to --user and --group once inside.
    launch.user.reset();
    launch.installedAgent = false;
    return complete_ ? withoutIsolation(std::move(launch)) : launch;
}

}  // namespace bxtest
