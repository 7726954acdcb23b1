/*
 * Starts child processes on pipes and collects their output and status. A Launch describes the
 * start; spawn() turns it into arguments, environment and descriptors, and both run() and Child
 * build on it. run() drives a child to its end in one poll loop under a deadline, while Child
 * keeps the pipes open for a dialogue and remembers the status once the process is reaped.
 * Launch::self() starts the test program again, and runChildEntryIfAsked() in that new process
 * looks up the registered entry point by name and runs it.
 */
#include "tests/support/Child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>

#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Program/Program.h"
#include "tests/support/TestContext.h"

extern char** environ;

namespace bxtest {

namespace {

// Registrations run while static objects are being constructed, in no fixed order across source
// files, so the table is made at its first use.
std::map<std::string, ChildEntry>& entries() {
    static std::map<std::string, ChildEntry> table;
    return table;
}

// Resetting the variable to -1 makes a second close of the same descriptor harmless; closeAll and
// the destructor of Child count on it.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The environment of this process with the launch's changes.
std::vector<std::string> environmentFor(const Launch& launch) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        // An inherited variable is left out when the launch names it at all, whether to set or to
        // unset it; the loop below adds the new value.
        for (const auto& [n, v] : launch.environment) changed = changed || n == name;
        if (!changed) out.push_back(entry);
    }
    // The last change of a name wins: a variable set and then unset is not passed.
    for (std::size_t i = 0; i < launch.environment.size(); ++i) {
        const auto& [n, v] = launch.environment[i];
        bool changedLater = false;
        for (std::size_t j = i + 1; j < launch.environment.size(); ++j)
            changedLater = changedLater || launch.environment[j].first == n;
        // Setting A to 1 and then to 2 passes only A=2, because the first entry sees a later one
        // of the same name.
        if (v && !changedLater) out.push_back(n + "=" + *v);
    }
    return out;
}

// Our ends of the pipes, which the caller must close; -1 stands for an end that does not exist.
struct Spawned {
    pid_t pid = -1;
    int input = -1;   // the child's stdin, our end
    int output = -1;  // its stdout
    int error = -1;   // its stderr, when captured apart
};

