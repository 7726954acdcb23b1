// The main of every test program: the tests run between the program object's start and its orderly end.
#include <gmock/gmock.h>

#include "Frameworks/Program/Program.h"

int main(int argc, char** argv) {
  lifetime::Program program(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  program.exit(RUN_ALL_TESTS());
}
