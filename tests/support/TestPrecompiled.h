// Precompiled once for every test program (cmake/Project.cmake, BX_TEST_PCH): the headers nearly every test
// file parses. A test batch at -O0 spent most of its CPU parsing them again. Only headers whose inline code
// leaves few templates to instantiate belong here: clang instantiates those in every batch that uses the
// header, whether the batch needs them or not (nlohmann/json.hpp cost a small batch 2 s that way, <cmath>
// and so <random> about 1 s).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <source_location>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "Common/PlatformKit/core/BXFormat.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/core/XmlReader.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/Log/Handle.h"
#include "Frameworks/Log/Log.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCInterface.h"
#include "tests/support/Child.h"
#include "tests/support/TempDir.h"
