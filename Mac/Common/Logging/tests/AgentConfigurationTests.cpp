/*
 * Checks how an agent configuration is derived from the path of the running program: from the
 * Config.plist of an installation under /usr/local, or from a built-in test configuration kept
 * under a home folder. Cases that need files in /usr/local, a log to inspect or another user run
 * in a child process: a BX_TEST_CHILD body sets up the files, prints what it saw to standard
 * output and returns 0, and the TEST that starts it by name compares that output and, in some
 * cases, the captured log records. Cases that need only a temporary home run in the test process
 * itself.
 */
#include "Mac/Common/Logging/AgentConfiguration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/Logging/tests/TestSupport.h"

namespace fs = std::filesystem;
using bxtest::TempDir;

namespace {

using logtest::kCannotIsolate;
using logtest::withPrivateUsrLocal;

// Creates the parent folders first, so a case can name a file deep in a tree that does not exist
// yet. A failed write throws, so that no case goes on without its input file.
void writePlist(const fs::path& file, const ns::Value& value) {
    fs::create_directories(file.parent_path());
    if (!ns::writePropertyListToFile(value, file)) throw std::runtime_error("cannot write " + file.string());
}

// Holds the values that InstalledLayout expects to find again, plus the key "Ignored", which must
// leave no trace in the printed configuration. The fallback flag is true because a file without it
// gives false, so a flag that was not read would show.
const ns::Dictionary kFullConfig{{"DefaultCloudURI", "https://console.example.com"},
                                 {"manufacturer", "Acme"},
                                 {"manufacturerID", "com.acme.agent"},
                                 {"uri", "acme/api"},
                                 {"PlatformManifestKey", "ACMEMAC64"},
                                 {"PlatformVersion", "5.2.1"},
                                 {"PlatformDescription", "Acme Agent"},
                                 {"UseRegistrationUriFallback", true},
                                 {"Ignored", "x"}};

// The fields the description leaves out, after it.
std::string describe(const AgentConfiguration& c) {
    // An absent value prints as "(null)", so the expected texts can tell it from an empty one.
    return c.description() + "defaultCloudURI=" + c.defaultCloudURI().value_or("(null)") +
           "\nplatformManifestKey=" + c.platformManifestKey().value_or("(null)") +
           "\nplatformDescription=" + c.platformDescription().value_or("(null)") + "\n";
}

}  // namespace

