// A program that answers the leak checker with the toolkit's list and drops memory on purpose: in mode
// "toolkit" memory the toolkit's base library allocated, in mode "own" memory of its own code.
#include <glib.h>

#include <cstdlib>
#include <string>

#include "Frameworks/Program/Program.h"
#include "Frameworks/Program/ToolkitLeakSuppressions.h"

extern "C" const char* __lsan_default_suppressions() { return lifetime::kToolkitLeakSuppressions; }

namespace {

void* volatile g_kept;

// Many blocks, each pointer overwritten by the next: a register or stack slot may still hold the last one,
// never all of them.
__attribute__((noinline)) void dropBlocks(bool toolkit) {
    for (int i = 0; i < 64; ++i) g_kept = toolkit ? g_malloc(100 + i) : std::malloc(100 + i);
    g_kept = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "toolkit" && mode != "own") program.exit(64);
    dropBlocks(mode == "toolkit");
    program.exit(0);
}
