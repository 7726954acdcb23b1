# CMake generated Testfile for 
# Source directory: /work/wt/foundation/Mac/Common
# Build directory: /work/wt/foundation/build/asan/Mac/Common
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
