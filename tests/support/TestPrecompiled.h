// Precompiled once for every test program (cmake/Project.cmake, BX_TEST_PCH): the headers nearly every test
// file parses. A test batch at -O0 spent most of its CPU parsing them again.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/Child.h"
#include "tests/support/TempDir.h"
