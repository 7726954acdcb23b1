# CMake generated Testfile for 
# Source directory: /work/wt/foundation/tools
# Build directory: /work/wt/foundation/build/asan/tools
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
