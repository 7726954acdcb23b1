#include "Mac/Common/Utility/CommandLine.h"

#include "Frameworks/Dispatch/Clock.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/Semaphore.h"
#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Text.h"
#include "Frameworks/Lifetime/Lifetime.h"
#include "Mac/Common/Logging/BXLog.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

extern char** environ;

namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

std::string launchFailure(int err, const std::string& path) {
    ns::Dictionary info;
    info[std::string(ns::NSFilePathErrorKey)] = ns::Value(path);
    info[std::string(ns::NSLocalizedDescriptionKey)] =
        ns::Value(path + ": " + ns::Error::posix(err)->localizedDescription());
    auto error = ns::Error::make(ns::NSPOSIXErrorDomain, err, std::move(info));
    return "Failed to run command because " + error->localizedDescription();
}

// One output stream of the child, read until its end or until the run gives up on it.
struct Stream {
    Fd fd;
    std::string bytes;
    bool finished = false;

    // Reads what is there; false once the stream has ended.
    void drain() {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                std::size_t room = CommandLine::kMaxOutput - bytes.size();
                bytes.append(buffer, std::min(room, static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            finished = true;  // end of stream, or an error that ends it
            fd.reset();
            return;
        }
    }
};

// Blocks SIGPIPE in this thread while the run writes to the child's input, so that a child that closes
// its input early gives EPIPE instead of ending the caller.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
        wasBlocked_ = sigismember(&old_, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        if (wasBlocked_) return;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        timespec zero{};
        while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
    bool wasBlocked_ = false;
};

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Starts the program with the pipes' write ends as its output (and input's read end as its input).
// Returns 0 with the pid, or the errno of the failure.
int spawnProgram(const std::string& path, const std::optional<std::vector<std::string>>& arguments, Pipe& out,
                 Pipe& err, Pipe* in, pid_t& pid) {
    if (!out.open() || !err.open() || (in && !in->open())) return errno;
    if (path.empty()) return ENOENT;
    std::vector<std::string> argvText{path};
    if (arguments) argvText.insert(argvText.end(), arguments->begin(), arguments->end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
    if (in) posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
    // The caller's other descriptors (sockets, files, the event loop's) stay with the caller.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The program blocks the asynchronous signals and ignores those its sources take: the child starts
    // clean, through the one child set-up of the system.
    lifetime::setChildSignalDefaults(attributes);
    const int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error;
}

// The time-out watch: a wall-clock wait that the run's end (a signal of the returned semaphore) cuts short.
std::shared_ptr<dispatch::Semaphore> watchTimeout(const void* owner, std::shared_ptr<CommandLine::Task> task,
                                                  std::chrono::seconds timeout, std::chrono::milliseconds killGrace,
                                                  std::function<void()> fired) {
    auto done = dispatch::Semaphore::create(0);
    char label[96];
    std::snprintf(label, sizeof label, "com.brellix.commandline.timeout.%p", owner);
    dispatch::Queue::createSerial(label)->async([done, task, timeout, killGrace, fired = std::move(fired)] {
        if (done->waitUntil(dispatch::wallNow() + timeout)) return;
        fired();
        task->terminate();
        if (!done->waitFor(killGrace)) task->sendSignal(SIGKILL);
    });
    return done;
}

// The process's end as a readable descriptor: its pidfd, or else an eventfd a waiter thread sets.
class ExitNotice {
public:
    explicit ExitNotice(pid_t pid) : fd_(pidfdOpen(pid)) {
        if (fd_) return;
        fd_.reset(eventfd(0, EFD_CLOEXEC));
        waiter_ = lifetime::startThread([pid, fd = fd_.get()] {
            siginfo_t info{};
            while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
            uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
        });
    }
    // The waiter ends with the process: the run has seen it end, or waits for it after this.
    ~ExitNotice() {
        if (waiter_.joinable()) waiter_.join();
    }
    int fd() const { return fd_.get(); }

private:
    Fd fd_;
    std::jthread waiter_;
};

// The child's standard input: the text, written as the child takes it, then closed. Without a text the
// child inherited the caller's input and there is nothing to feed.
class InputFeed {
public:
    InputFeed(const std::optional<std::string>& text, Fd fd) : text_(text), fd_(std::move(fd)) {
        if (!text_) return;
        sigpipe_.emplace();
        fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
        if (text_->empty()) fd_.reset();
    }
    bool open() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    void feed() {
        ssize_t n = ::write(fd_.get(), text_->data() + written_, text_->size() - written_);
        if (n > 0) written_ += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written_ == text_->size())
            fd_.reset();  // all written, or the child closed its input
    }
    void close() { fd_.reset(); }

private:
    const std::optional<std::string>& text_;
    Fd fd_;
    std::size_t written_ = 0;
    std::optional<SigpipeGuard> sigpipe_;
};