// formConfigPath works on the text alone here: none of these folders has to exist, so the table
// needs no private /usr/local.
TEST(AgentConfiguration, FormConfigPath) {
    // The rows fix these rules: the path starts with /usr/local/ in any letter case, then comes
    // one folder level, then the agent folder in any letter case with a slash after it. The level
    // may be empty but its slash must be there, so "/usr/local//BrellixAgent/bin/x" matches and
    // "/usr/local/BrellixAgent/bin/x" does not. The result is the input up to the first matching
    // agent folder, in its own spelling, plus "/Config.plist".
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/usr/local/acme/BrellixAgent/bin/qvagentd", "/usr/local/acme/BrellixAgent/Config.plist"},
        {"/usr/local/acme/brellixagent/bin/qvagentd", "/usr/local/acme/brellixagent/Config.plist"},
        {"/USR/LOCAL/acme/BRELLIXAGENT/x", "/USR/LOCAL/acme/BRELLIXAGENT/Config.plist"},
        {"/usr/local//BrellixAgent/bin/x", "/usr/local//BrellixAgent/Config.plist"},
        {"/usr/local/acme/BrellixAgent/bin/qvagentd.app/Contents/MacOS/qvagentd",
         "/usr/local/acme/BrellixAgent/Config.plist"},
        {"/usr/local/a/b/BrellixAgent/bin/qvagentd", std::nullopt},  // two folder levels
        {"usr/local/acme/BrellixAgent/bin/qvagentd", std::nullopt},  // relative
        {"./qvagentd", std::nullopt},
        {"/usr/local/acme/BrellixAgent", std::nullopt},  // the folder itself, no slash after it
        {"/opt/usr/local/acme/BrellixAgent/bin/x", std::nullopt},
        {"/usr/localx/acme/BrellixAgent/bin/x", std::nullopt},
        {"/usr/local/acme/BrellixAgent/", "/usr/local/acme/BrellixAgent/Config.plist"},  // the folder with its slash
        {"/usr/local/BrellixAgent/bin/x", std::nullopt},                                 // no folder level
        {"/usr/local/acme/BrellixAgentX/bin/x", std::nullopt},
        {"/usr/local/acme/BrellixAgen/bin/x", std::nullopt},
        {"/usr/local/acme/x/BrellixAgent/bin/x", std::nullopt},
        {"/usr/local/acme/BrellixAgent/BrellixAgent/x", "/usr/local/acme/BrellixAgent/Config.plist"},  // the first
        {"/Usr/Local/Acme Co/bReLlIxAgEnT/x", "/Usr/Local/Acme Co/bReLlIxAgEnT/Config.plist"},
        {"/usr/local/a\nb/BrellixAgent/x", "/usr/local/a\nb/BrellixAgent/Config.plist"},  // any byte but a slash
        {"/usr/local/\xc3\xa9/BrellixAgent/x", "/usr/local/\xc3\xa9/BrellixAgent/Config.plist"},
        {"/usr/local/", std::nullopt},
        {"/usr/local", std::nullopt},
        {"", std::nullopt},
        {" /usr/local/acme/BrellixAgent/x", std::nullopt},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // path tells which row failed.
    for (const auto& [path, expected] : cases) EXPECT_EQ(AgentConfiguration::formConfigPath(path), expected) << path;
}

// Runs in a child because it writes below /usr/local, which must be a private copy and not the
// machine's own.
BX_TEST_CHILD(InstalledLayout) {
    std::string out;
    writePlist("/usr/local/acme/BrellixAgent/Config.plist", ns::Value(kFullConfig));
    AgentConfiguration c;
    c.agentConfigurationFromComponentLocation("/usr/local/acme/BrellixAgent/bin/qvagentd");
    out = describe(c);
    // One letter for each folder found: E, B and D must be directories, while L appears if
    // anything at all exists at the Logs path. "EBD" therefore means that loading created three
    // folders and left Logs alone.
    out += std::string("created=") + (fs::is_directory("/usr/local/acme/BrellixAgent/Engines") ? "E" : "") +
           (fs::is_directory("/usr/local/acme/BrellixAgent/bin") ? "B" : "") +
           (fs::is_directory("/usr/local/acme/BrellixAgent/Data") ? "D" : "") +
           (fs::exists("/usr/local/acme/BrellixAgent/Logs") ? "L" : "") + "\n";
    // Standard output is the only way the result gets back to the parent, so nothing else may be
    // printed here.
    std::cout << out;
    return 0;
}

TEST(AgentConfiguration, InstalledLayout) {
    auto child = withPrivateUsrLocal("InstalledLayout");
    // This check has to come before the status is required to be 0: a machine that cannot give the
    // child its own /usr/local skips the case instead of failing it.
    if (child.status == kCannotIsolate) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(child.status, 0);
    // Some lines are derived and not read from the file: the subsystem joins the manufacturer id
    // and the program's file name, "com.acme.agent" and "qvagentd", and maxHistories is 100
    // although the file has no such key. The uriPrefix line shows the value of the key "uri".
    EXPECT_EQ(child.output,
              "agentFolder:      /usr/local/acme/BrellixAgent\n"
              "binFolder:        /usr/local/acme/BrellixAgent/bin\n"
              "dataFolder:       /usr/local/acme/BrellixAgent/Data\n"
              "enginesFolder:    /usr/local/acme/BrellixAgent/Engines\n"
              "logsFolder:       /usr/local/acme/BrellixAgent/Logs\n"
              "manufacturer:     Acme\n"
              "manufacturerID:   com.acme.agent\n"
              "keychainPath:     /usr/local/acme/BrellixAgent/Data/agent.keychain\n"
              "platformVersion:  5.2.1\n"
              "settingsFilePath: /usr/local/acme/BrellixAgent/Data/agent.settings.plist\n"
              "subsystem:        com.acme.agent.qvagentd\n"
              "telemetryFile:    /usr/local/acme/BrellixAgent/Data/Telemetry.txt\n"
              "uriPrefix:        acme/api\n"
              "maxHistories:     100\n"
              "useUriFallback:   true\n"
              "defaultCloudURI=https://console.example.com\n"
              "platformManifestKey=ACMEMAC64\n"
              "platformDescription=Acme Agent\n"
              "created=EBD\n");
}

