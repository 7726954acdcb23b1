// sudo: only "-n -u #<uid> <program> [arguments]" and only for root. It takes on the account of that uid (its
// groups, gid and uid), sets HOME, USER, LOGNAME and SHELL to the account's and keeps the rest of the
// environment (launchctl asuser gave it the user's display), then becomes the program in place: no child
// stays between, so a signal sent to whoever started sudo reaches the program itself. Anything else is one
// line on standard error and status 1; it never asks for a password.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Program/Program.h"

extern char** environ;

namespace {

int refuse(const std::string& why) {
    std::cerr << "sudo: " << why << "\n";
    return 1;
}

int runProgram(const std::vector<std::string>& arguments) {
    if (arguments.size() < 4 || arguments[0] != "-n" || arguments[1] != "-u" || arguments[2].size() < 2 ||
        arguments[2][0] != '#')
        return refuse("usage: sudo -n -u #<uid> <program> [arguments]");
    const std::string number = arguments[2].substr(1);
    if (number.size() > 10 || number.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(number) > 0xfffffffeul)
        return refuse("not a user id: " + arguments[2]);
    if (::geteuid() != 0) return refuse("only root may run programs as another user");
    const auto uid = static_cast<uid_t>(std::stoul(number));
    passwd account{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &account, buffer.data(), buffer.size(), &found) != 0 || !found)
        return refuse("unknown user: " + arguments[2]);
    const std::string name = account.pw_name;
    const std::string home = account.pw_dir;
    const std::string shell = account.pw_shell && *account.pw_shell ? account.pw_shell : "/bin/sh";
    // Groups first, then the gid, the uid last: once the uid is dropped the others can no longer be changed.
    if (::initgroups(name.c_str(), account.pw_gid) != 0)
        return refuse(std::string("initgroups: ") + std::strerror(errno));
    if (::setgid(account.pw_gid) != 0) return refuse(std::string("setgid: ") + std::strerror(errno));
    if (::setuid(uid) != 0) return refuse(std::string("setuid: ") + std::strerror(errno));

    std::vector<std::string> environment;
    for (char** variable = environ; variable && *variable; ++variable) {
        const std::string text = *variable;
        const std::string key = text.substr(0, text.find('='));
        if (key != "HOME" && key != "USER" && key != "LOGNAME" && key != "SHELL") environment.push_back(text);
    }
    environment.push_back("HOME=" + home);
    environment.push_back("USER=" + name);
    environment.push_back("LOGNAME=" + name);
    environment.push_back("SHELL=" + shell);
    std::vector<std::string> command(arguments.begin() + 3, arguments.end());
    std::vector<char*> argv, envp;
    for (auto& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::cout.flush();
    std::cerr.flush();
    // The program starts as a child of ours would: an empty mask, every signal at its default.
    lifetime::resetSignalsInChild();
    ::execvpe(argv[0], argv.data(), envp.data());
    return refuse(command.front() + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)));
}