// Serves both output streams, the input and the process's end together, so a child that fills one pipe
// while the other is not read, or that does not read its input, never blocks the run. Stops when both
// streams ended, or readGrace after the program ended (a child it left behind may hold them open).
// Calls ended() once the process has ended; false when it stopped before that (poll failed).
bool pump(Stream (&streams)[2], InputFeed& input, int exitFd, std::chrono::milliseconds readGrace,
          const std::function<void()>& ended) {
    for (auto& s : streams) fcntl(s.fd.get(), F_SETFL, fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);
    bool exited = false;
    std::chrono::steady_clock::time_point deadline{};
    for (;;) {
        pollfd fds[4];
        int count = 0;
        int streamIndex[2] = {-1, -1};
        for (int k = 0; k < 2; ++k)
            if (!streams[k].finished) {
                streamIndex[k] = count;
                fds[count++] = {streams[k].fd.get(), POLLIN, 0};
            }
        int inputIndex = -1, exitIndex = -1;
        if (input.open()) {
            inputIndex = count;
            fds[count++] = {input.fd(), POLLOUT, 0};
        }
        if (!exited) {
            exitIndex = count;
            fds[count++] = {exitFd, POLLIN, 0};
        }
        if (count == 0) return exited;
        int wait = -1;
        if (exited) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return exited;
            wait = static_cast<int>(left.count()) + 1;
        }
        int ready = poll(fds, static_cast<nfds_t>(count), wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return exited;
        for (int k = 0; k < 2; ++k)
            if (streamIndex[k] >= 0 && fds[streamIndex[k]].revents) streams[k].drain();
        if (inputIndex >= 0 && fds[inputIndex].revents) input.feed();
        if (exitIndex >= 0 && fds[exitIndex].revents) {
            ended();
            exited = true;
            input.close();
            deadline = std::chrono::steady_clock::now() + readGrace;
        }
    }
}

// A stream's text as the run hands it back: none when it is not UTF-8.
std::optional<std::string> streamText(const Stream& s) {
    if (!s.finished) return std::string();  // what a reader still stuck on the stream would have collected is dropped
    if (!ns::isValidUTF8(s.bytes)) return std::nullopt;
    return s.bytes;
}

}  // namespace

// ---- Task ----

CommandLine::Task::Task(pid_t pid) : pid_(pid) {}

CommandLine::Task::~Task() = default;

bool CommandLine::Task::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

int32_t CommandLine::Task::terminationStatus() const {
    std::lock_guard lock(mutex_);
    return running_ ? 0 : status_;
}

CommandLine::Task::TerminationReason CommandLine::Task::terminationReason() const {
    std::lock_guard lock(mutex_);
    return running_ ? TerminationReason::exit : reason_;
}

void CommandLine::Task::terminate() { sendSignal(SIGTERM); }

void CommandLine::Task::sendSignal(int signo) {
    // The process is reaped only under this lock, so until then its pid is still its own (at worst a
    // zombie's) and cannot name another process.
    std::lock_guard lock(mutex_);
    if (running_) ::kill(pid_, signo);
}

void CommandLine::Task::waitUntilExit() {
    siginfo_t info{};
    // Wait without reaping, so that signals sent meanwhile still reach this process's pid.
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    if (!running_) return;
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    running_ = false;
    if (reaped != pid_) {
        // Reaped elsewhere (a process that ignores SIGCHLD has its children reaped by the kernel).
        status_ = -1;
        reason_ = TerminationReason::exit;
    } else if (WIFSIGNALED(status)) {
        status_ = WTERMSIG(status);
        reason_ = TerminationReason::uncaughtSignal;
    } else {
        status_ = WEXITSTATUS(status);
        reason_ = TerminationReason::exit;
    }
}