// Starts the launch with its stdin and stdout (and, with captureErrors, stderr) on pipes.
Spawned spawn(const Launch& launch, bool captureErrors) {
    if (launch.argv.empty()) throw std::runtime_error("no program to start");
    std::vector<std::string> argv;
    std::string path = launch.path.empty() ? launch.argv[0] : launch.path;
    // The launcher is started in place of the program and gets the program's path and full argv
    // after its own options. For as(1000) and /bin/id the child's argv is: launcher, --user 1000
    // --group 1000 --path /bin/id -- /bin/id.
    if (launch.user || launch.installedAgent) {
        argv.push_back(BX_TEST_LAUNCHER);
        if (launch.user) {
            argv.insert(argv.end(), {"--user", std::to_string(*launch.user)});
            argv.insert(argv.end(), {"--group", std::to_string(launch.group.value_or(*launch.user))});
            std::string groups;
            for (gid_t g : launch.groups) groups += (groups.empty() ? "" : ",") + std::to_string(g);
            if (!groups.empty()) argv.insert(argv.end(), {"--groups", groups});
        }
        if (launch.installedAgent) argv.push_back("--installed-agent");
        argv.insert(argv.end(), {"--path", path, "--"});
        path = BX_TEST_LAUNCHER;
    }
    argv.insert(argv.end(), launch.argv.begin(), launch.argv.end());
    std::vector<char*> args;
    // These pointers lead into the strings of argv, so argv must not change from here until
    // posix_spawn. The same holds for env and envp.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = environmentFor(launch);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {in, out, err}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    };
    // Close-on-exec keeps these ends out of other children. One that inherited the writing end of
    // this child's stdin would hold back its end of input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        (captureErrors && ::pipe2(err, O_CLOEXEC) != 0)) {
        closeAll();
        throw std::runtime_error(std::string("cannot make the child's pipes: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so only they survive the exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (launch.mergeErrors)
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    else if (captureErrors)
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // After the pipes: a handed descriptor's number may be one of theirs in this process.
    for (const auto& [from, to] : launch.files) posix_spawn_file_actions_adddup2(&actions, from, to);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    lifetime::setChildSignalDefaults(attributes);
    Spawned s;
    // posix_spawn returns the error number itself, which is why rc and not errno is used below. It
    // does not search PATH, so `path` has to be a real path.
    const int rc = ::posix_spawn(&s.pid, path.c_str(), &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies now. If we kept the writing end of its output open, our reads
    // would never see the end.
    closeFd(in[0]);
    closeFd(out[1]);
    closeFd(err[1]);
    if (rc != 0) {
        closeAll();
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
    }
    s.input = in[1];
    s.output = out[0];
    s.error = err[0];
    return s;
}

// A pidfd turns readable when the process ends. The child is not reaped yet at this point, so its
// pid cannot have passed to another process. Gives -1 when the call fails.
int pidfdOf(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits for the end of the process behind `pidfd` for at most `timeout` (nullopt: no limit).
bool waitReadable(int fd, std::optional<std::chrono::milliseconds> timeout) {
    pollfd p{fd, POLLIN, 0};
    // A fixed deadline, so that polls repeated after a signal do not lengthen the wait. Without a
    // timeout it is not used and poll gets -1.
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
        int wait = -1;
        if (timeout) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<long long>(0, left.count()));
        }
        const int n = ::poll(&p, 1, wait);
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// Frees the pid, so it may succeed only once for each child; -1 when waitpid fails for a reason
// other than an interruption.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return statusOf(status);
}

}  // namespace

const std::string& testProgram() {
    // Resolved here because /proc/self would mean another process if a different program opened
    // it.
    static const std::string path = std::filesystem::read_symlink("/proc/self/exe").string();
    return path;
}

int statusOf(int waitStatus) {
    // An exit with 3 gives 3; an end by SIGKILL gives -9.
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return -WTERMSIG(waitStatus);
    return -1;
}

Launch Launch::program(std::string path, std::vector<std::string> arguments) {
    Launch launch;
    launch.argv.push_back(std::move(path));
    for (auto& a : arguments) launch.argv.push_back(std::move(a));
    return launch;
}

Launch Launch::self(const std::string& name, std::vector<std::string> arguments) {
    // An unknown name fails here in the test, before any process is started.
    if (!entries().count(name)) throw std::runtime_error("no child entry point " + name);
    Launch launch;
    // The layout runChildEntryIfAsked() expects: the marker in argv[1], the name in argv[2], the
    // arguments from argv[3] on.
    launch.argv = {testProgram(), "--bx-child", name};
    for (auto& a : arguments) launch.argv.push_back(std::move(a));
    return launch;
}

Launch& Launch::set(std::string name, std::string value) {
    // Changes are appended and not merged; environmentFor() settles repeated names.
    environment.emplace_back(std::move(name), std::move(value));
    return *this;
}

Launch& Launch::unset(std::string name) {
    environment.emplace_back(std::move(name), std::nullopt);
    return *this;
}

Launch& Launch::as(uid_t uid) {
    user = uid;
    return *this;
}

Result run(Launch launch, std::string_view input, std::chrono::seconds limit) {
    Spawned s = spawn(launch, !launch.mergeErrors);
    const int pidfd = pidfdOf(s.pid);
    Result result;
    result.pid = s.pid;
    // Output beyond this is dropped: a runaway child must not exhaust the test.
    constexpr std::size_t kMaxOutput = 64u << 20;
    std::size_t written = 0;
    // Without input the child sees the end of its standard input at once.
    if (input.empty()) closeFd(s.input);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    // Goes on until both outputs are at their end. A grandchild that still holds one of them keeps
    // the loop running up to the limit, even when the child itself has ended.
    while (s.output >= 0 || s.error >= 0) {
        std::vector<pollfd> fds;
        if (s.input >= 0) fds.push_back({s.input, POLLOUT, 0});
        if (s.output >= 0) fds.push_back({s.output, POLLIN, 0});
        if (s.error >= 0) fds.push_back({s.error, POLLIN, 0});
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, left.count())));
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the deadline passed with nothing ready.
        if (n <= 0) {
            ::kill(s.pid, SIGKILL);
            killed = true;
            break;
        }
        for (const pollfd& p : fds) {
            // A hang-up is reported here too, without data; the read below then returns 0 and
            // closes the descriptor.
            if (!p.revents) continue;
            if (p.fd == s.input) {
                const ssize_t w = ::write(s.input, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 || written == input.size()) closeFd(s.input);
                continue;
            }
            char buffer[16384];
            const ssize_t r = ::read(p.fd, buffer, sizeof buffer);
            if (r <= 0) {
                closeFd(p.fd == s.output ? s.output : s.error);
                continue;
            }
            std::string& into = p.fd == s.output ? result.out : result.err;
            // Reading goes on past the limit so that the child does not block on a full pipe. The
            // size is checked before the append, so the text can exceed the limit by less than one
            // buffer.
            if (into.size() < kMaxOutput) into.append(buffer, static_cast<std::size_t>(r));
        }
    }
    closeFd(s.input);
    closeFd(s.output);
    closeFd(s.error);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A child may close its outputs and keep running, so its end is awaited separately with the
    // time that is left; with none left this is a single check.
    if (!killed && pidfd >= 0 && !waitReadable(pidfd, std::max(left, std::chrono::milliseconds(0)))) {
        ::kill(s.pid, SIGKILL);
        killed = true;
    }
    if (pidfd >= 0) ::close(pidfd);
    // Also needed after a kill, where it collects the -SIGKILL status.
    result.status = reap(s.pid);
    if (killed)
        result.err +=
            "\n[" + launch.argv[0] + " did not end within " + std::to_string(limit.count()) + " s and was killed]";
    return result;
}

