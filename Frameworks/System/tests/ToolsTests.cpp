#include "Frameworks/System/Tools.h"

#include <gtest/gtest.h>

TEST(ToolPath, ChoosesTheFolderInOrder) {
  struct Case {
    const char* name;
    const char* program;
    const char* variable;
    const char* expected;
  };
  const Case cases[] = {
      {"log", "/usr/local/acme/BrellixAgent/bin/qvagentd.app/Contents/MacOS/qvagentd", nullptr,
       "/usr/local/acme/BrellixAgent/bin/tools/log"},
      {"log", "/usr/local/acme/brellixagent/bin/qvagentctl", nullptr, "/usr/local/acme/brellixagent/bin/tools/log"},
      {"log", "/usr/local/acme/BrellixAgent/bin/qvagentd", "/opt/tools", "/opt/tools/log"},
      {"log", "/usr/local/acme/BrellixAgent/bin/qvagentd", "relative/tools", "/usr/local/acme/BrellixAgent/bin/tools/log"},
      {"log", "/usr/local/acme/BrellixAgent/bin/qvagentd", "", "/usr/local/acme/BrellixAgent/bin/tools/log"},
      {"log", "/home/dev/build/qvagentd/qvagentd", nullptr, "/home/dev/build/qvagentd/log"},
      {"log", "/usr/local/BrellixAgent/bin/qvagentd", nullptr, "/usr/local/BrellixAgent/bin/log"},
      {"log", "/usr/local/acme/BrellixAgent", nullptr, "/usr/local/acme/log"},
      {"launchctl", "/usr/local/acme/BrellixAgent/bin/qvagentd", nullptr, "/usr/local/acme/BrellixAgent/bin/tools/launchctl"},
      {"../log", "/usr/local/acme/BrellixAgent/bin/qvagentd", "/opt/tools", ""},
      {"..", "/usr/local/acme/BrellixAgent/bin/qvagentd", "/opt/tools", ""},
      {"", "/usr/local/acme/BrellixAgent/bin/qvagentd", "/opt/tools", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sys::toolPath(c.name, c.program, c.variable).string(), c.expected)
        << c.name << " from " << c.program << " with " << (c.variable ? c.variable : "(unset)");
}

TEST(ToolPath, ReadsTheVariableOfTheProcess) {
  ::setenv(sys::kToolsFolderEnvironment, "/srv/agent-tools", 1);
  EXPECT_EQ(sys::toolPath("log"), "/srv/agent-tools/log");
  ::unsetenv(sys::kToolsFolderEnvironment);
  EXPECT_EQ(sys::toolPath("log").filename(), "log");
  EXPECT_TRUE(sys::toolPath("log").is_absolute());
}