// Prepares three installations: a complete one, one whose file has no manufacturer id, and one
// whose file is not a property list. The paths below add an installation that does not exist and a
// program outside /usr/local.
BX_TEST_CHILD(ManufacturerIDOfPaths) {
    writePlist("/usr/local/acme/BrellixAgent/Config.plist", ns::Value(kFullConfig));
    writePlist("/usr/local/bare/BrellixAgent/Config.plist", ns::Value(ns::Dictionary{{"manufacturer", "Bare"}}));
    fs::create_directories("/usr/local/bad/BrellixAgent");
    std::ofstream("/usr/local/bad/BrellixAgent/Config.plist") << "this is no property list";
    std::string out;
    for (const char* path :
         {"/usr/local/acme/BrellixAgent/bin/qvagentd", "/usr/local/bare/BrellixAgent/bin/x",
          "/usr/local/bad/BrellixAgent/bin/x", "/usr/local/none/BrellixAgent/bin/x", "/opt/dev/tool"})
        out += std::string(path) + "=" + AgentConfiguration::manufacturerIDOf(path).value_or("(null)") + "\n";
    // Loading the full configuration creates the bin folder, as InstalledLayout shows, so its
    // absence here proves that asking for the id alone took a path that creates nothing.
    out += std::string("created=") + (fs::exists("/usr/local/acme/BrellixAgent/bin") ? "bin" : "none") + "\n";
    std::cout << out;
    return 0;
}

// The manufacturer id of a path is the one its full configuration has (InstalledLayout and the cases
// below), read without writing, creating or logging anything.
TEST(AgentConfiguration, ManufacturerIDOfAPathIsItsConfigurations) {
    auto child = withPrivateUsrLocal("ManufacturerIDOfPaths");
    if (child.status == kCannotIsolate) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(child.status, 0);
    // A Config.plist that exists but yields no id gives no value, whether the key is missing or
    // the file is unreadable. Only a missing file, or a path outside an installation, falls back
    // to the id of the test configuration.
    EXPECT_EQ(child.output,
              "/usr/local/acme/BrellixAgent/bin/qvagentd=com.acme.agent\n"
              "/usr/local/bare/BrellixAgent/bin/x=(null)\n"
              "/usr/local/bad/BrellixAgent/bin/x=(null)\n"
              "/usr/local/none/BrellixAgent/bin/x=com.brellix.agentframework.debug\n"
              "/opt/dev/tool=com.brellix.agentframework.debug\n"
              "created=none\n");
    // The unreadable file makes this a real check: loading the full configuration from such a file
    // logs an error, as UnreadableConfigPlist shows.
    EXPECT_TRUE(logtest::recordsOf(child).empty());
}

