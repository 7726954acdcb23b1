// Helpers of the logging tests: private temporary folders, child processes, and a logger that records lines.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Frameworks/Log/Log.h"
#include "Mac/Common/Logging/BXLog.h"

namespace logtest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mac_logging.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs body in a child process; gives its exit status and what it wrote to the pipe it was handed.
struct ChildResult {
  std::chrono::system_clock::time_point started;
  pid_t pid = -1;
  int status = -1;
  std::string output;
};
inline ChildResult inChild(const std::function<int(std::string& out)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const auto started = std::chrono::system_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    int rc = 1;
    try {
      rc = body(out);
    } catch (...) {
    }
    std::size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::_exit(rc);
  }
  ::close(fds[1]);
  ChildResult result;
  result.pid = pid;
  result.started = started;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.output.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline constexpr int kCannotIsolate = 77;

// Runs body in a child process that sees an empty private /usr/local (a tmpfs in its own mount namespace),
// so an installed layout can be built without touching the machine's. Gives the child's status and output.
inline ChildResult withPrivateUsrLocal(const std::function<int(std::string&)>& body) {
  return inChild([&](std::string& out) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kCannotIsolate;
      auto put = [](const char* file, const std::string& text) {
        int fd = ::open(file, O_WRONLY);
        bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        return ok;
      };
      if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return kCannotIsolate;
    } else if (::unshare(CLONE_NEWNS) != 0) {
      return kCannotIsolate;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=0755") != 0)
      return kCannotIsolate;
    return body(out);
  });
}

// The records a child left in this process's unified-log store (which children share), oldest first.
inline std::vector<oslog::Record> recordsOf(const ChildResult& child) {
  std::vector<oslog::Record> out;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& f : std::filesystem::directory_iterator(oslog::Store::shared().folder(), ec)) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files)
    for (auto& r : oslog::readRecords(f))
      if (r.pid == child.pid && r.time >= child.started) out.push_back(std::move(r));
  return out;
}

// Lines a logger handed to its custom facility.
struct Captured {
  std::uint8_t type;
  std::optional<std::string> subsystem;
  std::optional<std::string> category;
  std::string message;
};
class Capture {
 public:
  void attach(BXLog& log) {
    log.setCustomLoggingFacility([this](std::uint8_t type, std::optional<std::string_view> subsystem,
                                        std::optional<std::string_view> category, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back({type, subsystem ? std::optional<std::string>(*subsystem) : std::nullopt,
                        category ? std::optional<std::string>(*category) : std::nullopt, std::string(message)});
    });
  }
  std::vector<Captured> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Captured> lines_;
};

// The process's shared logger made without the agent configuration, its lines captured.
inline Capture& sharedCapture() {
  static Capture* capture = [] {
    BXLog::setLogFactory([] { return std::make_unique<BXLog>(std::string("com.example.tests"), 3, false); });
    auto* c = new Capture();
    c->attach(BXLog::shared());
    return c;
  }();
  return *capture;
}

}  // namespace logtest
