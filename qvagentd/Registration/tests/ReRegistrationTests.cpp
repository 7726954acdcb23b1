// Re-registration: the control tool's command texts, the script run against stand-ins that record their
// arguments and standard input, and the preparation that empties the agent, with recording doubles of the
// daemon's services.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/environment/ConfigurationNames.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "qvagentd/Registration/Registration.h"
#include "qvagentd/Registration/RegistrationReplies.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Tests re-registration at three levels: the command and script texts as strings, the script run
// by bash against small recording programs, and the preparation run on a daemon built from
// doubles. The levels share one layout: preparation moves the data folder aside to the rollback
// folder, and the script either registers anew or moves that folder back. The secret travels apart
// from the command text, as one line on standard input. Each fixture works in its own temporary
// folder, and tests that build a daemon first point the default agent environment at an in-memory
// store.
std::string ReRegReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void ReRegWriteScript(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement. Linux refuses to execute a file
    // that is still open for writing, so a stream kept open could make the later run fail.
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

// The pid of a process that has ended and was reaped: the script's wait for the daemon ends at once.
pid_t ReRegEndedPid() {
    const pid_t pid = ::fork();
    // `_exit` skips the exit handlers and stream buffers inherited from the test process, which
    // would otherwise run or be flushed a second time in the child.
    if (pid == 0) ::_exit(0);
    // Reaping is what makes the pid usable here: a zombie keeps its `/proc` entry, and the script
    // loops for as long as that entry's `stat` exists.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST(ReRegistrationCommand, ValuesAreOneUnchangedShellWordAndTheSecretIsNoPartOfTheText) {
    struct Case {
        std::string value;
        std::string quoted;
    };
    // Inside single quotes the shell expands nothing, so only the quote itself needs work: it
    // closes the word, adds an escaped quote and opens the word again. `Bob's policy` becomes
    // `'Bob'\''s policy'`. The empty value must still give `''`, or the argument would vanish and
    // the next one would take its place.
    const std::vector<Case> cases = {
        {"https://console.example", "'https://console.example'"},
        {"Sales Laptops", "'Sales Laptops'"},
        {"Bob's policy", "'Bob'\\''s policy'"},
        {"", "''"},
        {"$(touch x) `y` \"z\"", "'$(touch x) `y` \"z\"'"},
    };
    for (const auto& c : cases) EXPECT_EQ(Registration::shellQuoted(c.value), c.quoted) << c.value;

    // The closing `-` stands where the secret would be; the script pipes the real value to the
    // tool's standard input.
    EXPECT_EQ(Registration::registerWithCookieCmd("https://c.example/x y"),
              "register --baseurl 'https://c.example/x y' --enrollmentkey -");
    // The policy comes first in the call but last in the text, so swapped arguments would show up
    // here.
    EXPECT_EQ(Registration::registerForPolicyCmd("Bob's policy", "https://c.example"),
              "register --baseurl 'https://c.example' --passphrase - --selected-policy 'Bob'\\''s policy'");
}

TEST(ReRegistrationCommand, ScriptFollowsTheTemplateWithEveryPlaceholderFilledOnce) {
    // The folders hold a space to prove that they are quoted, and the command holds `$pid$`, which
    // looks like a placeholder, to prove that inserted text is left as it is.
    const std::string script = Registration::reRegistrationScript("/opt/a b/bin", 4242, "register $pid$",
                                                                  "/opt/tools/logger", "/opt/a b/Data");
    std::vector<std::string> lines;
    std::stringstream in(script);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Fatal on purpose, because the checks below index up to `lines[15]`.
    ASSERT_EQ(lines.size(), 16u) << script;
    for (const auto& line : lines) EXPECT_EQ(line.rfind("     ", 0), 0u) << line;
    // `getline` yields the same 16 lines with or without a final newline, so its absence needs a
    // check of its own.
    EXPECT_NE(script.back(), '\n');
    EXPECT_EQ(lines[0], "     exec 1> >('/opt/tools/logger' -s -t $(basename $0)) 2>&1");
    EXPECT_EQ(lines[3], "     '/opt/a b/bin'/qvagentd.app/Contents/MacOS/qvagentd agent --update");
    // The daemon is waited for through its /proc folder opened at the start, never by its pid again.
    EXPECT_EQ(lines[1], "     { exec 3</proc/4242; } 2>/dev/null; IFS= read -r registerSecret");
    // Descriptor 3 stays bound to the process that was opened, so a new process that is given pid
    // 4242 cannot prolong the wait. If the folder could not be opened, there is no descriptor 3
    // and the loop ends at once.
    EXPECT_EQ(lines[5],
              "     while [ -e /proc/self/fd/3/stat ]; do sleep 1; done; exec 3<&-; echo \"...qvagentd exited.\"");
    EXPECT_EQ(lines[8], "     '/opt/a b/bin'/qvagentd.app/Contents/MacOS/qvagentd agent --init");
    // A value is never searched for placeholders again.
    EXPECT_EQ(lines[9],
              "     printf '%s\\n' \"$registerSecret\" | '/opt/a b/bin'/qvagentctl register $pid$ > "
              "'/opt/a b/Data_Rollback/ReRegistrationFailure.txt' 2>&1");
    // The status is saved before `cat` runs, since `cat` would overwrite `$?`. Success leaves the
    // script here; all later lines belong to the failure path.
    EXPECT_EQ(
        lines[10],
        "     registered=$?; cat '/opt/a b/Data_Rollback/ReRegistrationFailure.txt'; [ $registered -eq 0 ] && exit 0");
    // A failed registration puts the kept data folder back and starts the daemon on it.
    EXPECT_EQ(lines[12], "     '/opt/a b/bin'/qvagentd.app/Contents/MacOS/qvagentd agent --update");
    // The `&&` chain guards the data: the current folder is deleted only when a kept one exists to
    // replace it. The script's own copy lies in the kept folder and comes back with it, hence the
    // last `rm`.
    EXPECT_EQ(lines[13],
              "     [ -d '/opt/a b/Data_Rollback' ] && rm -rf '/opt/a b/Data' && mv '/opt/a b/Data_Rollback' "
              "'/opt/a b/Data' && rm -f '/opt/a b/Data'/ReRegister.sh");
    EXPECT_EQ(lines[14], "     '/opt/a b/bin'/qvagentd.app/Contents/MacOS/qvagentd agent --init");
    // The script still ends with a failure after the old data is back, because the requested
    // registration did not happen.
    EXPECT_EQ(lines[15], "     exit 1");
}

// A registration that fails before anything is stored answers NO with the registration domain's error.
TEST(RegistrationFront, FailedRegistrationsCarryTheRegistrationError) {
    bxtest::MemoryConfigurationStore store;
    // The default environment now comes from the empty in-memory store, so settings of the machine
    // running the test play no part.
    ak::CAgentEnvironment::ResetDefault(ak::CAgentEnvironment::Read(store.Low()));
    bxtest::CoreServiceDoubles doubles;
    auto services = doubles.services();
    // The stores have to be in place before the daemon is constructed from these services.
    services.stores = store.Stores();
    qvagentd::qvagentd daemon(services);
    const Registration registration(daemon, Registration::Parts::of(daemon.services()));
    // Both routes aim at port 1 of the loopback address, where a connection is expected to be
    // refused quickly and without outside network traffic.
    for (bool byCookie : {true, false}) {
        ns::ErrorPtr error;
        const bool result =
            byCookie ? registration.registerAgentWithCookie("cookie", "https://127.0.0.1:1", &error)
                     : registration.registerAgentForPolicy("P", "https://127.0.0.1:1", "pass phrase", &error);
        EXPECT_FALSE(result);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), Registration::kRegistrationErrorDomain);
        EXPECT_EQ(error->code(), Registration::kRegistrationErrorCode);
        // Carries weight in the policy round, the one that passes this phrase: error texts get
        // shown to people and must not repeat the secret.
        EXPECT_EQ(error->localizedDescription().find("pass phrase"), std::string::npos);
        // A nil error out-parameter is allowed.
        EXPECT_FALSE(registration.registerAgentWithCookie("cookie", "https://127.0.0.1:1", nullptr));
    }
    ak::CAgentEnvironment::ResetDefault(ak::CAgentEnvironment::Read(store.Low()));
}