BX_TEST_CHILD(InstalledLayoutVariants) {
    std::string out;
    // Lower-case folder, and a Config.plist without identity, fallback flag and cloud address.
    writePlist("/usr/local/acme/brellixagent/Config.plist", ns::Value(ns::Dictionary{{"manufacturer", "Acme"}}));
    // The program name differs from InstalledLayout as well, so the subsystem must follow the path
    // that is passed in and cannot be a fixed text.
    AgentConfiguration c;
    c.agentConfigurationFromComponentLocation("/usr/local/acme/brellixagent/bin/qvagentctl");
    out = describe(c);
    std::cout << out;
    return 0;
}

TEST(AgentConfiguration, InstalledLayoutVariants) {
    auto child = withPrivateUsrLocal("InstalledLayoutVariants");
    if (child.status == kCannotIsolate) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.output,
              "agentFolder:      /usr/local/acme/brellixagent\n"
              "binFolder:        /usr/local/acme/brellixagent/bin\n"
              "dataFolder:       /usr/local/acme/brellixagent/Data\n"
              "enginesFolder:    /usr/local/acme/brellixagent/Engines\n"
              "logsFolder:       /usr/local/acme/brellixagent/Logs\n"
              "manufacturer:     Acme\n"
              "manufacturerID:   (null)\n"
              "keychainPath:     /usr/local/acme/brellixagent/Data/agent.keychain\n"
              "platformVersion:  (null)\n"
              "settingsFilePath: /usr/local/acme/brellixagent/Data/agent.settings.plist\n"
              "subsystem:        (null).qvagentctl\n"
              "telemetryFile:    /usr/local/acme/brellixagent/Data/Telemetry.txt\n"
              "uriPrefix:        (null)\n"
              "maxHistories:     100\n"
              "useUriFallback:   false\n"
              "defaultCloudURI=(null)\n"
              "platformManifestKey=(null)\n"
              "platformDescription=(null)\n");
}

// The argument is the text to put into Config.plist, except for the marker "an array root", which
// asks for a property list that is valid but has an array at its root.
BX_TEST_CHILD(UnreadableConfigPlist) {
    const std::string content = arguments.at(0);
    std::string out;
    fs::create_directories("/usr/local/acme/BrellixAgent");
    if (content != "an array root") {
        std::ofstream("/usr/local/acme/BrellixAgent/Config.plist") << content;
    } else {
        // This file parses without error, so it reaches the check of the root's kind, which the
        // plain text above never does.
        writePlist("/usr/local/acme/BrellixAgent/Config.plist", ns::Value(ns::Array{"a"}));
    }
    AgentConfiguration c;
    c.agentConfigurationFromComponentLocation("/usr/local/acme/BrellixAgent/bin/qvagentd");
    out = describe(c);
    // Looks for the bin folder because a successful load would have created it.
    out += std::string("folders=") + (fs::exists("/usr/local/acme/BrellixAgent/bin") ? "bin" : "none") + "\n";
    std::cout << out;
    return 0;
}

// A Config.plist that cannot be read as a dictionary leaves everything absent, creates nothing and says so
// in the unified log.
TEST(AgentConfiguration, UnreadableConfigPlist) {
    // The null entry stands for the array case and is replaced by the marker text before it is
    // passed on; it must not be used as a string itself.
    const char* contents[] = {"this is no property list", nullptr /* an array root */};
    for (const char* content : contents) {
        auto child = withPrivateUsrLocal("UnreadableConfigPlist", {content ? content : "an array root"});
        if (child.status == kCannotIsolate) GTEST_SKIP() << "no private mount namespace here";
        ASSERT_EQ(child.status, 0);
        // maxHistories is absent here, while a readable file without that key gives 100, so the
        // default applies only once a dictionary was loaded. The subsystem is absent too and not
        // "(null).qvagentd". The fallback flag prints false even with nothing loaded.
        EXPECT_EQ(child.output,
                  "agentFolder:      (null)\nbinFolder:        (null)\ndataFolder:       (null)\n"
                  "enginesFolder:    (null)\nlogsFolder:       (null)\nmanufacturer:     (null)\n"
                  "manufacturerID:   (null)\nkeychainPath:     (null)\nplatformVersion:  (null)\n"
                  "settingsFilePath: (null)\nsubsystem:        (null)\ntelemetryFile:    (null)\n"
                  "uriPrefix:        (null)\nmaxHistories:     (null)\nuseUriFallback:   false\n"
                  "defaultCloudURI=(null)\nplatformManifestKey=(null)\nplatformDescription=(null)\nfolders=none\n");
        auto records = logtest::recordsOf(child);
        // An ASSERT, because the checks below index the first record.
        ASSERT_EQ(records.size(), 1u) << (content ? content : "array root");
        EXPECT_EQ(records[0].type, oslog::Type::Error);
        EXPECT_EQ(records[0].subsystem, "");
        // rfind with position 0 can match only at the start, so comparing with 0 is a test for a
        // prefix. The rest of the error text differs between the two contents and is left open.
        EXPECT_EQ(records[0].message.rfind("Unable to read config.plist at /usr/local/acme/BrellixAgent/Config.plist: "
                                           "Error Domain=NSCocoaErrorDomain",
                                           0),
                  0u)
            << records[0].message;
    }
}

