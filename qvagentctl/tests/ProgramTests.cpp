// The built programs as the shell runs them: exit statuses in eight bits and nothing on the terminal but
// their own output.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include "tests/support/Child.h"

TEST(ToolPrograms, ShellSeesTheStatusesAndOnlyTheToolsOwnText) {
    const struct {
        std::string program;
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {QVAGENTCTL_PROGRAM, {}, "", "Missing arguments.\nRun \"qvagentctl help\" for usage information\n", 1},
        // The start telemetry event finds no daemon; that changes neither the output nor the status.
        {QVAGENTCTL_PROGRAM, {"help", "--logging", "--engine", "a/b"}, "Invalid engine name\n", "", 206},
    };
    for (const auto& c : cases) {
        auto launch = bxtest::Launch::program(c.program, c.arguments);
        launch.captureErrors = true;
        const auto result = bxtest::run(launch);
        EXPECT_EQ(result.out, c.out) << c.program;
        EXPECT_EQ(result.err, c.err) << c.program;
        EXPECT_EQ(result.status, c.status) << c.program;
    }
}

TEST(ToolPrograms, LogRecordsAreNotEchoedOnATerminal) {
    int controller = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    // The failed telemetry call logs errors; on a terminal only the tool's own line may show.
    auto launch = bxtest::Launch::program(QVAGENTCTL_PROGRAM, {"help", "--logging", "--engine", "a/b"});
    launch.mergeErrors = true;
    launch.files = {{terminal, 2}};
    const auto result = bxtest::run(launch);
    ::close(terminal);
    std::string shown;
    char buffer[4096];
    for (ssize_t n; (n = ::read(controller, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<size_t>(n));
    ::close(controller);
    EXPECT_EQ(result.status, 206);
    EXPECT_EQ(result.out, "Invalid engine name\n");
    EXPECT_EQ(shown, "");
}
