// The main of every test program: the tests run between the program object's start and its orderly end.
// Started as "--bx-child <name> …", it runs that child entry point instead (see Child.h).
#include <gmock/gmock.h>

#include "Frameworks/Program/Program.h"
#include "tests/support/Child.h"

int main(int argc, char** argv) {
    bxtest::runChildEntryIfAsked(argc, argv);
    lifetime::Program program(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    program.exit(RUN_ALL_TESTS());
}
