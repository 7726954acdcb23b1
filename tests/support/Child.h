#pragma once

// The children a test starts. Every child is a program exec'd through the child set-up every program of
// the system uses (an empty signal mask, every signal at its default): a forked copy of the test program
// would inherit the locks its threads held at the fork. Bodies a test runs "in another process" are entry
// points of the test program itself (BX_TEST_CHILD), started again by exec.

#include <sys/types.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bxtest {

// How to start a child.
struct Launch {
    std::vector<std::string> argv;  // argv[0] is the program's path unless `path` is given
    std::string path;
    // Set (or, with nullopt, removed) in the child only.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // Runs as this uid, with `group` (else the gid of the uid's number) and the supplementary `groups`:
    // only root can.
    std::optional<uid_t> user;
    std::optional<gid_t> group;
    std::vector<gid_t> groups;
    // Runs in a private mount namespace whose /usr/local is empty (a tmpfs), so the agent's real installed
    // paths can be built without touching the machine's. Exit status kCannotIsolate when that is refused.
    bool installedAgent = false;
    // The child's standard error goes to its standard output (else to run()'s `err`, or to the test's own).
    bool mergeErrors = false;
    // A Child collects the standard error apart (Child::errors()), so that a full pipe never blocks it.
    bool captureErrors = false;
    // Descriptors of the test handed to the child: {test's fd, child's fd}.
    std::vector<std::pair<int, int>> files;

    // A program (a tool or a helper program) with its arguments.
    static Launch program(std::string path, std::vector<std::string> arguments = {});
    // An entry point of the test program (BX_TEST_CHILD(name)) with its arguments.
    static Launch self(const std::string& name, std::vector<std::string> arguments = {});

    Launch& set(std::string name, std::string value);
    Launch& unset(std::string name);
    Launch& as(uid_t uid);
};

// The path of the running test program.
const std::string& testProgram();

// The exit status of a child that could not isolate itself as asked (tests skip on it).
inline constexpr int kCannotIsolate = 77;

// A child's status: its exit code, or minus the signal that ended it (never mistaken for an exit code
// of 128 + signal, which programs that end in order on a signal return).
int statusOf(int waitStatus);

struct Result {
    pid_t pid = -1;
    int status = -1;
    std::string out;
    std::string err;  // empty with mergeErrors
};

// Runs the child to its end with `input` as its standard input. A child still running after `limit` is
// killed (status -SIGKILL, a note in `err`).
Result run(Launch launch, std::string_view input = {}, std::chrono::seconds limit = std::chrono::seconds(60));

// Runs a command line of the test's own making with /bin/sh (its output passed on); the status.
int shell(const std::string& command);

// A child the test talks to: a pipe to its standard input (closing it asks line-driven helpers to stop)
// and one from its standard output. Its standard error is the test's unless merged.
class Child {
public:
    // Throws std::runtime_error when the program cannot be started.
    explicit Child(Launch launch);
    // A program with its arguments (argv[0] its path).
    explicit Child(std::vector<std::string> argv);
    // Closes the input and waits for the child; kills it when it has not ended within 10 s.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // False when the child no longer reads.
    bool write(std::string_view text);
    bool writeLine(const std::string& line) { return write(line + "\n"); }
    void closeInput();
    // One line of output without its newline; "" at the end of the output.
    std::string readLine();
    // The output up to its end.
    std::string readAll();
    // Sends one line and gives the output lines up to the closing "END" line (log lines included); stops
    // early at the end of the output.
    std::vector<std::string> command(const std::string& line);
    // Sends a signal (nothing once the child was reaped).
    void signal(int number);
    // Closes the input and waits for the end; the status (see statusOf). Repeated calls give the same.
    int wait();
    // True once the child has ended (it is then reaped); false while it still runs after `timeout`.
    bool waitFor(std::chrono::milliseconds timeout);
    // Waits for the end; what the child wrote to its standard error (with captureErrors).
    std::string errors();
    // A descriptor that turns readable when the child ends (-1 without a pidfd): to wait in one poll for
    // whichever of several children ends first.
    int endFd() const { return pidfd_; }

private:
    std::optional<std::string> nextLine();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    std::future<std::string> errors_;
    std::optional<std::string> errorText_;
    std::optional<int> status_;
};

// The arguments an entry point is started with.
using ChildArguments = std::vector<std::string>;
using ChildEntry = int (*)(const ChildArguments&);

struct ChildEntryRegistration {
    ChildEntryRegistration(const char* name, ChildEntry entry);
};

// In the test program's main: runs the entry point argv asks for ("--bx-child <name> <arguments>") inside
// a program object and exits; returns when argv asks for none.
void runChildEntryIfAsked(int argc, char** argv);

}  // namespace bxtest

// An entry point of the test program for a body that must run in a process of its own:
//   BX_TEST_CHILD(PlantFifo) { ... arguments[0] ...; return 0; }
// started with bxtest::Launch::self("PlantFifo", {...}). Its return value is the exit status.
#define BX_TEST_CHILD(name)                                                                                   \
    static int bxTestChild_##name(const ::bxtest::ChildArguments& arguments);                                 \
    static const ::bxtest::ChildEntryRegistration bxTestChildRegistration_##name(#name, &bxTestChild_##name); \
    static int bxTestChild_##name([[maybe_unused]] const ::bxtest::ChildArguments& arguments)
