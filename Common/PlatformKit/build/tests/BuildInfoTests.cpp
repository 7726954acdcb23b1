/*
 * Checks the version lookup against bundles laid out in a temporary directory, and the SDK version
 * against the linked platform binding. Each bundle test writes its own property lists, then opens
 * the bundle by its path or by the path of a program in it.
 */
#include "Common/PlatformKit/build/BuildInfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "Frameworks/Foundation/Bundle.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using bxtest::TempDir;

// The assertion leaves only this helper, so after a failed write the calling test still runs on to
// its own expectations.
void writeInfo(const fs::path& file, const ns::Dictionary& info) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(info), file));
}

}  // namespace

TEST(BuildInfo, VersionStringFromTheBundleInformation) {
    TempDir dir;
    const fs::path app = dir.path() / "qvagentd.app";
    writeInfo(app / "Contents/Info.plist",
              {{"CFBundleShortVersionString", "5.12.3"}, {"CFBundleIdentifier", "com.example.qvagentd"}});
    // The program file itself is never created: the bundle is found from the shape of the path,
    // two levels above "MacOS".
    const auto bundle = ns::Bundle::bundleForProgramPath(app / "Contents/MacOS/qvagentd");
    EXPECT_EQ(bundle.bundlePath(), app);
    EXPECT_EQ(pk::build::GetVersionString(bundle), "5.12.3");
}

TEST(BuildInfo, VersionStringUndefinedCases) {
    TempDir dir;
    // Information without the key, with the key holding another type, and no information at all.
    writeInfo(dir.path() / "a.app/Contents/Info.plist", {{"CFBundleIdentifier", "com.example.a"}});
    writeInfo(dir.path() / "b.app/Contents/Info.plist", {{"CFBundleShortVersionString", int64_t{5}}});
    fs::create_directories(dir.path() / "c.app/Contents/MacOS");
    fs::create_directories(dir.path() / "d.app/Contents");
    {
        // The inner block closes the stream, so the text is on disk before the bundle is opened.
        std::ofstream bad(dir.path() / "d.app/Contents/Info.plist");
        bad << "not a property list";
    }
    for (const char* name : {"a.app", "b.app", "c.app", "d.app"}) {
        EXPECT_EQ(pk::build::GetVersionString(ns::Bundle::bundleWithPath(dir.path() / name)), "undefined") << name;
    }
    // The test program carries no bundle information.
    EXPECT_EQ(pk::build::GetVersionString(), "undefined");
}

TEST(BuildInfo, FlatBundleAndBareProgram) {
    TempDir dir;
    writeInfo(dir.path() / "tools/Info.plist", {{"CFBundleShortVersionString", "1.0"}});
    // Without the "Contents/MacOS" layout, the program's own directory is the bundle and
    // Info.plist lies directly in it.
    EXPECT_EQ(ns::Bundle::bundleForProgramPath(dir.path() / "tools/log").bundlePath(), dir.path() / "tools");
    EXPECT_EQ(pk::build::GetVersionString(ns::Bundle::bundleForProgramPath(dir.path() / "tools/log")), "1.0");
    // "MacOS" outside "Contents" is no bundle layout.
    EXPECT_EQ(ns::Bundle::bundleForProgramPath(dir.path() / "x/MacOS/p").bundlePath(), dir.path() / "x/MacOS");
}

// The expected number must follow the platform binding when its newest protocol changes.
TEST(BuildInfo, AfApiVersionIsTheNewestProtocolWithoutItsV) { EXPECT_EQ(pk::build::GetAfApiVersionString(), "1.7.0"); }
