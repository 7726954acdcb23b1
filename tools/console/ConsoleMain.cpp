// console <state folder> [--port <n>] [--checkin-interval <seconds>] [--telemetry]: runs the local console on
// 127.0.0.1 until SIGTERM or SIGINT. The folder holds its authority, certificates, keys, "port", "console.log"
// and "control.sock". The default policy checks in every hour unless told otherwise (at least 60 s);
// --telemetry also serves the agent's telemetry ingestion hosts (see GET /identity on the control socket);
// --signing-identity <folder> signs engine packages with that code-signing identity instead of the build's.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tools/console/Console.h"
#include "tools/console/core/StateFolder.h"

namespace {

int usage() {
    std::cerr << "usage: console <state folder> [--port <n>] [--checkin-interval <seconds>] [--telemetry] "
                 "[--signing-identity <folder>]"
              << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context;
    std::string folderPath;
    console::ConsoleOptions options;
    const auto number = [&](const char* text, long lowest, long highest) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end == text || *end != '\0' || value < lowest || value > highest) program.exit(usage());
        return value;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            options.port = int(number(argv[++i], 0, 65535));
        } else if (arg == "--checkin-interval" && i + 1 < argc) {
            options.checkInIntervalSeconds = number(argv[++i], 60, 366L * 86400);
        } else if (arg == "--telemetry") {
            options.telemetry = true;
        } else if (arg == "--signing-identity" && i + 1 < argc) {
            options.signingIdentity = argv[++i];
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
        server = std::make_shared<console::Console>(folder, options);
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
