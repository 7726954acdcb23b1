/*
 * Checks how the full path of a helper tool is worked out from its name, the program's own path
 * and a folder given in an environment variable. The three-argument form gets all of these
 * directly and is tested as a table. The one-argument form takes the folder from the process
 * environment, so those tests set the variable before a call and unset it afterwards.
 */
#include "Frameworks/System/Tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/TempDir.h"

TEST(ToolPath, ChoosesTheFolderInOrder) {
    struct Case {
        const char* name;
        const char* program;
        const char* variable;
        const char* expected;
    };
    // An absolute folder in the variable wins; a relative or empty one is ignored. Without it, an
    // installed program uses bin/tools, even from deep inside an app bundle or under a lower-case
    // folder name, and one elsewhere uses its own folder. Names that are empty, are .. or contain
    // a slash as in ../log give an empty path, so they cannot lead out of the folder.
    const Case cases[] = {
        {"log", "/usr/local/acme/BrellixAgent/bin/qvagentd.app/Contents/MacOS/qvagentd", nullptr,
         "/usr/local/acme/BrellixAgent/bin/tools/log"},
        {"log", "/usr/local/acme/brellixagent/bin/qvagentctl", nullptr, "/usr/local/acme/brellixagent/bin/tools/log"},
        {"log", "/usr/local/acme/BrellixAgent/bin/qvagentd", "/opt/tools", "/opt/tools/log"},
        {"log", "/usr/local/acme/BrellixAgent/bin/qvagentd", "relative/tools",
         "/usr/local/acme/BrellixAgent/bin/tools/log"},
        {"log", "/usr/local/acme/BrellixAgent/bin/qvagentd", "", "/usr/local/acme/BrellixAgent/bin/tools/log"},
        {"log", "/home/dev/build/qvagentd/qvagentd", nullptr, "/home/dev/build/qvagentd/log"},
        {"log", "/usr/local/BrellixAgent/bin/qvagentd", nullptr, "/usr/local/BrellixAgent/bin/log"},
        {"log", "/usr/local/acme/BrellixAgent", nullptr, "/usr/local/acme/log"},
        {"launchctl", "/usr/local/acme/BrellixAgent/bin/qvagentd", nullptr,
         "/usr/local/acme/BrellixAgent/bin/tools/launchctl"},
        {"../log", "/usr/local/acme/BrellixAgent/bin/qvagentd", "/opt/tools", ""},
        {"..", "/usr/local/acme/BrellixAgent/bin/qvagentd", "/opt/tools", ""},
        {"", "/usr/local/acme/BrellixAgent/bin/qvagentd", "/opt/tools", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sys::toolPath(c.name, c.program, c.variable).string(), c.expected)
            << c.name << " from " << c.program << " with " << (c.variable ? c.variable : "(unset)");
}

TEST(ToolPath, ReadsTheVariableOfTheProcess) {
    // Gets mode 0755 below, because a folder that group or others may write is ignored.
    bxtest::TempDir tools("tools");
    ::chmod(tools.path().c_str(), 0755);
    ::setenv(sys::kToolsFolderEnvironment, tools.path().c_str(), 1);
    EXPECT_EQ(sys::toolPath("log"), tools.path() / "log");
    ::unsetenv(sys::kToolsFolderEnvironment);
    // Where the test program lies differs between builds, so only the file name and an absolute
    // path are expected.
    EXPECT_EQ(sys::toolPath("log").filename(), "log");
    EXPECT_TRUE(sys::toolPath("log").is_absolute());
}

// The variable chooses the programs the daemon runs as root: a folder others may write, or one that is
// missing, is not followed.
TEST(ToolPath, AToolsFolderOthersControlIsIgnored) {
    ::unsetenv(sys::kToolsFolderEnvironment);
    // Taken while the variable is unset, so it is the answer to expect whenever the variable is
    // ignored.
    const std::filesystem::path fallback = sys::toolPath("log");
    bxtest::TempDir tools("tools");
    // Writable by group, by others and by both. The sticky bit in 01777 does not make the folder
    // acceptable.
    for (const mode_t mode : {0775, 0757, 01777}) {
        ::chmod(tools.path().c_str(), mode);
        ::setenv(sys::kToolsFolderEnvironment, tools.path().c_str(), 1);
        EXPECT_EQ(sys::toolPath("log"), fallback) << std::oct << mode;
    }
    ::setenv(sys::kToolsFolderEnvironment, (tools.path() / "missing").c_str(), 1);
    EXPECT_EQ(sys::toolPath("log"), fallback);
    ::unsetenv(sys::kToolsFolderEnvironment);
}
