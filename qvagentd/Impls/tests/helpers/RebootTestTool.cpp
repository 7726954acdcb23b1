// Stands in for the safe-reboot tool in the launch tests. Laid out as <folder>/Tidewake.app/Contents/MacOS/
// Tidewake, it reads what to do from <folder>/behaviour ("exit <status>" or "wait") and writes
// <folder>/record: one "arg <argument>" line per argument, then for the values of -loc and -ico a line
// "file <path> <mode> <uid> <hex bytes>" (or "file <path> missing"). Waiting, it ends on SIGHUP or SIGTERM
// with status 0 and appends "signal <number>" to <folder>/signals.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/Source.h"
#include "Frameworks/Program/Program.h"

namespace fs = std::filesystem;

namespace {

std::string fileLine(const std::string& path) {
    struct stat info {};
    std::ifstream in(path, std::ios::binary);
    if (::lstat(path.c_str(), &info) != 0 || !in) return "file " + path + " missing";
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string hex;
    char digits[3];
    for (const char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(byte));
        hex += digits;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(info.st_mode & 07777));
    return "file " + path + " " + mode + " " + std::to_string(info.st_uid) + " " + hex;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path().parent_path();
    std::string behaviour;
    std::getline(std::ifstream(folder / "behaviour"), behaviour);

    std::string record;
    for (int i = 1; i < argc; ++i) record += std::string("arg ") + argv[i] + "\n";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-loc" || std::string(argv[i]) == "-ico") record += fileLine(argv[i + 1]) + "\n";
    // Whole or not at all: the test reads it as soon as it exists.
    std::ofstream(folder / "record.part", std::ios::binary) << record;
    fs::rename(folder / "record.part", folder / "record");

    if (behaviour.rfind("exit ", 0) == 0) program.exit(std::atoi(behaviour.c_str() + 5));
    const auto queue = dispatch::Queue::createSerial("reboot-test-tool.signals");
    std::vector<dispatch::SourcePtr> sources;
    for (const int signo : {SIGHUP, SIGTERM}) {
        auto source = dispatch::Source::createSignal(signo, queue);
        source->setEventHandler([&program, &folder, signo] {
            std::ofstream(folder / "signals", std::ios::app) << "signal " << signo << "\n";
            program.requestShutdown(0);
        });
        source->resume();
        sources.push_back(std::move(source));
    }
    std::ofstream(folder / "waiting") << "\n";
    return program.run([] {});
}
