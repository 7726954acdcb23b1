// A second process for the atomic-write tests. "hold <target>": starts a replacement, says "ready" and
// waits to be killed mid-write. "write <target>": replaces the target once. "defaults <folder> <p> <n>":
// sets keys p<p>k0 … p<p>k<n-1> of the suite "shared" in <folder>.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Frameworks/Foundation/AtomicFile.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Foundation/UserDefaults.h"
#include "Frameworks/Program/Program.h"

static int run(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "defaults") == 0) {
        auto d = ns::UserDefaults::initWithSuiteName("shared", argv[2]);
        const int keys = std::atoi(argv[4]);
        for (int k = 0; k < keys; ++k)
            if (!d->setObject(k, std::string("p") + argv[3] + "k" + std::to_string(k))) return 1;
        return 0;
    }
    if (argc != 3) return 64;
    const std::string data(4096, 'x');
    if (std::strcmp(argv[1], "hold") == 0) {
        auto file = ns::AtomicFile::create(argv[2], 0600);
        if (!file || !file->write(data.data(), data.size())) return 1;
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) ::pause();
    }
    if (std::strcmp(argv[1], "write") == 0)
        return ns::writeDataToFileAtomically(ns::Data(data.begin(), data.end()), argv[2]) ? 0 : 1;
    return 64;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(run(argc, argv));
}
