// What a plain user of the machine can do to the installed, supervised daemon: flood its XPC services with
// calls it never reads the replies of, and ask it to send requests to any address. The daemon stays small,
// keeps its threads, and answers root throughout. The engine services are root's alone: a plain user is
// refused there whatever program it runs, and what a signed program it started hands on is that user's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/Processes.h"
#include "tests/support/StoreRecords.h"
#include "tests/system/ConsoleAgentSuite.h"

namespace {

namespace fs = std::filesystem;

class HostileUserSystemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        suite_ = std::make_unique<systest::ConsoleAgent>("hostile-console");
        suite_->addEnginePackage(BX_SAMPLE_PACKAGE);
        failure_ = suite_->start();
        if (!failure_.empty() || !suite_->skip().empty()) return;
        agent_ = &suite_->agent();
        failure_ = suite_->startDaemon();
    }

    static void TearDownTestSuite() {
        agent_ = nullptr;
        suite_.reset();
    }

    void SetUp() override {
        if (!suite_->skip().empty()) GTEST_SKIP() << suite_->skip();
        ASSERT_TRUE(failure_.empty()) << failure_;
    }

    static bxtest::Result ctl(uid_t uid, std::vector<std::string> arguments) {
        const fs::path tool = agent_->agentFolder() / "bin/qvagentctl";
        return bxtest::run(agent_->inside(bxtest::Launch::program(tool.string(), std::move(arguments)), uid), {},
                           std::chrono::seconds(60));
    }

    // The daemon's pid as the test sees it: the process of the namespace whose program is qvagentd.
    static pid_t daemonPid() {
        const std::string ns = nsOf(agent_->firstProcess());
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code error;
            const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
            if (error || exe.filename() != "qvagentd" || nsOf(pid_t(std::stol(name))) != ns) continue;
            return pid_t(std::stol(name));
        }
        return -1;
    }

    static std::string nsOf(pid_t pid) {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", error).string();
    }

    static bxtest::ProcessSize sizeOf(pid_t pid) { return bxtest::processSizeOf(std::to_string(pid)); }

    // The daemon's published services (sockets of the system domain, seen from outside).
    static std::vector<fs::path> daemonServices() {
        std::vector<fs::path> inside;
        const fs::path system = fs::weakly_canonical("/var/run") / "xpc/system";
        for (const auto& entry : fs::directory_iterator(agent_->outside(system))) {
            const std::string name = entry.path().filename();
            if (name.empty() || name[0] == '.' || !entry.is_socket()) continue;
            inside.push_back(system / name);
        }
        return inside;
    }

    // The engine services' refusal of an account other than root.
    static constexpr const char* kEngineRefusal =
        "does not have permission to call Engine Protocol from an account other than root";
    // The suffixes of the services engines use: the engine SDK's eight versions, events and operations.
    static bool isEngineService(const std::string& name) {
        for (const char* suffix : {".E0955237-0359-41AE-B377-ECC488CD7A0F", ".01C084B8-5026-4651-80A3-70F1B3C45C45",
                                   ".36064000-0339-489C-B712-648DCB261516", ".63A33479-0E7E-4E5C-AE28-85D790A3B12C",
                                   ".7FC49F2C-9130-11EB-A8B3-0242AC130003", ".E6566C94-351B-40C2-BE56-2090D2B153A8",
                                   ".0A7ED796-CA0E-4419-9910-7972E3EFF73C", ".FF8E0C22-A55A-4CC8-85C6-0BF2D5D7EF81",
                                   ".C8878D7B-2A9F-4AFC-A72B-C810DAE5870A", ".3DCF1649-8170-4FEF-B362-6A39FFA651E6"})
            if (name.size() > std::strlen(suffix) && name.ends_with(suffix)) return true;
        return false;
    }

    static inline std::unique_ptr<systest::ConsoleAgent> suite_;
    static inline std::string failure_;
    static inline bxtest::InstalledAgent* agent_ = nullptr;
};