// The program's path is outside /usr/local, so the test configuration is used and placed below the
// home passed as the second argument. That keeps the case inside its temporary folder and lets it
// run without a child.
TEST(AgentConfiguration, TestConfigurationOutsideAnInstallation) {
    TempDir home;
    AgentConfiguration c;
    c.agentConfigurationFromComponentLocation("/home/dev/build/qvagentd", home.path());
    const std::string agent = (home.path() / "Brellix Tests/com.brellix.agentframework.debug/BrellixAgent").string();
    // The subsystem follows the same rule as in an installation: the id
    // "com.brellix.agentframework.debug" and the file name "qvagentd" joined by a dot.
    EXPECT_EQ(describe(c), "agentFolder:      " + agent +
                               "\n"
                               "binFolder:        " +
                               agent +
                               "/bin\n"
                               "dataFolder:       " +
                               agent +
                               "/Data\n"
                               "enginesFolder:    " +
                               agent +
                               "/Engines\n"
                               "logsFolder:       " +
                               agent +
                               "/Logs\n"
                               "manufacturer:     Brellix\n"
                               "manufacturerID:   com.brellix.agentframework.debug\n"
                               "keychainPath:     " +
                               agent +
                               "/Data/agent.keychain\n"
                               "platformVersion:  99.9\n"
                               "settingsFilePath: " +
                               agent +
                               "/Data/agent.settings.plist\n"
                               "subsystem:        com.brellix.agentframework.debug.qvagentd\n"
                               "telemetryFile:    " +
                               agent +
                               "/Data/Telemetry.txt\n"
                               "uriPrefix:        qv/console/privateapi\n"
                               "maxHistories:     100\n"
                               "useUriFallback:   false\n"
                               "defaultCloudURI=https://localhost\n"
                               "platformManifestKey=AGENTMAC64\n"
                               "platformDescription=Brellix Test Agent\n");
    EXPECT_TRUE(fs::is_directory(agent + "/Engines"));
    EXPECT_TRUE(fs::is_directory(agent + "/bin"));
    EXPECT_TRUE(fs::is_directory(agent + "/Data"));
    // The Logs folder is named in the configuration but not created, just as in an installation.
    EXPECT_FALSE(fs::exists(agent + "/Logs"));
    // ASSERT stops here if the settings path is of another kind; LumoUtility, for one, accepts
    // file URLs only.
    ASSERT_TRUE(c.settingsFilePath()->isFileURL());
    auto written = ns::dictionaryWithContentsOfFile(agent + "/Config.plist");
    ASSERT_TRUE(written);
    EXPECT_EQ(ns::Value(*written), ns::Value(ns::Dictionary{{"manufacturer", "Brellix"},
                                                            {"manufacturerID", "com.brellix.agentframework.debug"},
                                                            {"uri", "qv/console/privateapi"},
                                                            {"PlatformManifestKey", "AGENTMAC64"},
                                                            {"PlatformVersion", "99.9"},
                                                            {"PlatformDescription", "Brellix Test Agent"}}));
}

