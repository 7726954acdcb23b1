# CMake generated Testfile for 
# Source directory: /work/wt/core/Common/PlatformKit/core/tests
# Build directory: /work/wt/core/build/asan/Common/PlatformKit/core/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/core/build/asan/Common/PlatformKit/core/tests/pk_core_tests[1]_include.cmake")
