/*
 * Checks the host queries mostly against files written into a temporary folder, so that the
 * expected values do not depend on the machine. sourcesIn only names the files; one that a test
 * does not write counts as missing. Several tests ask, write a file and ask again with the same
 * sources, which works only while the queries read their files at each call. A few queries run on
 * the real machine and are checked loosely.
 */
#include "Frameworks/System/Host.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <vector>

#include "Frameworks/Foundation/PropertyList.h"

namespace fs = std::filesystem;

namespace {

// A folder whose own rights the tests may take away (the support folder restores them before removal).
struct TempDir {
    // Declared before path, which is initialised from it; its lifetime is also that of the files.
    bxtest::TempDir folder{"fw_system_host"};
    fs::path path = folder.path();
};

void write(const fs::path& file, const std::string& text) {
    // The stream closes on return, so the text is in the file before a query reads it.
    std::ofstream out(file, std::ios::binary);
    out << text;
}

sys::HostSources sourcesIn(const fs::path& dir) {
    sys::HostSources s;
    s.productUUID = dir / "product_uuid";
    s.machineID = dir / "machine-id";
    s.systemVersionPlist = dir / "SystemVersion.plist";
    s.machineInfo = dir / "machine-info";
    s.productName = dir / "product_name";
    s.procStat = dir / "stat";
    return s;
}

}  // namespace

TEST(Host, PlatformUUIDSources) {
    struct Case {
        const char* productUUID;  // null: no such file
        const char* machineID;
        const char* expected;
    };
    // A valid product UUID wins and is put in upper case. The machine id serves only when the
    // product file is missing, and gets dashes after 8, 12, 16 and 20 digits. A product file with
    // garbage gives an empty result, although the machine id beside it is good.
    const Case cases[] = {
        {"4c4c4544-0031-3510-8052-b4c04f564433\n", "0123456789abcdef0123456789abcdef\n",
         "4C4C4544-0031-3510-8052-B4C04F564433"},
        {nullptr, "0123456789abcdef0123456789abcdef\n", "01234567-89AB-CDEF-0123-456789ABCDEF"},
        {nullptr, "not a machine id\n", ""},
        {nullptr, nullptr, ""},
        {"garbage", "0123456789abcdef0123456789abcdef\n", ""},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that no file of the case before is left.
        TempDir dir;
        auto s = sourcesIn(dir.path);
        if (c.productUUID) write(s.productUUID, c.productUUID);
        if (c.machineID) write(s.machineID, c.machineID);
        EXPECT_EQ(sys::platformUUID(s), c.expected)
            << (c.productUUID ? c.productUUID : "-") << " / " << (c.machineID ? c.machineID : "-");
    }
}

// A product UUID that exists but cannot be read never falls back to the machine id.
TEST(Host, UnreadableProductUUIDDoesNotFallBack) {
    TempDir dir;
    auto s = sourcesIn(dir.path);
    write(s.machineID, "0123456789abcdef0123456789abcdef\n");
    // A folder in its place cannot be read by anyone, root included.
    fs::create_directory(s.productUUID);
    // The machine id is valid, so a fallback would show up here as a UUID.
    EXPECT_EQ(sys::platformUUID(s), "");
    // Mode 0 does not stop root, so the second half can only be tested as another user.
    if (::geteuid() == 0) return;  // root reads every file
    fs::remove(s.productUUID);
    write(s.productUUID, "4c4c4544-0031-3510-8052-b4c04f564433\n");
    ::chmod(s.productUUID.c_str(), 0);
    EXPECT_EQ(sys::platformUUID(s), "");
}

TEST(Host, PlatformUUIDIsStable) { EXPECT_EQ(sys::platformUUID(), sys::platformUUID()); }

