// The program object's start and end, watched from outside: each test runs the helper program in a mode
// and checks what it reports, its exit status and its standard error (sanitizer reports land there).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Log/Log.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The helper in one mode, with pipes to its standard input, output and error.
class Helper {
 public:
  explicit Helper(const std::string& mode, std::vector<std::string> extraEnvironment = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string program = BX_LIFETIME_HELPER;
    std::vector<char*> argv{program.data(), const_cast<char*>(mode.c_str()), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (auto& e : extraEnvironment) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, bxtest::SpawnAttributes().get(), argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // Standard error is collected on the side, so that a full pipe never blocks the helper.
    errors_ = std::async(std::launch::async, [fd = err[0]] {
      std::string text;
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
      ::close(fd);
      return text;
    });
  }
  ~Helper() {
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  pid_t pid() const { return pid_; }
  std::string readLine() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void closeInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The raw wait status.
  int wait() {
    if (pid_ <= 0) return status_;
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status_;
  }
  std::string errors() {
    wait();
    return errors_.get();
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  int status_ = -1;
  std::future<std::string> errors_;
};

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(Program, AClientSendingWhileMainReturnsEndsInOrder) {
  // Measured before the program object: a use-after-free of the XPC class registry in 10 of 12 runs.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<Helper>> helpers;
    for (int i = 0; i < 5; ++i) helpers.push_back(std::make_unique<Helper>("send-while-main-returns"));
    for (auto& h : helpers) {
      const int status = h->wait();
      const std::string errors = h->errors();
      ASSERT_EQ(exitCode(status), 0) << errors;
      ASSERT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    }
  }
}

TEST(Program, EverySigtermReachesTheSourceInstalledAfterThreadsStarted) {
  Helper helper("signals");
  ASSERT_EQ(helper.readLine(), "ready");
  for (int i = 1; i <= 100; ++i) {
    ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
    // One at a time: the kernel merges a standard signal that is already pending.
    ASSERT_EQ(helper.readLine(), "term " + std::to_string(i));
  }
  helper.closeInput();
  EXPECT_EQ(exitCode(helper.wait()), 0) << helper.errors();
}

TEST(Program, ASigchldSourceLeavesTheChildsStatusToWaitpid) {
  Helper helper("sigchld");
  EXPECT_EQ(helper.readLine(), "status 7");
  EXPECT_EQ(exitCode(helper.wait()), 0) << helper.errors();
}

TEST(Program, SigtermAndSigintEndAProgramWithoutSourcesInOrder) {
  struct Case {
    const char* mode;
    int signo;
  };
  for (const Case& c : {Case{"tool", SIGTERM}, Case{"tool", SIGINT}, Case{"served", SIGTERM}, Case{"served", SIGINT}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + strsignal(c.signo));
    Helper helper(c.mode);
    ASSERT_EQ(helper.readLine(), "ready");
    ASSERT_EQ(::kill(helper.pid(), c.signo), 0);
    EXPECT_EQ(helper.readLine(), "ended in order");
    EXPECT_EQ(exitCode(helper.wait()), 128 + c.signo) << helper.errors();
  }
}

TEST(Program, AfterTheEndOnlyTheMainThreadIsLeft) {
  Helper helper("threads-after-end");
  const std::string before = helper.readLine();
  ASSERT_EQ(before.rfind("before ", 0), 0u) << before;
  EXPECT_GT(std::stoi(before.substr(7)), 4);  // the XPC, event, notification and pool threads ran
  EXPECT_EQ(helper.readLine(), "after 1");
  EXPECT_EQ(exitCode(helper.wait()), 0) << helper.errors();
}

// 300 programs in all, in six tests of 50 (so that each fits the per-test time on a loaded machine), 10 at
// a time; each must end on its own (a hang would hit the time-out).
class ProgramCycles : public ::testing::TestWithParam<int> {};

TEST_P(ProgramCycles, StartsAndStopsOfTheXpcAndNotificationThreadsNeverHang) {
  constexpr int kPrograms = 50, kParallel = 10;
  for (int round = 0; round < kPrograms / kParallel; ++round) {
    std::vector<std::unique_ptr<Helper>> helpers;
    for (int i = 0; i < kParallel; ++i) helpers.push_back(std::make_unique<Helper>("cycle"));
    for (auto& h : helpers) {
      const int status = h->wait();
      const std::string errors = h->errors();
      ASSERT_EQ(exitCode(status), 0) << errors;
      ASSERT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Program, ProgramCycles, ::testing::Range(0, 6));

TEST(Program, TheWatchdogEndsAStuckEndWithTheSameStatusAndNamesTheQueue) {
  const auto started = std::chrono::steady_clock::now();
  Helper helper("stuck");
  const int status = helper.wait();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(exitCode(status), 3);
  EXPECT_GE(took, 10s);
  EXPECT_NE(helper.errors().find("blocks still running on queues: com.example.stuck"), std::string::npos);
  bool logged = false;
  for (const auto& record : oslog::readRecords(oslog::Store::shared().currentFile()))
    logged |= record.type == oslog::Type::Fault &&
              record.message.find("blocks still running on queues: com.example.stuck") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(Program, AnExceptionEscapingABlockIsAFaultThatTerminates) {
  Helper helper("throw");
  const int status = helper.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  const std::string errors = helper.errors();
  EXPECT_NE(errors.find("a block on queue \"com.example.throwing\" ended with an uncaught exception: no luck"),
            std::string::npos)
      << errors;
  bool logged = false;
  for (const auto& record : oslog::readRecords(oslog::Store::shared().currentFile()))
    logged |= record.type == oslog::Type::Fault && record.message.find("\"com.example.throwing\"") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(Program, TheOneChildSetUpGivesAnEmptyMaskAndDefaultDispositions) {
  // This test program blocks the asynchronous signals and ignores SIGTERM and SIGINT (its default end).
  Helper helper("starting-signals");
  EXPECT_EQ(helper.readLine(), "SigBlk:\t0000000000000000");
  EXPECT_EQ(helper.readLine(), "SigIgn:\t0000000000000000");
  EXPECT_EQ(exitCode(helper.wait()), 0);
}

}  // namespace
