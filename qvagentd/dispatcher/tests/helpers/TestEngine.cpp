// A command-line engine for the dispatch tests. Its arguments steer it: "touch=<path>" creates the file when
// it starts, "wait=<path>" waits until that file exists, "print=<n>" writes n characters ("0123456789"
// repeated) instead of the echo, "exit=<code>" sets the exit status. Without "print=" it echoes every
// argument in brackets ("[a][][b]"), so empty arguments show.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Frameworks/Program/Program.h"

namespace {

std::string valueOf(const std::string& argument, const std::string& key) {
    return argument.rfind(key + "=", 0) == 0 ? argument.substr(key.size() + 1) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    int status = 0;
    long print = -1;
    std::string echo;
    for (const std::string& argument : arguments) {
        echo += "[" + argument + "]";
        if (auto path = valueOf(argument, "touch"); !path.empty()) std::ofstream(path) << "started\n";
        if (auto value = valueOf(argument, "print"); !value.empty()) print = std::atol(value.c_str());
        if (auto value = valueOf(argument, "exit"); !value.empty()) status = std::atoi(value.c_str());
    }
    for (const std::string& argument : arguments)
        if (auto path = valueOf(argument, "wait"); !path.empty())
            while (access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (print >= 0)
        for (long i = 0; i < print; ++i) std::fputc('0' + int(i % 10), stdout);
    else
        std::fputs(echo.c_str(), stdout);
    std::fflush(stdout);
    program.exit(status);
}