// 64 connections of a plain user per service, each sending what had held the daemon's memory (a 300 KiB
// unknown selector and a million nulls) or its threads (calls whose replies are never read). The daemon
// stays under 100 MB (beyond what it had), keeps its threads, and answers root's status within 5 s of
// what a status takes without the flood.
TEST_F(HostileUserSystemTest, APlainUsersFloodLeavesTheDaemonSmallAndAnsweringRoot) {
    const pid_t daemon = daemonPid();
    ASSERT_GT(daemon, 0);
    const auto services = daemonServices();
    ASSERT_FALSE(services.empty());
    ASSERT_EQ(ctl(0, {"status"}).status, 0);
    const bxtest::ProcessSize before = sizeOf(daemon);
    ASSERT_GT(before.threads, 0u);
    // What a status costs root without a flood at this machine's load (the sanitized tool's own start is
    // most of it): the bound below is on what the flood adds.
    auto timedStatus = [] {
        const auto start = std::chrono::steady_clock::now();
        const auto status = ctl(0, {"status"});
        return std::make_pair(status, std::chrono::steady_clock::now() - start);
    };
    const auto ms = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // The tool's own start and end, which asks the daemon nothing: what the round trip is beside it.
    std::vector<long long> alone;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(ctl(0, {"help"}).status, 0);
        alone.push_back(ms(std::chrono::steady_clock::now() - start));
    }
    std::chrono::steady_clock::duration unflooded{};
    std::vector<long long> quiet;
    for (int i = 0; i < 3; ++i) {
        const auto [status, took] = timedStatus();
        ASSERT_EQ(status.status, 0) << status.out << status.err;
        unflooded = std::max(unflooded, took);
        quiet.push_back(ms(took));
    }
    const auto list = [](const std::vector<long long>& values) {
        std::string text;
        for (const long long value : values) text += (text.empty() ? "" : " ") + std::to_string(value);
        return text + " ms";
    };
    std::printf("root's qvagentctl: help (no call) %s; status without a flood %s\n", list(alone).c_str(),
                list(quiet).c_str());

    for (const char* kind : {"bomb", "nulls", "echo"}) {
        SCOPED_TRACE(kind);
        std::vector<std::unique_ptr<bxtest::Child>> attackers;
        for (const auto& service : services)
            attackers.push_back(std::make_unique<bxtest::Child>(agent_->inside(
                bxtest::Launch::program(XPC_TEST_PEER, {"flood", service.string(), "64", kind}), agent_->userUid())));
        std::atomic<bool> running{true};
        std::atomic<size_t> mostResident{0}, mostThreads{0};
        std::thread watcher([&] {
            while (running) {
                const bxtest::ProcessSize now = sizeOf(daemon);
                mostResident = std::max<size_t>(mostResident, now.residentMiB);
                mostThreads = std::max<size_t>(mostThreads, now.threads);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        for (auto& attacker : attackers) {
            const std::string sent = attacker->readLine();
            EXPECT_EQ(sent.rfind("sent ", 0), 0u) << sent << attacker->errors();
        }
        // Root is answered while the attacker holds its connections.
        std::vector<long long> flooded;
        for (int i = 0; i < 3; ++i) {
            const auto [status, took] = timedStatus();
            flooded.push_back(ms(took));
            EXPECT_EQ(status.status, 0) << status.out << status.err;
            EXPECT_LT(took, unflooded + std::chrono::seconds(5))
                << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, "
                << std::chrono::duration_cast<std::chrono::milliseconds>(unflooded).count() << " ms unflooded";
        }
        std::printf("root's qvagentctl status beside a \"%s\" flood of %zu services: %s\n", kind, services.size(),
                    list(flooded).c_str());
        for (auto& attacker : attackers) {
            attacker->closeInput();
            attacker->readLine();
            EXPECT_EQ(attacker->wait(), 0);
        }
        running = false;
        watcher.join();
        std::printf(
            "the daemon beside a \"%s\" flood: at most %zu MiB resident (%zu before), %zu threads (%zu before)\n", kind,
            mostResident.load(), before.residentMiB, mostThreads.load(), before.threads);
        EXPECT_EQ(daemonPid(), daemon) << "the daemon was restarted";
        EXPECT_LT(mostResident.load(), before.residentMiB + 100) << "MiB before: " << before.residentMiB;
        EXPECT_LE(mostThreads.load(), before.threads + 40) << "threads before: " << before.threads;
    }
    EXPECT_EQ(ctl(0, {"status"}).status, 0);
}

// A plain user's own library put into the signed control tool by the dynamic loader runs before the tool's
// main: its 64 connections to the control service, made from inside the signed program, are each refused
// at connect; the tool alone is served.
TEST_F(HostileUserSystemTest, APlainUsersLibraryInASignedToolIsRefusedAtConnect) {
    const uid_t user = agent_->userUid();
    const fs::path folder = "/var/tmp/bxinject-" + std::to_string(user);
    const fs::path library = folder / "inject.so";
    fs::create_directories(agent_->outside(folder));
    fs::copy_file(INJECTED_LIBRARY, agent_->outside(library), fs::copy_options::overwrite_existing);
    for (const auto& path : {folder, library}) ASSERT_EQ(::chown(agent_->outside(path).c_str(), user, user), 0);

    const auto alone = ctl(user, {"status"});
    ASSERT_EQ(alone.status, 0) << alone.out << alone.err;

    fs::path control;
    for (const auto& service : daemonServices())
        if (service.filename() == systest::ConsoleAgent::controlService().filename()) control = service;
    ASSERT_FALSE(control.empty());
    const fs::path tool = agent_->agentFolder() / "bin/qvagentctl";
    auto launch = bxtest::Launch::program(tool.string(), {"status"});
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // The sanitizer's runtime would refuse to come after the library; an attacker's tool has none.
    launch.set("ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0")
        .set("LD_PRELOAD", library.string())
        .set("BX_INJECT_SERVICE", control.string())
        .set("BX_INJECT_COUNT", "64")
        .set("BX_INJECT_PROGRAM", "qvagentctl");
    const auto injected = bxtest::run(agent_->inside(std::move(launch), user), {}, std::chrono::seconds(45));
    EXPECT_EQ(injected.status, 0) << injected.err;
    EXPECT_NE(injected.err.find("injected: accepted 0 refused 64\n"), std::string::npos) << injected.err;
    EXPECT_GE(agent_->countLogLines("the dynamic loader was given LD_PRELOAD="), 1u);

    EXPECT_EQ(ctl(0, {"status"}).status, 0);
    EXPECT_EQ(ctl(user, {"status"}).status, 0);
    fs::remove_all(agent_->outside(folder));
}

// A plain user writes into its own file of the log store a record naming the daemon's pid, program,
// subsystem and category: root's export shows it as that user's, in the text and in the JSON form, and the
// daemon's own records as root's.
TEST_F(HostileUserSystemTest, APlainUsersRecordNamingTheDaemonShowsItsWriterInTheExport) {
    const uid_t user = agent_->userUid();
    const fs::path store = "/var/log/unifiedlog";
    const auto daemonRecords = bxtest::storeRecords(
        [](const oslog::Record& r) {
            return r.writerUid == 0 && r.type == oslog::Type::Default &&
                   fs::path(r.programPath).filename() == "qvagentd";
        },
        agent_->outside(store));
    ASSERT_FALSE(daemonRecords.empty());
    oslog::Record forged = daemonRecords.back();
    forged.time = std::chrono::system_clock::now();
    forged.message = "forged-Kx4Rw9 the daemon says so";
    const fs::path file = store / (std::to_string(user) + ".log");
    const auto wrote =
        bxtest::run(agent_->inside(bxtest::Launch::program("/bin/sh", {"-c", "cat >> " + file.string()}), user),
                    oslog::formatRecord(forged));
    ASSERT_EQ(wrote.status, 0) << wrote.err;

    const std::string process = fs::path(forged.programPath).filename().string();
    const fs::path logs = agent_->agentFolder() / "Logs";
    for (const char* style : {"default", "json"}) {
        SCOPED_TRACE(style);
        const std::string name = std::string("forgery-") + style;
        const auto exported = ctl(0, {"export-log", "--log-last", "1h", "--log-style", style, "--file", name});
        ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
        std::ifstream in(agent_->outside(logs / (name + (std::string(style) == "json" ? ".json" : ".log"))));
        std::vector<std::string> forgedLines;
        size_t rootLines = 0;
        std::string text;
        for (std::string line; std::getline(in, line);) {
            text += line + "\n";
            if (line.find("forged-Kx4Rw9") != std::string::npos) forgedLines.push_back(line);
            if (line.find(" " + process + ": ") != std::string::npos) ++rootLines;
        }
        if (std::string(style) == "default") {
            ASSERT_EQ(forgedLines.size(), 1u) << text.substr(0, 4000);
            EXPECT_NE(forgedLines[0].find(" " + process + " (uid " + std::to_string(user) + "): "), std::string::npos)
                << forgedLines[0];
            EXPECT_GT(rootLines, 0u) << "the daemon's own records show no writer";
        } else {
            const auto at = text.find("forged-Kx4Rw9");
            ASSERT_NE(at, std::string::npos) << text.substr(0, 4000);
            const auto begin = text.rfind('{', at);
            EXPECT_NE(text.substr(begin, at - begin).find("\"userID\": " + std::to_string(user)), std::string::npos)
                << text.substr(begin, at - begin + 40);
        }
    }
}

// Listing a console's policies makes the daemon send a request to the address given: a plain user is
// refused before any request, as for registration.
TEST_F(HostileUserSystemTest, APlainUserCannotMakeTheDaemonRequestAnAddress) {
    const auto refused = ctl(agent_->userUid(), {"list-policies", "--baseurl", "https://127.0.0.1:1/", "-pp", "x"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("Operation not permitted. Agent registration requires Admin privileges."),
              std::string::npos)
        << refused.out << refused.err;
}

// The installed sample engine run unmodified by a plain user: every query meets the engine services'
// refusal (the account decides before the signature), nothing is answered and no reboot sequence starts.
TEST_F(HostileUserSystemTest, APlainUserRunningTheInstalledSampleEngineIsRefusedAndNoRebootStarts) {
    const uid_t user = agent_->userUid();
    const fs::path engine = agent_->agentFolder() / "Engines/BXSAMPLE/sample_engine";
    ASSERT_TRUE(fs::is_regular_file(agent_->outside(engine)));
    const size_t refusals = agent_->countLogLines(kEngineRefusal);
    const size_t reboots = agent_->countLogLines("Starting reboot sequence");
    const size_t launches = agent_->countLogLines("Launching Tidewake");
    struct Query {
        std::vector<std::string> arguments;
        std::string granted;  // what the sample prints when the agent answers
    };
    const std::vector<Query> queries{
        {{"reboot", "forced by a plain user"}, "reboot: 0x00000000"},
        {{"prevent-lock", "600"}, "prevent-lock acquire: 0x00000000"},
        {{"token"}, " bytes\n"},
        {{"policy-part", "agentSettings.xml"}, " bytes\n"},
    };
    for (const auto& query : queries) {
        SCOPED_TRACE(query.arguments.front());
        const auto ran = bxtest::run(agent_->inside(bxtest::Launch::program(engine.string(), query.arguments), user),
                                     {}, std::chrono::seconds(120));
        EXPECT_EQ(ran.out.find(query.granted), std::string::npos) << ran.out << ran.err;
        EXPECT_NE(ran.status, 0) << ran.out << ran.err;
    }
    EXPECT_GE(agent_->countLogLines(kEngineRefusal), refusals + queries.size());
    EXPECT_EQ(agent_->countLogLines("Starting reboot sequence"), reboots);
    EXPECT_EQ(agent_->countLogLines("Launching Tidewake"), launches);
    EXPECT_EQ(ctl(0, {"status"}).status, 0);
}

// A program signed as the control tool, started by a plain user, connects to every service of the daemon
// and hands each connection to the user's own program over a socket pair (where driving a signed program
// under a tracer ends). The engine services and the updater's refuse every one before any call (closed
// without the accept frame); the control service's connection carries the plain user's rights only: its
// status is answered, registration, dispatch, updates and uninstall are refused.
TEST_F(HostileUserSystemTest, ConnectionsOfASignedProgramAPlainUserStartedGiveThatUserNothingMore) {
    const uid_t user = agent_->userUid();
    const fs::path signedFolder = agent_->agentFolder() / "bin/hostile";
    fs::create_directories(agent_->outside(signedFolder));
    for (const fs::path& file : {fs::path(FD_PASSER), fs::path(FD_PASSER).parent_path() / "Info.plist"})
        fs::copy_file(file, agent_->outside(signedFolder / file.filename()), fs::copy_options::overwrite_existing);
    const fs::path own = "/var/tmp/bxpass-" + std::to_string(user);
    const fs::path receiver = own / "receiver";
    fs::create_directories(agent_->outside(own));
    fs::copy_file(FD_PASSER, agent_->outside(receiver), fs::copy_options::overwrite_existing);
    for (const auto& path : {own, receiver}) ASSERT_EQ(::chown(agent_->outside(path).c_str(), user, user), 0);

    std::vector<std::string> arguments{"pass", receiver.string()};
    size_t engineServices = 0;
    for (const auto& service : daemonServices()) {
        arguments.push_back(service.string());
        engineServices += isEngineService(service.filename().string());
    }
    ASSERT_EQ(engineServices, 10u);
    const size_t refusals = agent_->countLogLines(", uid: " + std::to_string(user) + ", ");
    const auto run = bxtest::run(
        agent_->inside(bxtest::Launch::program((signedFolder / fs::path(FD_PASSER).filename()).string(), arguments),
                       user),
        {}, std::chrono::seconds(120));
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    std::map<std::string, std::string> verdicts;
    std::map<std::string, std::string> calls;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("call ", 0) == 0) {
            const size_t space = line.find(' ', 5);
            calls[line.substr(5, space - 5)] = space == std::string::npos ? "" : line.substr(space + 1);
        } else if (const size_t space = line.rfind(' '); space != std::string::npos) {
            verdicts[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    for (const auto& service : daemonServices()) {
        const std::string name = service.filename().string();
        SCOPED_TRACE(name);
        const bool control = name == systest::ConsoleAgent::controlService().filename().string();
        EXPECT_EQ(verdicts[name], control ? "accepted" : "refused") << run.out << run.err;
    }
    EXPECT_GE(agent_->countLogLines(", uid: " + std::to_string(user) + ", "), refusals + engineServices);
    EXPECT_EQ(calls["getStatus:"].rfind("0 ", 0), 0u) << run.out;
    EXPECT_EQ(calls["registerAgentWithCookie:baseurl:withReply:"],
              "1 Operation not permitted. Agent registration requires Admin privileges.")
        << run.out;
    EXPECT_EQ(calls["dispatch:localOnly:withReply:"],
              "1 Operation not permitted. Dispatching tasks requires Admin privileges.")
        << run.out;
    EXPECT_EQ(calls["updateBinaries:"], "1 Operation not permitted. Updating requires Admin privileges.") << run.out;
    EXPECT_EQ(calls["uninstall:"], "1 Uninstall failed: Calling application does not have admin privileges") << run.out;
    EXPECT_TRUE(fs::exists(agent_->outside(agent_->agentFolder() / "bin/qvagentctl")));
    fs::remove_all(agent_->outside(own));
    fs::remove_all(agent_->outside(signedFolder));
}

// Folders of the agent's data keep only the search bit for other accounts: a plain user lists none of them.
TEST_F(HostileUserSystemTest, APlainUserListsNoFolderOfTheAgentsData) {
    const fs::path data = agent_->outside(agent_->agentFolder() / "Data");
    ASSERT_TRUE(fs::is_directory(data));
    std::vector<fs::path> folders{data};
    for (const auto& entry : fs::recursive_directory_iterator(data))
        if (entry.is_directory() && !entry.is_symlink()) folders.push_back(entry.path());
    for (const auto& folder : folders) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0066, 0u) << folder << " mode " << std::oct << (st.st_mode & 07777);
    }
    const auto listed = bxtest::run(agent_->inside(
        bxtest::Launch::program("/bin/ls", {(agent_->agentFolder() / "Data").string()}), agent_->userUid()));
    EXPECT_NE(listed.status, 0) << listed.out;
    EXPECT_EQ(listed.out, "");
}

}  // namespace
