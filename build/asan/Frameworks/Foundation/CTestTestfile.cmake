# CMake generated Testfile for 
# Source directory: /work/wt/foundation/Frameworks/Foundation
# Build directory: /work/wt/foundation/build/asan/Frameworks/Foundation
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("tests")
