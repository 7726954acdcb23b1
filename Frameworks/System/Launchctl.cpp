/*
 * Turns a launchctl command line into one request to the supervisor over its Unix socket, prints
 * the answer and hands back its status as the exit status. runLaunchctl checks the shape of the
 * arguments first, then the caller's identity, and only then lets ask connect, send and wait for
 * the reply. asuser takes another path: it talks to no supervisor, but builds the user's
 * environment with userEnvironment and replaces this process with the command, so it returns only
 * on failure.
 */
#include "Frameworks/System/Launchctl.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/System/LaunchControl.h"
#include "Frameworks/System/Sessions.h"

extern char** environ;

namespace sys::launchd {

namespace {

constexpr const char* kUsage =
    "usage: launchctl bootstrap system <file> | bootout system <file> | bootout system/<label> | "
    "print system/<label> | kickstart [-k] system/<label> | asuser <uid> <command> [arguments]";

int usage(std::ostream& error) {
    error << kUsage << "\n";
    return kStatusUsage;
}

// "system/<label>" -> label; empty when the target is not of the system domain.
std::string systemLabel(const std::string& target) {
    constexpr std::string_view prefix = "system/";
    // "system/" alone is no longer than the prefix, so it yields "" just as "user/a" does, while
    // "system/a" yields "a". The caller takes the empty result as a usage error.
    return target.rfind(prefix, 0) == 0 && target.size() > prefix.size() ? target.substr(prefix.size()) : "";
}

// The supervisor has a working directory of its own, so a relative path must be resolved here:
// "a.plist" given in /etc becomes "/etc/a.plist". When that fails the path goes out as typed.
std::string absolute(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    std::error_code ec;
    const auto made = std::filesystem::absolute(path, ec);
    return ec ? path : made.string();
}

// One request, one answer. Status and text of the answer, or kStatusFailed and why not.
std::pair<int, std::string> ask(const std::filesystem::path& socketPath, const ns::Dictionary& request) {
    const auto bytes = encodeControlMessage(request);
    if (!bytes) return {kStatusFailed, "the request cannot be written"};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    // The terminating zero must fit too, hence >=: with the 108 bytes Linux has here, the longest
    // path is 107.
    if (path.size() >= sizeof address.sun_path) return {kStatusFailed, path + ": the path is too long"};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {kStatusFailed, std::string("socket: ") + std::strerror(errno)};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {kStatusFailed, "no supervisor answers on " + path + ": " + std::strerror(errno)};
    ucred peer{};
    socklen_t length = sizeof peer;
    // Asked before the first byte is sent, so a request goes only to a socket that root serves.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0)
        return {kStatusFailed, path + " is not served by root"};
    // send may take only part of the message, so the loop goes on from what was taken.
    // MSG_NOSIGNAL turns a closed peer into an error to report instead of a SIGPIPE that would end
    // the program without a word.
    for (std::size_t sent = 0; sent < bytes->size();) {
        const ssize_t n = ::send(fd, bytes->data() + sent, bytes->size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {kStatusFailed, std::string("the supervisor went away: ") + std::strerror(errno)};
        sent += static_cast<std::size_t>(n);
    }
    ControlMessageReader reader;
    char buffer[16384];
    std::string why;
    // No time limit applies here: the answer to a bootout or a kickstart -k of a running job comes
    // only after its process has ended.
    while (!reader.complete()) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {kStatusFailed, "the supervisor closed the connection without an answer"};
        if (!reader.add(buffer, static_cast<std::size_t>(n), &why)) return {kStatusFailed, why};
    }
    const auto reply = reader.decode(&why);
    if (!reply) return {kStatusFailed, why};
    const auto status = reply->find("status");
    const auto text = reply->find("text");
    if (status == reply->end() || !status->second.int64Value())
        return {kStatusFailed, "the supervisor's answer has no status"};
    return {static_cast<int>(*status->second.int64Value()),
            text != reply->end() && text->second.isString() ? *text->second.string() : ""};
}

int asUser(const std::vector<std::string>& arguments, std::ostream& error) {
    if (arguments.size() < 3) {
        error << kUsage << "\n";
        return kAsUserFailed;
    }
    if (::geteuid() != 0) {
        error << "launchctl: asuser must be run as root\n";
        return kAsUserFailed;
    }
    const std::string& text = arguments[1];
    unsigned long uid = 0;
    // The tests run left to right, so stoul sees only digits, at most ten; without that "12a"
    // would be read as 12. The bound refuses 4294967295, which as a uid_t equals -1, the value
    // system calls take for "no id".
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
        (uid = std::stoul(text)) > 0xfffffffeul) {
        error << "launchctl: not a user id: " << text << "\n";
        return kAsUserFailed;
    }
    passwd account{};
    passwd* found = nullptr;
    // The strings of account point into this buffer, so it has to outlive the environment and the
    // chdir below.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(static_cast<uid_t>(uid), &account, buffer.data(), buffer.size(), &found) != 0 || !found) {
        error << "launchctl: no user with uid " << uid << "\n";
        return kAsUserFailed;
    }
    std::vector<std::string> current;
    for (char** variable = environ; variable && *variable; ++variable) current.emplace_back(*variable);
    auto environment = userEnvironment(current, static_cast<unsigned>(uid), account.pw_name, account.pw_dir,
                                       account.pw_shell && *account.pw_shell ? account.pw_shell : "/bin/sh");
    if (::chdir(account.pw_dir) != 0 && ::chdir("/") != 0) {
        error << "launchctl: cannot change to " << account.pw_dir << ": " << std::strerror(errno) << "\n";
        return kAsUserFailed;
    }
    std::vector<std::string> command(arguments.begin() + 2, arguments.end());
    std::vector<char*> argv, envp;
    // The pointers lead into command and environment, so neither vector nor its strings may change
    // before the exec.
    for (auto& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    // A successful exec discards this process's memory, and with it any output still buffered in
    // the streams.
    std::cout.flush();
    error.flush();
    // The command starts as a child of ours would: an empty mask, every signal at its default.
    lifetime::resetSignalsInChild();
    ::execvpe(argv[0], argv.data(), envp.data());
    // Kept at once, as writing the message may change errno.
    const int failure = errno;
    error << "launchctl: " << command.front() << ": " << std::strerror(failure) << "\n";
    return failure == ENOENT || failure == ENOTDIR ? kAsUserNotFound : kAsUserCannotRun;
}

}  // namespace