// The script against stand-ins of the daemon and the control tool in a bin folder whose path needs quoting.
class ReRegistrationScript : public ::testing::Test {
protected:
    void SetUp() override {
        // Both the apostrophe and the space would split or break an unquoted path.
        bin_ = dir_.path() / "agent's bin";
        data_ = dir_.path() / "Data";
        fs::create_directories(data_);
        // Preparation does not run in these tests, so the folder it would leave behind is made by
        // hand; the runner saves its script there.
        fs::create_directories(dir_.path() / Registration::kRollbackFolderName);
        // Arguments are written one per line, which shows where each one ends. Appending keeps
        // successive runs in order, so two daemon calls read as `agent`, `--update`, `agent`,
        // `--init`. The records lie outside `bin_`, whose apostrophe would end the single quotes
        // used here.
        const std::string record = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                   (dir_.path() / "@NAME@.argv").string() + "'\ncat >> '" +
                                   (dir_.path() / "@NAME@.stdin").string() + "'\n";
        const auto standIn = [&](const std::string& name) {
            std::string body = record;
            // Replaces the marker, 6 characters long, until none is left. The loop ends because
            // the names put in do not contain the marker.
            for (size_t at; (at = body.find("@NAME@")) != std::string::npos;) body.replace(at, 6, name);
            return "#!/bin/bash\n" + body;
        };
        ReRegWriteScript(bin_ / "qvagentd.app/Contents/MacOS/qvagentd", standIn("qvagentd"));
        ReRegWriteScript(bin_ / "qvagentctl", standIn("qvagentctl"));
    }