TEST(AgentConfiguration, AnExistingTestConfigurationFileIsKept) {
    TempDir home;
    const fs::path agent = home.path() / "Brellix Tests/com.brellix.agentframework.debug/BrellixAgent";
    fs::create_directories(agent);
    // Both values differ from the built-in "Brellix" and "99.9", so overwriting the file would
    // show, and so would filling in the four keys left out here.
    const ns::Dictionary edited{{"manufacturer", "Edited"}, {"PlatformVersion", "1.2"}};
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(edited), agent / "Config.plist"));
    AgentConfiguration c;
    c.agentConfigurationFromComponentLocation("/home/dev/build/qvagentd", home.path());
    // Makes sure that the load really used this folder; otherwise the file would be unchanged for
    // the wrong reason.
    EXPECT_EQ(c.agentFolder(), agent.string());
    auto kept = ns::dictionaryWithContentsOfFile(agent / "Config.plist");
    ASSERT_TRUE(kept);
    EXPECT_EQ(ns::Value(*kept), ns::Value(edited));
}

// No home is passed to the load, so the folder can come only from the environment variable, which
// has to be set before the configuration is loaded.
TEST(AgentConfiguration, TestRunsKeepTheTestConfigurationInTheirOwnHome) {
    TempDir home;
    ::setenv("BX_TEST_CONFIGURATION_HOME", home.path().c_str(), 1);
    AgentConfiguration c;
    c.agentConfigurationFromComponentLocation("/home/dev/build/qvagentd");
    EXPECT_EQ(c.agentFolder(), (home.path() / "Brellix Tests/com.brellix.agentframework.debug/BrellixAgent").string());
    EXPECT_TRUE(fs::exists(*c.agentFolder() + "/Config.plist"));
}

// The folder layout matches an installation and formConfigPath gives a path for it, but no file is
// there. This separates the check for the file from the check of the path.
BX_TEST_CHILD(InstallationFolderWithoutConfigPlist) {
    std::string out;
    TempDir home;
    fs::create_directories("/usr/local/acme/BrellixAgent/bin");
    AgentConfiguration c;
    c.agentConfigurationFromComponentLocation("/usr/local/acme/BrellixAgent/bin/qvagentd", home.path());
    // The temporary home differs from run to run, so the child prints the fixed word "test" when
    // the folder is the expected one. Otherwise it prints the folder it got, which then appears in
    // the parent's failure message.
    out = c.agentFolder().value_or("(null)") == (home.path() /
                                                 "Brellix Tests/com.brellix.agentframework.debug/"
                                                 "BrellixAgent")
                                                    .string()
              ? "test"
              : c.agentFolder().value_or("(null)");
    std::cout << out;
    return 0;
}

// An installation folder without Config.plist also gives the test configuration.
TEST(AgentConfiguration, InstallationFolderWithoutConfigPlist) {
    // The home is temporary, but the child still creates folders below /usr/local and so needs the
    // private one.
    auto child = withPrivateUsrLocal("InstallationFolderWithoutConfigPlist");
    if (child.status == kCannotIsolate) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.output, "test");
}

BX_TEST_CHILD(WriteConfigurationIntoAFile) {
    const fs::path tmp = arguments.at(0);
    std::string out;
    // A regular file in the place of the home folder makes creating anything below it fail even
    // for root, whom missing permissions would not stop.
    std::ofstream(tmp / "home-is-a-file") << "x";
    AgentConfiguration c;
    c.agentConfigurationFromComponentLocation("/opt/x/tool", tmp / "home-is-a-file");
    // The subsystem shows that the configuration was filled in despite the failed write.
    out = c.subsystem().value_or("(null)");
    std::cout << out;
    return 0;
}

