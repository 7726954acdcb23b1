// open: hands a file to the desktop's opener (xdg-open on the PATH); fails when there is none.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Utility/CommandLine.h"

static std::filesystem::path findOpener() {
    const char* path = std::getenv("PATH");
    // An unset PATH counts as an empty one: the loop never starts and the empty path returned
    // tells the caller that there is no opener.
    std::string_view folders = path ? path : "";
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        // Without a colon the whole rest was the folder, so the view is emptied to end the loop.
        // "/a:/b" yields "/a" and then "/b".
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        // Only absolute folders: a relative one would depend on the working folder.
        if (folder.empty() || folder.front() != '/') continue;
        const std::filesystem::path candidate = std::filesystem::path(folder) / "xdg-open";
        // The first match wins, so the order of the folders in PATH decides.
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

static int runProgram(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: open <file>\n";
        return 1;
    }
    const auto opener = findOpener();
    if (opener.empty()) {
        std::cerr << "open: no desktop opener for " << argv[1] << "\n";
        return 1;
    }
    CommandLine runner;
    const int32_t status = runner.run(ns::URL::fileURLWithPath(opener.string()), std::vector<std::string>{argv[1]});
    // A negative status from the runner becomes 1; zero and positive values are passed on as this
    // program's own status.
    return status < 0 ? 1 : status;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context;
    program.exit(runProgram(argc, argv));
}
