#include "Common/PlatformKit/environment/Environment.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <utmpx.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>

#include "Common/PlatformKit/core/PlatformFacts.h"
#include "tests/support/TempDir.h"

namespace {

// Facts held in plain fields that a test can change. The defaults describe a machine without boot
// time, addresses or logins, on which the translation query does not exist.
class FakeFacts final : public pk::IPlatformFacts {
public:
    std::string hostName = "m";
    std::string computerName = "Other Name";
    std::string uuid = "4C4C4544-0031-3510-8052-B4C04F564433";
    pk::COSVersionFacts version{14, 2, 1, "Version 14.2.1 (Build 23C71)", "macOS"};
    std::string model = "MacBookPro18,3";
    std::string language = "en-US";
    std::optional<int64_t> bootTime;
    std::vector<std::string> addresses;
    std::string logins;
    std::map<std::string, std::string> shells;
    pk::CIntegerQuery translated{0, ENOENT};
    std::string machine = "x86_64";

    std::string HostName() const override { return hostName; }
    std::string ComputerName() const override { return computerName; }
    std::string PlatformUUID() const override { return uuid; }
    pk::COSVersionFacts OSVersion() const override { return version; }
    std::string Model() const override { return model; }
    std::string PreferredLanguage() const override { return language; }
    std::optional<int64_t> BootTime() const override { return bootTime; }
    std::vector<std::string> IpAddresses() const override { return addresses; }
    std::string ConsoleLogins() const override { return logins; }
    std::optional<std::string> UserShell(const std::string& name) const override {
        auto it = shells.find(name);
        // A name missing from the map has no shell, which the primary user rule treats as a reason
        // to skip the user.
        return it == shells.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    uint32_t EffectiveUserId() const override { return 501; }
    std::string UserName(uint32_t uid) const override { return uid == 501 ? "alice" : ""; }
    pk::CIntegerQuery ProcessTranslated() const override { return translated; }
    std::string Machine() const override { return machine; }
};

// A fresh object per call, so that changes made for one case do not reach the next.
std::shared_ptr<FakeFacts> facts() { return std::make_shared<FakeFacts>(); }

}  // namespace

TEST(Environment, AgentIdIsUpperCaseSha1OfThePlatformUUID) {
    struct Case {
        const char* uuid;
        const char* id;
    };
    // The well-known SHA-1 results for empty text and for "abc".
    const Case cases[] = {
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    };
    for (const auto& c : cases) {
        auto f = facts();
        f->uuid = c.uuid;
        pk::CEnvironment environment(f);
        EXPECT_EQ(environment.ComputeAgentId(), c.id) << c.uuid;
        // The flag must not change the id.
        EXPECT_EQ(environment.ComputeAgentId(true), c.id);
    }
    // Two environments on the machine's own facts must agree: the id has to be stable from one
    // object to the next.
    pk::CEnvironment a, b;
    EXPECT_EQ(a.ComputeAgentId(), b.ComputeAgentId());
    EXPECT_EQ(a.ComputeAgentId().size(), 40u);
}

TEST(Environment, NameRules) {
    struct Case {
        const char* host;
        const char* computer;
        const char* hostName;
        const char* dnsDomain;
        const char* fqdn;
        const char* netbios;
    };
    // The last part of each row is the NetBIOS domain, at most 15 bytes: "abcdefghijklmnopqrs.t"
    // is cut after "o". A bare host such as "m" shows the "local" fallback in both the domain and
    // the full name.
    const Case cases[] = {
        {"m.d.e", "Other", "m", "d.e", "m.d.e", "d.e"},
        {"m.local", "Other", "m", "local", "m.local", "local"},
        {"m", "Other", "m", "local", "m.local", "local"},
        {"m.abcdefghijklmnopqrs.t", "x", "m", "abcdefghijklmnopqrs.t", "m.abcdefghijklmnopqrs.t", "abcdefghijklmno"},
        {"alices-mac.corp.example", "Alices Mac", "alices-mac", "corp.example", "alices-mac.corp.example",
         "corp.example"},
        {"alices-mac", "Alices Mac", "alices-mac", "local", "alices-mac.local", "local"},
        {"Alices-Mac.corp", "Alices Mac", "Alices-Mac", "corp", "Alices-Mac.corp", "corp"},
        // The computer name is only the host name's whole first part, and an empty one matches nothing.
        {"alices-macbook.corp", "Alices Mac", "alices-macbook", "corp", "alices-macbook.corp", "corp"},
        {"alice.mac.corp", "Alice.Mac", "alice.mac", "corp", "alice.mac.corp", "corp"},
        {"m.d.e", "", "m", "d.e", "m.d.e", "d.e"},
        // The NetBIOS domain is cut before a character that would not fit whole.
        {"m.abcdefghijklmn\xc3\xa9z", "x", "m", "abcdefghijklmn\xc3\xa9z", "m.abcdefghijklmn\xc3\xa9z",
         "abcdefghijklmn"},
        {"m.abcdefghijklm\xc3\xa9z", "x", "m", "abcdefghijklm\xc3\xa9z", "m.abcdefghijklm\xc3\xa9z",
         "abcdefghijklm\xc3\xa9"},
    };
    for (const auto& c : cases) {
        auto f = facts();
        f->hostName = c.host;
        f->computerName = c.computer;
        pk::CEnvironment e(f);
        EXPECT_EQ(e.GetHostName(), c.hostName) << c.host;
        EXPECT_EQ(e.GetDnsDomain(), c.dnsDomain) << c.host;
        EXPECT_EQ(e.GetFqdn(), c.fqdn) << c.host;
        EXPECT_EQ(e.GetNetbiosDomain(), c.netbios) << c.host;
    }
}

TEST(Environment, PlatformInfoJson) {
    pk::CEnvironment e(facts());
    // Comparing the whole text also fixes the order of the keys and shows that the architecture is
    // a number inside platformProperties, next to the model.
    EXPECT_EQ(e.GetPlatformInfo().ToJson().Serialize(),
              "{\"osFamily\":\"Mac\",\"culture\":\"en-US\",\"osName\":\"macOS Version 14.2.1 (Build 23C71)\","
              "\"spName\":\"\",\"version\":\"14.2.1\",\"platformProperties\":{\"model\":\"MacBookPro18,3\","
              "\"architecture\":3}}");
    const auto description = e.GetPlatformDescription();
    EXPECT_EQ(description.GetOSType(), pk::OSType::Mac);
    EXPECT_EQ(description.GetVersion(), "14.2.1");
    EXPECT_EQ(description.GetArchitecture(), pk::Architecture::X64);
    EXPECT_EQ(description.GetDistribution(), "*");
}

TEST(Environment, AddressesWithoutScopedOnes) {
    auto f = facts();
    // Only the first address has a scope after "%"; the other two must stay in their order.
    f->addresses = {"fe80::1%lo0", "127.0.0.1", "::1"};
    pk::CEnvironment e(f);
    EXPECT_EQ(e.GetIpAddresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST(Environment, PrimaryUser) {
    struct Case {
        const char* logins;
        const char* expected;
    };
    // In the first case alice has three logins and bob one; carol's four come after the blank line
    // and do not count. Mallory's shell is "false", ghost has no shell, and root is excluded by
    // name although a shell is listed for it. The leading space in the last case ends the reading
    // at once, so the second line cannot help alice.
    const Case cases[] = {
        {"alice console Mon\nbob console Mon\nalice console Sun\n_mbsetupuser console\nroot console\n"
         "reboot ~\nalice console Sat\n\ncarol console\ncarol console\ncarol console\ncarol console\n",
         "alice"},
        {"mallory console\nmallory console\nbob console\n", "bob"},
        {"", "unknown"},
        {"ghost console\nroot console\n", "unknown"},
        {" alice console\nalice console\n", "unknown"},
    };
    for (const auto& c : cases) {
        auto f = facts();
        f->logins = c.logins;
        f->shells = {{"alice", "/bin/zsh"},
                     {"bob", "/bin/bash"},
                     {"carol", "/bin/zsh"},
                     {"mallory", "/usr/bin/false"},
                     {"root", "/bin/sh"}};
        pk::CEnvironment e(f);
        EXPECT_EQ(e.GetPrimaryUser(), c.expected) << c.logins;
    }
}

TEST(Environment, UptimeOwnerAndConstants) {
    auto f = facts();
    // No boot time is set yet, so the uptime must be the failure value -1.
    pk::CEnvironment noBoot(f);
    EXPECT_EQ(noBoot.GetSecondsSinceLastReboot(), -1);
    // The fake machine started 100 seconds ago. The boot time is read at each call, so setting it
    // after the first environment was built is fine.
    f->bootTime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
        100;
    pk::CEnvironment e(f);
    // The tolerance of two seconds covers the boot time being cut to whole seconds and the time
    // the test itself takes.
    EXPECT_NEAR(static_cast<double>(e.GetSecondsSinceLastReboot()), 100.0, 2.0);
    EXPECT_EQ(e.GetProcessOwnerId(), 501u);
    EXPECT_EQ(e.GetProcessOwnerName(), "alice");
    EXPECT_FALSE(e.IsServerEndpoint());
    const auto details = e.GetDefaultNetworkInterfaceDetails();
    EXPECT_FALSE(details.ipAddress.has_value());
    EXPECT_FALSE(details.macAddress.has_value());
    // The real uptime is not known here, but a negative one would mean that the boot time could
    // not be read.
    pk::CEnvironment machine;
    EXPECT_GE(machine.GetSecondsSinceLastReboot(), 0);
}

TEST(Environment, TranslationAndArm64) {
    struct Case {
        pk::CIntegerQuery translated;
        const char* machine;
        int isTranslated;
        bool arm64;
    };
    // The EPERM rows separate the two functions: the translation query reports -1, yet the machine
    // name still decides whether the processor is arm64. An empty machine name is not arm64.
    const Case cases[] = {
        // A translated process sees the machine it is translated for.
        {{1, 0}, "x86_64", 1, true},
        {{0, 0}, "arm64", 0, true},
        {{0, 0}, "arm64e", 0, true},
        {{0, ENOENT}, "x86_64", 0, false},
        {{0, EPERM}, "x86_64", -1, false},
        {{0, EPERM}, "arm64", -1, true},
        {{0, 0}, "", 0, false},
    };
    for (const auto& c : cases) {
        FakeFacts f;
        f.translated = c.translated;
        f.machine = c.machine;
        EXPECT_EQ(processIsTranslated(f), c.isTranslated) << c.machine << " " << c.translated.error;
        EXPECT_EQ(isAppleSilicon(f), c.arm64) << c.machine << " " << c.translated.error;
    }
    // Nothing translates programs here; the machine is arm64 when its kernel says aarch64.
    struct utsname name {};
    ASSERT_EQ(::uname(&name), 0);
    // A plain 0 also requires that the machine's facts report a missing query as ENOENT, since
    // other errors would give -1.
    EXPECT_EQ(processIsTranslated(), 0);
    EXPECT_EQ(isAppleSilicon(), std::strcmp(name.machine, "aarch64") == 0);
}

namespace {

// The agent's tool folder for one test: a `last` that reads the test's login records.
class LoginRecordsTool {
public:
    // Sets up an empty record file and a script named "last", then points BX_TOOLS_DIR at the
    // script's folder.
    LoginRecordsTool() {
        // Creates the file empty, so that the tool has something to open before the first login is
        // written.
        std::ofstream(wtmp_).flush();
        std::filesystem::create_directory(tools_);
        std::ofstream script(tools_ / "last");
        // The script adds only the choice of file and passes the caller's own arguments on through
        // "$@", so the real tool still does the selecting and formatting.
        script << "#!/bin/sh\nexec '" << BX_LAST_TOOL << "' -f '" << wtmp_.string() << "' \"$@\"\n";
        // Closed before it is run: Linux refuses to execute a file that is still open for writing.
        script.close();
        std::filesystem::permissions(tools_ / "last", std::filesystem::perms::owner_all);
        ::setenv("BX_TOOLS_DIR", tools_.c_str(), 1);
    }
    // The variable is process-wide and would otherwise send later tests to a folder that is gone.
    ~LoginRecordsTool() { ::unsetenv("BX_TOOLS_DIR"); }

    // Appends the given number of login records for the user on a terminal line, each a second
    // later than the one before it, so that the order of calls is also the order in time.
    void Login(const std::string& user, const std::string& line, int count) {
        for (int i = 0; i < count; ++i) {
            struct utmpx record {};
            record.ut_type = USER_PROCESS;
            // The record starts zeroed, so names shorter than the field end in zeros; the format
            // allows a full field without one.
            std::strncpy(record.ut_user, user.c_str(), sizeof record.ut_user);
            std::strncpy(record.ut_line, line.c_str(), sizeof record.ut_line);
            record.ut_tv.tv_sec = 1765700000 + static_cast<int32_t>(++time_);
            ::updwtmpx(wtmp_.c_str(), &record);
        }
    }

    const std::filesystem::path& tools() const { return tools_; }

private:
    // Must stay the first member: the two paths below are built from it in declaration order.
    bxtest::TempDir dir_{"pk_environment_last"};
    std::filesystem::path wtmp_ = dir_.path() / "wtmp";
    std::filesystem::path tools_ = dir_.path() / "tools";
    int time_ = 0;
};

}  // namespace

// Through the machine's facts: the last tool reads the records and the rule counts its lines. bin and sys
// are users of every Debian system, with a login shell that is not false.
TEST(Environment, PrimaryUserFromTheLoginRecords) {
    LoginRecordsTool last;
    // An empty record file has no logins to count.
    EXPECT_EQ(pk::CEnvironment().GetPrimaryUser(), "unknown");
    // Bin must win with two logins. Root has three but is excluded by name, the user that does not
    // exist has four but no shell, and sys would lead if its three remote sessions counted.
    last.Login("sys", "tty1", 1);
    last.Login("bin", "console", 2);
    last.Login("root", "console", 3);
    last.Login("sys", "pts/0", 3);  // remote sessions are no console logins
    last.Login("no-such-user-here", ":0", 4);
    EXPECT_EQ(pk::CEnvironment().GetPrimaryUser(), "bin");
    // These are the newest logins, and the tool lists the newest first, so sys would win even if
    // it only drew level with bin's two.
    last.Login("sys", ":0", 2);
    EXPECT_EQ(pk::CEnvironment().GetPrimaryUser(), "sys");
    // Without the tool the primary user is unknown.
    std::filesystem::remove(last.tools() / "last");
    EXPECT_EQ(pk::CEnvironment().GetPrimaryUser(), "unknown");
}

// The machine's culture is the language of the process's locale, as a language tag.
TEST(Environment, CultureFromTheLocale) {
    struct Case {
        const char* lang;
        const char* culture;
    };
    // Encoding and modifier are dropped and the underscore becomes a hyphen. "C" and "POSIX" name
    // no language, so they give empty text, as does an unset variable.
    const Case cases[] = {
        {"de_DE.UTF-8", "de-DE"},
        {"sr_RS.UTF-8@latin", "sr-RS"},
        {"en_US@euro", "en-US"},
        {"fr", "fr"},
        {"C", ""},
        {"POSIX", ""},
        {"C.UTF-8", ""},
        {nullptr, ""},
    };
    const char* saved = std::getenv("LANG");
    // Copied before the loop, because setenv may invalidate the text that getenv returned.
    // Afterwards the pointer only tells whether the variable was set at all.
    const std::string before = saved ? saved : "";
    for (const auto& c : cases) {
        if (c.lang)
            ::setenv("LANG", c.lang, 1);
        else
            ::unsetenv("LANG");
        // A new environment for each case, so that its facts are created after LANG was changed.
        EXPECT_EQ(pk::CEnvironment().GetPlatformInfo().culture, c.culture) << (c.lang ? c.lang : "(unset)");
    }
    // Puts back the old value, or the unset state, which differs from an empty value.
    if (saved)
        ::setenv("LANG", before.c_str(), 1);
    else
        ::unsetenv("LANG");
}