    // A file that was never written also reads as empty, so an empty result proves something only
    // beside a check that the program ran.
    std::string Recorded(const std::string& file) { return ReRegReadFile(dir_.path() / file); }

    bxtest::TempDir dir_{"rereg"};
    fs::path bin_;
    fs::path data_;
};

TEST_F(ReRegistrationScript, SecretReachesTheControlToolOnStandardInputOnly) {
    // The space, quotes and `$HOME` would come out changed if any shell on the way interpreted the
    // value.
    const std::string secret = "pass phrase 'with' $HOME";
    const std::string command = Registration::registerForPolicyCmd("Bob's \"policy\"", "https://c.example/a b");
    // The false result does not tell whether registration succeeded, as the test with a failing
    // tool expects the same. The records do, and they are read right after the call, so it must
    // not return before the script has ended.
    EXPECT_FALSE(Registration::runReRegistrationScript(bin_.string(), data_.string(), ReRegEndedPid(), command, secret,
                                                       LOGGER_PROGRAM));

    // Just one pair of calls: the script left after the successful registration and never reached
    // its fallback.
    EXPECT_EQ(Recorded("qvagentd.argv"), "agent\n--update\nagent\n--init\n");
    EXPECT_EQ(Recorded("qvagentctl.argv"),
              "register\n--baseurl\nhttps://c.example/a b\n--passphrase\n-\n--selected-policy\nBob's \"policy\"\n");
    // The added newline comes from the script's `printf '%s\n'`.
    EXPECT_EQ(Recorded("qvagentctl.stdin"), secret + "\n");
    // The daemon's stand-in read nothing: the script took the one line before starting it.
    EXPECT_EQ(Recorded("qvagentd.stdin"), "");

    const std::string saved =
        ReRegReadFile(dir_.path() / Registration::kRollbackFolderName / Registration::kScriptName);
    // Finding the command first shows that the script really was read; without this, the search
    // for the secret below would also pass on a missing file.
    EXPECT_NE(saved.find("--passphrase - --selected-policy"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("pass phrase"), std::string::npos);
    EXPECT_EQ(Recorded("qvagentd.argv").find("pass phrase"), std::string::npos);
}

TEST_F(ReRegistrationScript, CookieTakesTheSameRoad) {
    EXPECT_FALSE(Registration::runReRegistrationScript(bin_.string(), data_.string(), ReRegEndedPid(),
                                                       Registration::registerWithCookieCmd("https://c.example"),
                                                       "enrol-Key-0001", LOGGER_PROGRAM));
    EXPECT_EQ(Recorded("qvagentctl.argv"), "register\n--baseurl\nhttps://c.example\n--enrollmentkey\n-\n");
    EXPECT_EQ(Recorded("qvagentctl.stdin"), "enrol-Key-0001\n");
}

// The registration in the script fails: the data folder kept aside comes back with the tool's output in
// it, after the daemon was stopped once more, and the daemon starts on it again.
TEST_F(ReRegistrationScript, AFailedRegistrationPutsTheKeptDataBack) {
    // Replaces the recording tool. It drains its input first, so the script can write the secret
    // before the tool fails with status 1.
    ReRegWriteScript(bin_ / "qvagentctl",
                     "#!/bin/bash\ncat > /dev/null\necho 'All attempts at registration failed.'\nexit 1\n");
    // Different contents in the two folders reveal which one survives.
    std::ofstream(dir_.path() / Registration::kRollbackFolderName / "agent.keychain") << "old keychain";
    std::ofstream(data_ / "agent.keychain") << "new, empty";
    EXPECT_FALSE(Registration::runReRegistrationScript(bin_.string(), data_.string(), ReRegEndedPid(),
                                                       Registration::registerWithCookieCmd("https://c.example"),
                                                       "enrol-Key-0002", LOGGER_PROGRAM));
    // The first pair surrounds the failed attempt, the second is the fallback around putting the
    // folder back.
    EXPECT_EQ(Recorded("qvagentd.argv"), "agent\n--update\nagent\n--init\nagent\n--update\nagent\n--init\n");
    EXPECT_EQ(ReRegReadFile(data_ / "agent.keychain"), "old keychain");
    // The output was written into the rollback folder, so moving that folder carries it into the
    // data folder.
    EXPECT_EQ(ReRegReadFile(data_ / Registration::kFailureFileName), "All attempts at registration failed.\n");
    EXPECT_FALSE(fs::exists(data_ / Registration::kScriptName));
    EXPECT_FALSE(fs::exists(dir_.path() / Registration::kRollbackFolderName));
}

// Records what preparation asks of the updater; a key named in `refuse` is not removed.
class ReRegUpdaterDouble final : public ak::update::IUpdater {
public:
    ns::Dictionary checkIn(bool) override { return {}; }
    ns::Dictionary checkinAndUpdateAll() override { return {}; }
    ns::Dictionary updateBinaries() override { return {}; }
    ns::Dictionary updateContent(const std::string&) override { return {}; }
    void cancelRunningJobs(const std::shared_ptr<const ak::policy::CPolicy>&, bool forUninstall) override {
        add("cancelPolicy " + std::string(forUninstall ? "YES" : "NO"));
    }
    // Puts the whole call into one line, with the timeout cut to whole seconds, for example
    // `cancel agent-platform EngineA EngineB 30`.
    void cancelRunningJobsAndUnloadEngines(const std::vector<std::string>& keys, double timeout) override {
        std::string text = "cancel";
        for (const auto& key : keys) text += " " + key;
        add(text + " " + std::to_string(static_cast<int>(timeout)));
    }
    // The call is recorded even when it is refused. Preparation judges the removal by the returned
    // text.
    std::string removeEnginePackage(const std::string& key) override {
        add("remove " + key);
        return key == refuse ? "Not removed" : "Removed";
    }
    void informEngines(int32_t kind) override { add("inform " + std::to_string(kind)); }

    // Returns a copy made under the lock, so a test can sort or index it while the double remains
    // in use.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Read without the lock, so set it before preparation starts.
    std::string refuse;

private:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class ReRegistrationPrepare : public ::testing::Test {
protected:
    void SetUp() override {
        auto services = doubles_.services();
        // Stores and updater must be set before the services are moved into the daemon on
        // construction.
        services.stores = store_.Stores();
        services.makeUpdater = qvagentd::given(updater_);
        daemon_ = std::make_unique<qvagentd::qvagentd>(std::move(services));
        installation_.dataFolder = (dir_.path() / "Data").string();
        installation_.enginesFolder = (dir_.path() / "Engines").string();
        installation_.platformManifestKey = "agent-platform";
        fs::create_directories(installation_.dataFolder);
        std::ofstream(fs::path(installation_.dataFolder) / "agent.settings.plist") << "old";
        // Points the default environment at the temporary data folder too, so that it agrees with
        // `installation_`.
        store_.Low().SetValue(ak::ConfigurationNames::dataDirectory, installation_.dataFolder);
        ak::CAgentEnvironment::ResetDefault(ak::CAgentEnvironment::Read(store_.Low()));
        // A mix of entries to be sorted out: two engines, the platform's own engine, two excluded
        // names, a hidden folder and, below, a plain file.
        for (const char* folder : {"MountPoint", "cache", "EngineB", "EngineA", "agent-platform", ".hidden"})
            fs::create_directories(fs::path(installation_.enginesFolder) / folder);
        std::ofstream(fs::path(installation_.enginesFolder) / "notes.txt") << "a file";
    }
    // The registration front on the test's core and its parts.
    Registration Front() const { return {*daemon_, Registration::Parts::of(daemon_->services())}; }

    void TearDown() override {
        // The daemon goes first, so it is no longer alive when the default environment is
        // replaced.
        daemon_.reset();
        ak::CAgentEnvironment::ResetDefault(ak::CAgentEnvironment::Read(store_.Low()));
    }

    fs::path Rollback() const { return dir_.path() / Registration::kRollbackFolderName; }

    // Declared first and therefore destroyed last: the folder outlives the daemon and the doubles
    // that may use it.
    bxtest::TempDir dir_{"rereg"};
    bxtest::MemoryConfigurationStore store_;
    bxtest::CoreServiceDoubles doubles_;
    std::shared_ptr<ReRegUpdaterDouble> updater_ = std::make_shared<ReRegUpdaterDouble>();
    std::unique_ptr<qvagentd::qvagentd> daemon_;
    Registration::Installation installation_;
};

TEST_F(ReRegistrationPrepare, WithoutPolicyEngineFoldersAreRemovedAndDataMovesAsidePrivately) {
    // Stands for the remains of an earlier attempt, which must be replaced and not merged with the
    // new data.
    fs::create_directories(Rollback() / "left-over");
    // Building the daemon may already have counted, so only the difference is checked later.
    const int mqttBefore = doubles_.counts().mqttConfigurations;

    ns::ErrorPtr error;
    ASSERT_TRUE(Front().prepareForReRegistration(installation_, &error));
    EXPECT_FALSE(error);

    // Excluded names compare without case; the platform's own engine is cancelled but never removed.
    const std::vector<std::string> expected = {"inform 2", "cancel agent-platform EngineA EngineB 30", "remove EngineA",
                                               "remove EngineB"};
    auto calls = updater_->calls();
    // The exact count also proves that the hidden folder and the excluded names caused no removal.
    ASSERT_EQ(calls.size(), expected.size());
    // The listing order is the file system's; compare the cancel list as a set.
    EXPECT_EQ(calls[0], expected[0]);
    for (const char* key : {"agent-platform", "EngineA", "EngineB"}) EXPECT_NE(calls[1].find(key), std::string::npos);
    EXPECT_EQ(calls[1].find("MountPoint"), std::string::npos);
    EXPECT_EQ(calls[1].find("cache"), std::string::npos);
    EXPECT_EQ(calls[1].find("notes"), std::string::npos);
    // Sorts from the third call on. The first two keep their places, since informing and
    // cancelling must come before the removals.
    std::sort(calls.begin() + 2, calls.end());
    EXPECT_EQ(calls[2], expected[2]);
    EXPECT_EQ(calls[3], expected[3]);

    // Dispatch stays off after a successful preparation, so no new task starts on the emptied
    // agent.
    EXPECT_FALSE(daemon_->taskDispatchAllowed());
    EXPECT_EQ(doubles_.counts().mqttConfigurations, mqttBefore + 1);
    EXPECT_TRUE(fs::is_directory(installation_.dataFolder));
    EXPECT_TRUE(fs::is_empty(installation_.dataFolder));
    EXPECT_TRUE(fs::exists(Rollback() / "agent.settings.plist"));
    EXPECT_FALSE(fs::exists(Rollback() / "left-over"));
    struct stat info {};
    ASSERT_EQ(::stat(Rollback().c_str(), &info), 0);
    // The mask drops the file type but keeps the special bits, so exactly owner-only access
    // passes.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(ReRegistrationPrepare, AnEngineThatStaysStopsPreparationBeforeTheDataMoves) {
    updater_->refuse = "EngineA";
    ns::ErrorPtr error;
    EXPECT_FALSE(Front().prepareForReRegistration(installation_, &error));
    // A refused removal is reported by the false result alone; the error is kept for failures of
    // the file system.
    EXPECT_FALSE(error);
    EXPECT_TRUE(fs::exists(fs::path(installation_.dataFolder) / "agent.settings.plist"));
    EXPECT_FALSE(fs::exists(Rollback()));
}

TEST_F(ReRegistrationPrepare, FailuresOfTheListingAndTheMoveAreReportedThroughTheError) {
    struct Case {
        const char* name;
        std::function<void(Registration::Installation&)> spoil;
    };
    const std::vector<Case> cases = {
        {"engines folder missing", [&](auto& i) { i.enginesFolder = (dir_.path() / "none").string(); }},
        {"data folder missing", [&](auto& i) { i.dataFolder = (dir_.path() / "none" / "Data").string(); }},
    };
    for (const auto& c : cases) {
        // Works on a copy, so one case's damage does not reach the next.
        Registration::Installation installation = installation_;
        c.spoil(installation);
        ns::ErrorPtr error;
        EXPECT_FALSE(Front().prepareForReRegistration(installation, &error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->domain(), ns::NSPOSIXErrorDomain) << c.name;
    }
    // The first case fails at the listing, before the move, and the second names another data
    // folder, so the fixture's own data must still be there.
    EXPECT_TRUE(fs::exists(fs::path(installation_.dataFolder) / "agent.settings.plist"));
}

// Without launchd running the daemon nothing would start it again: refused before anything is touched.
TEST_F(ReRegistrationPrepare, WithoutSupervisorReRegistrationFailsBeforeAnythingIsPrepared) {
    for (bool byCookie : {true, false}) {
        ns::ErrorPtr error;
        const bool result = byCookie ? Front().reRegisterAgentWithCookie("cookie", "https://c.example", &error)
                                     : Front().reRegisterAgentForPolicy("P", "https://c.example", "pass", &error);
        EXPECT_FALSE(result);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), Registration::kRegistrationErrorDomain);
        EXPECT_EQ(error->code(), Registration::kNoSupervisorErrorCode);
        const auto reply = registrationreplies::handleReRegisterAgentReply(result, error);
        EXPECT_EQ(*reply.at("description").string(),
                  "An error occurred preparing for re-registration: " + error->localizedDescription());
    }
    // Not even the first step, informing the engines, was taken.
    EXPECT_TRUE(updater_->calls().empty());
    EXPECT_TRUE(daemon_->taskDispatchAllowed());
    EXPECT_TRUE(fs::exists(fs::path(installation_.dataFolder) / "agent.settings.plist"));
    EXPECT_FALSE(fs::exists(Rollback()));
}

}  // namespace
