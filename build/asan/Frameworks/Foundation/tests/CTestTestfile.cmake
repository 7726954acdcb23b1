# CMake generated Testfile for 
# Source directory: /work/wt/foundation/Frameworks/Foundation/tests
# Build directory: /work/wt/foundation/build/asan/Frameworks/Foundation/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/foundation/build/asan/Frameworks/Foundation/tests/fw_foundation_tests[1]_include.cmake")
