// logger: files each line of standard input in the unified log under the tag ("-t <tag>", category of the
// subsystem "logger"); "-s" also copies each line to standard error. The platform's tool needs a syslog
// socket this machine may lack, and a script whose output it takes would die on its first line then.
#include <cstring>
#include <iostream>
#include <string>

#include "Frameworks/Log/Log.h"
#include "Frameworks/Program/Program.h"

static int runProgram(int argc, char* argv[]) {
    bool toStandardError = false;
    std::string tag = "logger";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-s") == 0) {
            toStandardError = true;
        } else if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
            tag = argv[++i];
        } else {
            std::cerr << "usage: logger [-s] [-t tag]\n";
            return 1;
        }
    }
    const oslog::Log log = oslog::create("logger", tag);
    const auto file = [&](const std::string& line) {
        oslog::write(log, oslog::Type::Default, line);
        if (toStandardError) std::cerr << tag << ": " << line << '\n' << std::flush;
    };
    // A line longer than a record holds is filed in pieces, so no input grows this program without bound.
    std::string line;
    for (int c; (c = std::cin.get()) != EOF;) {
        if (c == '\n') {
            file(line);
            line.clear();
        } else if (line.push_back(static_cast<char>(c)); line.size() >= oslog::kMaxMessageBytes) {
            file(line);
            line.clear();
        }
    }
    if (!line.empty()) file(line);
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
