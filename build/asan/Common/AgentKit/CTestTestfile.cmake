# CMake generated Testfile for 
# Source directory: /work/wt/core/Common/AgentKit
# Build directory: /work/wt/core/build/asan/Common/AgentKit
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
