// console <state folder> [--port <n>]: runs the local console on 127.0.0.1 until SIGTERM or SIGINT. The
// folder holds its authority, certificates, keys, "port", "console.log" and "control.sock".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Program/Program.h"
#include "tools/console/Console.h"
#include "tools/console/core/StateFolder.h"

namespace {

int usage() {
    std::cerr << "usage: console <state folder> [--port <n>]" << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    std::string folderPath;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 0 || value > 65535) program.exit(usage());
            port = int(value);
        } else if (folderPath.empty() && !arg.empty() && arg[0] != '-') {
            folderPath = arg;
        } else {
            program.exit(usage());
        }
    }
    if (folderPath.empty()) program.exit(usage());

    std::shared_ptr<console::Console> server;
    try {
        const console::StateFolder folder(folderPath);
        server = std::make_shared<console::Console>(folder, port);
    } catch (const std::exception& e) {
        std::cerr << "console: " << e.what() << std::endl;
        program.exit(1);
    }
    return program.run([&] {
        server->start();
        lifetime::atEnd(lifetime::Stage::program, [server] { server->stop(); });
        std::cout << "listening " << server->port() << std::endl;
    });
}