TEST(Host, ParseVersion) {
    struct Case {
        const char* text;
        int major, minor, patch;
    };
    // Missing parts are 0, and reading stops at the first text that is no number: "6.1.0-18-amd64"
    // gives 6, 1, 0 and "x.1" never reaches its 1. A part too large for the range is held at
    // 1000000 while the parts after it are still read.
    const Case cases[] = {{"14.2.1", 14, 2, 1}, {"13.6", 13, 6, 0}, {"6.1.0-18-amd64", 6, 1, 0},
                          {"", 0, 0, 0},        {"x.1", 0, 0, 0},   {"99999999999.1.2", 1000000, 1, 2}};
    for (const auto& c : cases) {
        auto v = sys::parseVersion(c.text);
        EXPECT_EQ(std::vector<int>({v.major, v.minor, v.patch}), std::vector<int>({c.major, c.minor, c.patch}))
            << c.text;
    }
}

TEST(Host, OSVersionFromSystemVersionPlistElseRelease) {
    TempDir dir;
    auto s = sourcesIn(dir.path);
    const auto linux = sys::osVersion(s);
    // Without the file the text is "Version unknown (...)", as the next test shows in full, so
    // only the common beginning is checked.
    EXPECT_EQ(linux.versionString.rfind("Version ", 0), 0u);
    ASSERT_TRUE(ns::writePropertyListToFile(
        ns::Value(ns::Dictionary{{"ProductVersion", "14.2.1"}, {"ProductBuildVersion", "23C71"}}),
        s.systemVersionPlist));
    // The same sources as before: the new file must be seen without any reset.
    const auto mac = sys::osVersion(s);
    EXPECT_EQ(mac.versionString, "Version 14.2.1 (Build 23C71)");
    EXPECT_EQ(mac.major, 14);
    EXPECT_EQ(mac.minor, 2);
    EXPECT_EQ(mac.patch, 1);
}