Child::Child(Launch launch) {
    Spawned s = spawn(launch, launch.captureErrors && !launch.mergeErrors);
    pid_ = s.pid;
    input_ = s.input;
    output_ = s.output;
    pidfd_ = pidfdOf(pid_);
    // The reader thread owns this descriptor and closes it. It keeps reading beyond 16 MiB and
    // drops the rest, so the child does not block.
    if (s.error >= 0)
        errors_ = std::async(std::launch::async, [fd = s.error] {
            std::string text;
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
                if (n > 0 && text.size() < (16u << 20)) text.append(buffer, static_cast<std::size_t>(n));
            ::close(fd);
            return text;
        });
}

int shell(const std::string& command) {
    // run()'s default limit of 60 s applies, and the output appears only after the command has
    // ended.
    const Result result = run(Launch::program("/bin/sh", {"-c", command}));
    std::cout << result.out;
    std::cerr << result.err;
    return result.status;
}

Child::Child(std::vector<std::string> argv)
    : Child([&] {
          Launch launch;
          launch.argv = std::move(argv);
          return launch;
      }()) {}

Child::~Child() {
    // A helper that reads its input to the end stops by itself now, before the 10 s run out.
    closeInput();
    if (!status_ && !waitFor(std::chrono::seconds(10))) {
        signal(SIGKILL);
        wait();
    }
    closeFd(output_);
    closeFd(pidfd_);
    if (errors_.valid()) errors_.wait();
}

bool Child::write(std::string_view text) {
    while (!text.empty() && input_ >= 0) {
        const ssize_t n = ::write(input_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A pipe may take only part of the text; the loop sends the rest.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return text.empty();
}

void Child::closeInput() { closeFd(input_); }

// One read may bring several lines or part of one, so the surplus stays in buffered_. Output
// "a\nb" gives "a", then "b" at the end of the output, then nullopt.
std::optional<std::string> Child::nextLine() {
    for (;;) {
        const auto newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        char buffer[4096];
        const ssize_t n = output_ >= 0 ? ::read(output_, buffer, sizeof buffer) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (buffered_.empty()) return std::nullopt;
            return std::exchange(buffered_, {});
        }
        buffered_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string Child::readLine() { return nextLine().value_or(""); }

std::string Child::readAll() {
    // nextLine() may have read ahead; those bytes come first.
    std::string out = std::exchange(buffered_, {});
    char buffer[16384];
    for (;;) {
        const ssize_t n = output_ >= 0 ? ::read(output_, buffer, sizeof buffer) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> Child::command(const std::string& line) {
    writeLine(line);
    std::vector<std::string> lines;
    // Uses nextLine() and not readLine(), so a blank line is kept and not taken for the end.
    for (auto out = nextLine(); out && *out != "END"; out = nextLine()) lines.push_back(std::move(*out));
    return lines;
}

void Child::signal(int number) {
    // Sending through the pidfd cannot hit another process that got the same pid later.
    if (!status_ && pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0);
}

int Child::wait() {
    // A child that reads until the end of its input would otherwise never end, and this call would
    // block.
    closeInput();
    if (!status_) status_ = reap(pid_);
    return *status_;
}

bool Child::waitFor(std::chrono::milliseconds timeout) {
    if (status_) return true;
    if (pidfd_ < 0 || !waitReadable(pidfd_, timeout)) return false;
    wait();
    return true;
}

std::string Child::errors() {
    wait();
    // A future gives its value only once, so the text is kept for repeated calls.
    if (!errorText_) errorText_ = errors_.valid() ? errors_.get() : std::string();
    return *errorText_;
}

// A name registered twice keeps the entry registered last.
ChildEntryRegistration::ChildEntryRegistration(const char* name, ChildEntry entry) { entries()[name] = entry; }

void runChildEntryIfAsked(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "--bx-child") != 0) return;
    lifetime::Program program(argc, argv);
    const auto context = makeTestContext();
    const auto found = entries().find(argv[2]);
    if (found == entries().end()) {
        std::cerr << "no child entry point " << argv[2] << "\n";
        program.exit(64);
    }
    // Stays the exit status when the entry point throws a std::exception.
    int status = 70;
    try {
        status = found->second(ChildArguments(argv + 3, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "child entry point " << argv[2] << " failed: " << e.what() << "\n";
    }
    program.exit(status);
}

}  // namespace bxtest
