# CMake generated Testfile for 
# Source directory: /work/wt/foundation/Mac
# Build directory: /work/wt/foundation/build/asan/Mac
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("Common")