// ---- CommandLine ----

CommandLine::CommandLine() : state_(std::make_shared<State>()) {}

CommandLine::~CommandLine() = default;

int32_t CommandLine::run(const ns::URL& executable, const std::optional<std::vector<std::string>>& arguments) {
    return run(executable, arguments, std::nullopt);
}

int32_t CommandLine::run(const ns::URL& executable, const std::optional<std::vector<std::string>>& arguments,
                         const std::optional<std::string>& input) {
    setResults(std::nullopt, std::nullopt);
    state_->timeoutFired = false;
    {
        std::lock_guard lock(mutex_);
        task_.reset();
    }

    const std::string path = executable.isFileURL() ? executable.path() : std::string();
    Pipe out, err, in;
    pid_t pid = -1;
    const int spawnError = spawnProgram(path, arguments, out, err, input ? &in : nullptr, pid);
    if (spawnError) {
        setResults(std::nullopt, launchFailure(spawnError, path.empty() ? executable.absoluteString() : path));
        return -1;
    }

    auto task = std::make_shared<Task>(pid);
    {
        std::lock_guard lock(mutex_);
        task_ = task;
    }
    out.write.reset();
    err.write.reset();
    in.read.reset();

    std::shared_ptr<dispatch::Semaphore> watchDone;
    if (int32_t seconds = timeout_.load(); seconds != 0)
        watchDone = watchTimeout(this, task, std::chrono::seconds(seconds), killGrace_,
                                 [state = state_] { state->timeoutFired = true; });
    auto ended = [&] {
        task->waitUntilExit();
        if (watchDone) watchDone->signal();
    };

    Stream streams[2];
    streams[0].fd.reset(out.read.release());
    streams[1].fd.reset(err.read.release());
    InputFeed feed(input, std::move(in.write));
    bool exited;
    {
        ExitNotice notice(pid);
        exited = pump(streams, feed, notice.fd(), readGrace_, ended);
    }
    if (!exited)  // poll failed: still wait for the process, as the run promises
        ended();

    setResults(streamText(streams[0]), streamText(streams[1]));
    return task->terminationStatus();
}

void CommandLine::setGracePeriods(std::chrono::milliseconds read, std::chrono::milliseconds kill) {
    readGrace_ = read;
    killGrace_ = kill;
}

void CommandLine::setResults(std::optional<std::string> out, std::optional<std::string> err) {
    std::lock_guard lock(mutex_);
    standardOutResult_ = std::move(out);
    errorOutResult_ = std::move(err);
}

bool CommandLine::isRunning() const {
    auto t = task();
    return t && t->isRunning();
}

int32_t CommandLine::exitCode() const {
    auto t = task();
    if (!t) return 0;
    if (t->isRunning()) {
        writeToLog(BXLogCategoryDefault, BXLogLevelWarning, __FILE__, __LINE__, __func__,
                   "`exitCode` accessor called while task is still running");
        return 0;
    }
    return t->terminationStatus();
}

int64_t CommandLine::exitReason() const {
    auto t = task();
    if (!t) return 0;
    if (t->isRunning()) {
        writeToLog(BXLogCategoryDefault, BXLogLevelWarning, __FILE__, __LINE__, __func__,
                   "`exitReason` accessor called while task is still running");
        return 1;
    }
    return static_cast<int64_t>(t->terminationReason());
}

void CommandLine::terminate() {
    if (auto t = task()) t->terminate();
}

void CommandLine::sendSignal(int signo) {
    if (auto t = task()) t->sendSignal(signo);
}

std::optional<std::string> CommandLine::standardOutResult() const {
    std::lock_guard lock(mutex_);
    return standardOutResult_;
}

std::optional<std::string> CommandLine::errorOutResult() const {
    std::lock_guard lock(mutex_);
    return errorOutResult_;
}

std::shared_ptr<CommandLine::Task> CommandLine::task() const {
    std::lock_guard lock(mutex_);
    return task_;
}