std::vector<std::string> userEnvironment(const std::vector<std::string>& environment, unsigned uid,
                                         const std::string& name, const std::string& home, const std::string& shell,
                                         const std::filesystem::path& runtimeRoot,
                                         const std::filesystem::path& logindRoot) {
    std::vector<std::string> result;
    // The caller's values are dropped before the user's are appended, so no name replaced below
    // stands there twice. An entry without "=" is compared whole.
    for (const auto& variable : environment) {
        const std::string key = variable.substr(0, variable.find('='));
        if (key == "HOME" || key == "USER" || key == "LOGNAME" || key == "SHELL" || key == "XDG_RUNTIME_DIR" ||
            key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "XAUTHORITY")
            continue;
        result.push_back(variable);
    }
    result.push_back("HOME=" + home);
    result.push_back("USER=" + name);
    result.push_back("LOGNAME=" + name);
    result.push_back("SHELL=" + shell);
    const auto runtime = runtimeRoot / std::to_string(uid);
    struct stat info {};
    // lstat does not follow a link, so a link named after the uid fails the folder test and the
    // variable stays unset.
    if (::lstat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid)
        result.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    // The user's own display only: the caller's (root's) never passes.
    for (auto& variable : sessionDisplayVariables(uid, home, SessionSources{logindRoot, runtimeRoot}))
        result.push_back(std::move(variable));
    return result;
}

int runLaunchctl(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& error,
                 const std::filesystem::path& controlSocket) {
    if (arguments.empty()) return usage(error);
    const std::string& command = arguments[0];
    if (command == "asuser") return asUser(arguments, error);

    ns::Dictionary request;
    if (command == "bootstrap" && arguments.size() == 3 && arguments[1] == "system") {
        request = {{"command", ns::Value("bootstrap")}, {"path", ns::Value(absolute(arguments[2]))}};
    } else if (command == "bootout" && arguments.size() == 3 && arguments[1] == "system") {
        request = {{"command", ns::Value("bootout")}, {"path", ns::Value(absolute(arguments[2]))}};
    } else if ((command == "bootout" || command == "print") && arguments.size() == 2 &&
               !systemLabel(arguments[1]).empty()) {
        request = {{"command", ns::Value(command)}, {"label", ns::Value(systemLabel(arguments[1]))}};
    } else if (command == "kickstart" && (arguments.size() == 2 || (arguments.size() == 3 && arguments[1] == "-k")) &&
               !systemLabel(arguments.back()).empty()) {
        // "kill" follows from the count: "kickstart -k system/a" has three arguments and gives
        // true, "kickstart system/a" has two and gives false.
        request = {{"command", ns::Value("kickstart")},
                   {"label", ns::Value(systemLabel(arguments.back()))},
                   {"kill", ns::Value(arguments.size() == 3)}};
    } else {
        return usage(error);
    }
    // Tested after the shape of the arguments, so a mistyped command gives the usage status to any
    // caller.
    if (::geteuid() != 0) {
        error << "launchctl: must be run as root\n";
        return kStatusFailed;
    }
    const auto [status, text] = ask(controlSocket, request);
    if (status == kStatusOK) {
        out << text;
        return kStatusOK;
    }
    // An error must stay on one line whatever the supervisor's text holds; the text of a success
    // keeps its line breaks.
    std::string line = text;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    error << "launchctl: " << line << "\n";
    return status;
}

}  // namespace sys::launchd
