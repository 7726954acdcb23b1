# CMake generated Testfile for 
# Source directory: /work/wt/foundation
# Build directory: /work/wt/foundation/build/asan
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("Common")
subdirs("Frameworks")
subdirs("Mac")
subdirs("bench")
subdirs("tools")