// Only the system version file gives the version: without a usable one it is unknown and says why.
TEST(Host, OSVersionOfGoodMissingAndDamagedFiles) {
    TempDir dir;
    auto s = sourcesIn(dir.path);
    const std::string file = s.systemVersionPlist.string();
    const std::string damaged = "the system version file " + file + " is damaged: ";
    const auto plist = [](ns::Dictionary root) {
        return *ns::PropertyListSerialization::dataWithPropertyList(ns::Value(std::move(root)),
                                                                    ns::PropertyListFormat::XML);
    };
    // Takes the bytes as they are, for contents that no serializer would produce.
    const auto text = [](const std::string& bytes) { return ns::Data(bytes.begin(), bytes.end()); };
    struct Case {
        const char* what;
        std::optional<ns::Data> contents;  // nullopt: no file
        std::string productName;
        std::string versionString;
        std::vector<int> numbers;
        // Empty for a good file. When it is set, versionString above is not used, because the
        // expected text is then built from the error.
        std::string error;
    };
    // Damage anywhere discards the whole file: a good "14.5" beside a bad build or name still
    // gives 0, 0, 0. The product name is then "macOS", the same value as for a missing file. A
    // missing build is no damage; the text merely leaves out the part in brackets.
    const std::vector<Case> cases = {
        {"good",
         plist({{"ProductName", "macOS"}, {"ProductVersion", "14.5"}, {"ProductBuildVersion", "23F79"}}),
         "macOS",
         "Version 14.5 (Build 23F79)",
         {14, 5, 0},
         ""},
        {"another product, no build",
         plist({{"ProductName", "Mac OS X"}, {"ProductVersion", "10.15.7"}}),
         "Mac OS X",
         "Version 10.15.7",
         {10, 15, 7},
         ""},
        {"missing", std::nullopt, "macOS", "", {0, 0, 0}, "the system version file " + file + " is missing"},
        {"not a property list",
         text("6.1.0-18-amd64\n"),
         "macOS",
         "",
         {0, 0, 0},
         damaged + "not a property list of a dictionary"},
        {"empty", text(""), "macOS", "", {0, 0, 0}, damaged + "not a property list of a dictionary"},
        {"an array",
         *ns::PropertyListSerialization::dataWithPropertyList(ns::Value(ns::Array{ns::Value("14.5")}),
                                                              ns::PropertyListFormat::XML),
         "macOS",
         "",
         {0, 0, 0},
         damaged + "not a property list of a dictionary"},
        {"no version", plist({{"ProductName", "macOS"}}), "macOS", "", {0, 0, 0}, damaged + "no ProductVersion text"},
        {"version a number",
         plist({{"ProductVersion", int64_t(14)}}),
         "macOS",
         "",
         {0, 0, 0},
         damaged + "no ProductVersion text"},
        {"version not numeric",
         plist({{"ProductVersion", "6.1.0-18-amd64"}}),
         "macOS",
         "",
         {0, 0, 0},
         damaged + "ProductVersion is not a version number"},
        {"name not a text",
         plist({{"ProductVersion", "14.5"}, {"ProductName", true}}),
         "macOS",
         "",
         {0, 0, 0},
         damaged + "ProductBuildVersion and ProductName must be texts"},
        {"control character",
         plist({{"ProductVersion", "14.5"}, {"ProductBuildVersion", "23F79\nVersion 99"}}),
         "macOS",
         "",
         {0, 0, 0},
         damaged + "ProductBuildVersion or ProductName holds control characters or is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed for the missing case, which would otherwise read the file of the case before it.
        // Removing a file that is not there is no error.
        fs::remove(s.systemVersionPlist);
        if (c.contents) {
            std::ofstream out(s.systemVersionPlist, std::ios::binary);
            out.write(reinterpret_cast<const char*>(c.contents->data()), std::streamsize(c.contents->size()));
        }
        const auto v = sys::osVersion(s);
        EXPECT_EQ(v.error, c.error);
        EXPECT_EQ(v.productName, c.productName);
        EXPECT_EQ(v.versionString, c.error.empty() ? c.versionString : "Version unknown (" + c.error + ")");
        EXPECT_EQ(std::vector<int>({v.major, v.minor, v.patch}), c.numbers);
    }
}

TEST(Host, ComputerNameModelAndBootTime) {
    TempDir dir;
    auto s = sourcesIn(dir.path);
    // No machine-info file yet, so the host name stands in.
    EXPECT_EQ(sys::computerName(s), sys::hostName());
    // The wanted key is on the second line and its value is quoted: other keys must be skipped and
    // the quotes removed.
    write(s.machineInfo, "ICON_NAME=computer\nPRETTY_HOSTNAME=\"Alice's Mac\"\n");
    EXPECT_EQ(sys::computerName(s), "Alice's Mac");
    EXPECT_EQ(sys::model(s), "");
    write(s.productName, "MacBookPro18,3\n");
    EXPECT_EQ(sys::model(s), "MacBookPro18,3");
    // No stat file yet: the boot time is empty, not 0.
    EXPECT_FALSE(sys::bootTime(s));
    // The btime line lies between others, so it must be found by its name and not by its place.
    write(s.procStat, "cpu 1 2 3\nbtime 1700000000\nprocesses 5\n");
    EXPECT_EQ(sys::bootTime(s), 1700000000);
    // A btime that is no number counts as none.
    write(s.procStat, "btime soon\n");
    EXPECT_FALSE(sys::bootTime(s));
    EXPECT_TRUE(sys::bootTime());
}

TEST(Host, AddressesIncludeLoopback) {
    const auto addresses = sys::ipAddresses();
    // The match is exact, so addresses must come as plain text without a prefix length such as
    // "/8".
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
}

TEST(Host, MachineInThePlatformsNaming) {
    struct Case {
        const char* kernel;
        const char* platform;
    };
    // Only the exact name "aarch64" is translated. "aarch64_be" shows that a matching beginning is
    // not enough, and unknown or empty names pass through unchanged.
    const Case cases[] = {
        {"aarch64", "arm64"}, {"x86_64", "x86_64"}, {"arm64", "arm64"}, {"aarch64_be", "aarch64_be"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(sys::machineName(c.kernel), c.platform) << c.kernel;
    struct utsname name {};
    ASSERT_EQ(::uname(&name), 0);
    // Compared through machineName and not with a fixed text, so the test holds on any processor.
    EXPECT_EQ(sys::machine(), sys::machineName(name.machine));
}
