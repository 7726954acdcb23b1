#pragma once

// Another local user, for tests of what one can do to the agent: a forked child that drops to a uid no
// account uses (no account is made) and runs a body there. Only root can drop; tests skip otherwise.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace bxtest {

inline bool canDropToStranger() { return ::geteuid() == 0; }

// A uid and gid without an account.
inline uid_t strangerUid() {
  static const uid_t uid = [] {
    for (uid_t u = 61000; u < 65000; ++u)
      if (!::getpwuid(u) && !::getgrgid(u)) return u;
    return uid_t{64999};
  }();
  return uid;
}

// Runs body as the stranger in a child; `started` (when given) runs in the parent once the child has
// dropped its rights and before the body begins. The body's result, or nullopt when the child failed.
class Stranger {
 public:
  explicit Stranger(std::function<int64_t()> body) {
    int ready[2], result[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(result) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(result[0]);
      const uid_t u = strangerUid();
      if (::setgroups(0, nullptr) != 0 || ::setresgid(u, u, u) != 0 || ::setresuid(u, u, u) != 0) ::_exit(2);
      char go = 1;
      if (::write(ready[1], &go, 1) != 1) ::_exit(3);
      ::close(ready[1]);
      const int64_t value = body();
      ::_exit(::write(result[1], &value, sizeof value) == sizeof value ? 0 : 4);
    }
    ::close(ready[1]);
    ::close(result[1]);
    resultFd_ = result[0];
    char go = 0;
    started_ = pid_ > 0 && ::read(ready[0], &go, 1) == 1;
    ::close(ready[0]);
  }
  ~Stranger() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (resultFd_ >= 0) ::close(resultFd_);
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;

  // True once the child runs as the stranger.
  bool started() const { return started_; }
  pid_t pid() const { return pid_; }

  // Waits for the body's result.
  std::optional<int64_t> finish() {
    if (pid_ <= 0 || reaped_) return std::nullopt;
    int64_t value = 0;
    ssize_t n;
    do n = ::read(resultFd_, &value, sizeof value);
    while (n < 0 && errno == EINTR);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    if (n != sizeof value || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return value;
  }

 private:
  pid_t pid_ = -1;
  int resultFd_ = -1;
  bool started_ = false;
  bool reaped_ = false;
};

}  // namespace bxtest