// When Config.plist cannot be written the configuration stays in force and the failure is logged.
TEST(AgentConfiguration, TestConfigurationWriteFailureIsOnlyLogged) {
    TempDir tmp;
    // A plain child is enough, since nothing below /usr/local is touched, so this case has no
    // reason to skip. The child is needed to capture its log records. The temporary folder belongs
    // to the parent and outlives the child.
    auto child = logtest::inChild("WriteConfigurationIntoAFile", {tmp.path().string()});
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.output, "com.brellix.agentframework.debug.tool");
    auto records = logtest::recordsOf(child);
    ASSERT_EQ(records.size(), 2u);
    // "(null)" stands for the path because formConfigPath has none for "/opt/x/tool". This line is
    // logged before the write is attempted, so it comes first even when the write fails.
    EXPECT_EQ(records[0].message, "No config.plist found at (null) - creating local configuration.");
    EXPECT_EQ(records[0].type, oslog::Type::Info);
    EXPECT_EQ(records[1].message.rfind("Unable to write config.plist: Error Domain=NSCocoaErrorDomain", 0), 0u)
        << records[1].message;
    EXPECT_EQ(records[1].type, oslog::Type::Error);
}

BX_TEST_CHILD(TestConfigurationHomes) {
    const fs::path tmp = arguments.at(0);
    // The second source is a path that does not exist, so only the seat folder can name a console
    // user. The parent creates "seats" but not "no-seats", which gives one case with a console
    // user and one without.
    const sys::ConsoleUserSources withSeat{tmp / "seats", "/nonexistent"};
    const sys::ConsoleUserSources none{tmp / "no-seats", "/nonexistent"};
    std::string out;
    // Two lines, without a line break after the second; the parent builds its expected text in the
    // same form.
    out = AgentConfiguration::testConfigurationHome(withSeat).string() + "\n" +
          AgentConfiguration::testConfigurationHome(none).string();
    std::cout << out;
    return 0;
}

// Root keeps its test configuration in its own home; other users follow the console user.
TEST(AgentConfiguration, TestConfigurationHome) {
    // Checked for root only: for other users the answer depends on who is at the console of the
    // machine running the test.
    if (::geteuid() == 0) {
        EXPECT_EQ(AgentConfiguration::testConfigurationHome(), sys::userInfo(0)->homeDirectory);
    }
    TempDir tmp("mac_logging", 0755);  // the child may run as another user
    fs::create_directories(tmp.path() / "seats");
    // Set explicitly because the mode of a newly created folder is cut down by the umask, and the
    // child may be another user who has to read it.
    fs::permissions(tmp.path() / "seats", fs::perms(0755));
    auto daemon = sys::userInfo(1);  // an account with a home folder that is not the runner's
    ASSERT_TRUE(daemon);
    // Describes a graphical seat whose active user has uid 1, the account looked up above.
    std::ofstream(tmp.path() / "seats/seat0") << "CAN_GRAPHICAL=1\nACTIVE_UID=1\n";
    auto launch = bxtest::Launch::self("TestConfigurationHomes", {tmp.path().string()});
    // As root the child would get root's own home and never look for a console user, so it is
    // started as uid 65534 instead.
    if (::geteuid() == 0) launch.as(65534);
    auto child = logtest::inChild(launch);
    ASSERT_EQ(child.status, 0);
    // Looks up the account the child ran as: 65534 when started by root, otherwise the runner's
    // own.
    auto me = sys::userInfo(::geteuid() == 0 ? 65534 : ::geteuid());
    ASSERT_TRUE(me);
    // With a seat the home is that of the console user, uid 1, and not of the process's own user.
    // Without one it falls back to the home of the user the child runs as.
    EXPECT_EQ(child.output, daemon->homeDirectory.string() + "\n" + me->homeDirectory.string());
}
