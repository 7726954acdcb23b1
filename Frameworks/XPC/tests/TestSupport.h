// Temporary domain roots and child processes for the stand-in's tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Processes.h"

extern char** environ;

// A fresh XPC domain root for one test, used by this process and the children it starts.
class TemporaryDomain {
 public:
  TemporaryDomain() {
    char pattern[] = "/tmp/bxxpc-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::chmod(root_.c_str(), 0755);  // children that drop to another user traverse it
    ::setenv("BX_XPC_ROOT", root_.c_str(), 1);
    ::setenv("BX_XPC_SERVICE_IDLE_EXIT", "2", 1);  // services started by a test end soon after it
  }
  ~TemporaryDomain() {
    bxtest::stopProgramsUnder(root_);  // the bundled services its tests started
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// A child process with a pipe to its stdin (closing it asks the child to stop) and one from its stdout.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, bxtest::SpawnAttributes().get(), argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    stop();
    if (stdout_ >= 0) ::close(stdout_);
  }
  pid_t pid() const { return pid_; }
  // One line of the child's output, without its newline ("" at end of output).
  std::string readLine() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void writeLine(const std::string& line) {
    std::string text = line + "\n";
    if (::write(stdin_, text.data(), text.size()) != ssize_t(text.size())) {
    }
  }
  // Sends one command line and returns the output lines up to the closing "END" line (log lines included);
  // stops early at the end of the output.
  std::vector<std::string> command(const std::string& line) {
    writeLine(line);
    std::vector<std::string> lines;
    for (std::string out = readLine(); out != "END"; out = readLine()) {
      if (out.empty() && lines.size() > 1000) break;
      lines.push_back(out);
    }
    return lines;
  }
  // Closes the child's stdin and waits for it; the exit status, or -1.
  int stop() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    if (pid_ <= 0) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int status_ = -1;
};

#ifdef XPC_TEST_PEER
inline std::string testPeerPath() { return XPC_TEST_PEER; }
#endif
