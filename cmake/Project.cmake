# Shared build rules: build types, warnings, and helpers every folder uses.

option(BX_FUZZ "Build libFuzzer targets (needs clang)" OFF)
# Benchmarks are measured in Release builds only; the sanitizer build CI makes would only compile them.
if(CMAKE_BUILD_TYPE STREQUAL "Asan")
  option(BX_BENCH "Build benchmarks under bench/" OFF)
else()
  option(BX_BENCH "Build benchmarks under bench/" ON)
endif()

# ccache with the repository root as its base folder: paths below it are hashed relative to the build
# folder, not as absolute paths of one checkout. The sloppiness lets it cache the files that use the test
# programs' precompiled header (BX_TEST_PCH).
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(_ccache_env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_SLOPPINESS=pch_defines,time_macros)
  set(CMAKE_C_COMPILER_LAUNCHER env ${_ccache_env} ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER env ${_ccache_env} ${CCACHE_PROGRAM})
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Asan CACHE STRING "Build type" FORCE)
endif()

# Asan: AddressSanitizer + UndefinedBehaviorSanitizer, what scripts/test builds. Line tables only by
# default (sanitizer reports keep file and line): full debug information cost about a quarter of the
# compile time. BX_FULL_DEBUG_INFO=ON adds variables and types for a debugger.
option(BX_FULL_DEBUG_INFO "Asan build with full debug information" OFF)
set(_bx_san "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
if(BX_FULL_DEBUG_INFO)
  set(_bx_debug "-g")
else()
  set(_bx_debug "-g1")
endif()
# Libraries and programs at -O1: -O0 compiled them a third faster but made objects three times larger, links
# twice as long and the sanitized tests a quarter slower (docs/design/build.md, "The sanitizer build's steps").
set(BX_ASAN_OPT "-O1" CACHE STRING "Optimisation of libraries and programs in the Asan build")
# What only clang needs. It instruments every frame for the use-after-return check, which runs only when
# ASAN_OPTIONS asks for it (detect_stack_use_after_return; off by default and in scripts/test): the dead
# instrumentation cost about 7 % of a library's compile CPU. And it links UBSan's C++ part (the vptr check's
# symbols) only into programs linked as C++; a C program that loads a C++ library (an engine over the engine
# SDK) needs it too.
set(_bx_san_compile "${_bx_san}")
set(_bx_san_exe "${_bx_san}")
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  string(APPEND _bx_san_compile " -fsanitize-address-use-after-return=never")
  # Each address check as a call into the runtime rather than inline code: the same checks, but the back
  # end of an -O1 library batch had a fifth to a quarter less to do, and the tests ran no slower.
  string(APPEND _bx_san_compile " -fsanitize-address-outline-instrumentation")
  string(APPEND _bx_san_exe " -fsanitize-link-c++-runtime -lstdc++")
endif()
set(CMAKE_C_FLAGS_ASAN "${BX_ASAN_OPT} ${_bx_debug} ${_bx_san_compile}" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_ASAN "${BX_ASAN_OPT} ${_bx_debug} ${_bx_san_compile}" CACHE STRING "" FORCE)
# Test programs and the programs the tests install are linked as fixed-address executables: a position-
# independent one applies about 900,000 relative relocations at every start (half of an empty test
# program's start-up CPU), and the suite starts thousands of processes. Objects stay position-independent
# (shared libraries link them); Release programs stay PIE.
set(CMAKE_EXE_LINKER_FLAGS_ASAN "${_bx_san_exe} -no-pie" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "${_bx_san}" CACHE STRING "" FORCE)

add_compile_options(-Wall -Wextra)
# Each function and object in a section of its own in Release, so that the short-lived tools' unused-section
# removal reaches inside the kit's libraries (and the shared libraries only that code needed drop out).
add_compile_options($<$<CONFIG:Release>:-ffunction-sections> $<$<CONFIG:Release>:-fdata-sections>)

# lld links a sanitized test program in half the CPU of the default linker (2.0 s against 4.4 s for
# pk_core_tests); about 110 programs are linked. See docs/design/build.md, "The sanitizer build's steps".
find_program(BX_LLD ld.lld)
if(BX_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Thin static libraries with llvm-ar (the clang sanitizer build): the archive names its objects instead of
# holding a copy, and llvm-ar writes the symbol index itself, so no ranlib runs. Half the CPU of the archive
# steps and a tenth of their bytes (docs/design/build.md, "The sanitizer build's steps"). The archives are
# only read by this folder's links; nothing installs or ships them.
if(CMAKE_AR MATCHES "llvm-ar")
  foreach(_lang C CXX)
    set(CMAKE_${_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${_lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${_lang}_ARCHIVE_FINISH "")
  endforeach()
endif()

# Fuzz builds (developers only, never CI): clang instruments everything for libFuzzer with ASan and
# UBSan; each folder's fuzz/ targets are built by `--target fuzz`. See docs/design/fuzzing.md.
if(BX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BX_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang 14 with libstdc++ 12 has no std::source_location (BXLog's trace wrappers use it).
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/SourceLocationShim.h>")
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false positives for these at -O1 with sanitizers.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
  # And, in optimised builds, for libstdc++'s own inlined string concatenation and byte-vector comparison
  # (impossible sizes in memcpy/memcmp bounds); none of them points into our code.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict> $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overread>)
endif()

# Adds every direct subfolder that has a CMakeLists.txt (tests/ and fuzz/ excepted: the folder
# that owns them adds them). Targets may link libraries defined in folders added later.
function(bx_add_subdirectories)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(_child IN LISTS _children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt
       AND NOT _child STREQUAL "tests" AND NOT _child STREQUAL "fuzz")
      add_subdirectory(${_child})
    endif()
  endforeach()
endfunction()

# Libraries compile their files in batches too: a clean sanitizer build spent most of its CPU parsing,
# optimising and generating the same Foundation and standard-library templates once per file. A file whose
# file-local names clash with a neighbour's is kept out (bx_library's ALONE).
option(BX_UNITY_LIBRARIES "Compile the files of each library together" ON)
set(BX_UNITY_LIBRARY_BATCH 8 CACHE STRING "Files per unity batch of a library")
# ONE_BATCH: all the files in one batch. Each batch parses the shared headers again, while the back end, most
# of a batch's cost at -O1, is the same either way: for a library whose files go together without a clash,
# one batch costs less CPU, and CI counts CPU, not wall time.
function(bx_unity name)
  cmake_parse_arguments(A "ONE_BATCH" "" "" ${ARGN})
  if(BX_UNITY_LIBRARIES)
    set(_batch ${BX_UNITY_LIBRARY_BATCH})
    if(A_ONE_BATCH)
      set(_batch 0)
    endif()
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${_batch})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endif()
endfunction()

# bx_library(<name> [ONE_BATCH] [SOURCES ...] [LIBS ...] [ALONE ...])  one static library for one folder.
# Without SOURCES it takes every .cpp/.c of the folder itself, so adding a file needs no edit here. ALONE
# names the files compiled on their own, outside the unity batches (file-local names that clash with a
# neighbour's); ONE_BATCH compiles the others in one batch (bx_unity).
function(bx_library name)
  cmake_parse_arguments(A "ONE_BATCH" "" "SOURCES;LIBS;ALONE" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  if(A_ONE_BATCH)
    bx_unity(${name} ONE_BATCH)
  else()
    bx_unity(${name})
  endif()
  if(A_ALONE)
    set_source_files_properties(${A_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt)
    add_subdirectory(tests)
  endif()
  if(BX_FUZZ AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/CMakeLists.txt)
    add_subdirectory(fuzz)
  endif()
endfunction()

# Test programs compile their files in batches (unity builds): most of a test file's cost is optimising
# and generating the same GoogleTest and library templates again. See docs/design/build.md, "Unity batches".
option(BX_UNITY_TESTS "Compile the files of each test program together" ON)
set(BX_UNITY_BATCH 8 CACHE STRING "Files per unity batch of a test program")

# Test programs share one precompiled header (tests/support/TestPrecompiled.h, made by bx_test_pch): a test
# batch at -O0 is two thirds front end, most of it GoogleTest and the standard library. clang only: that is
# where it was measured (docs/design/build.md, "The test programs' own sources"). Templates are not
# instantiated into the header: that made every batch slower.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  option(BX_TEST_PCH "Test programs share one precompiled header" ON)
else()
  set(BX_TEST_PCH OFF)
endif()

# The flags of a test program's own files (and of the precompiled header they share, which must match).
function(bx_test_compile_options name)
  # The sanitizer build compiles a test program's own files unoptimised: optimising them was half of their
  # compile time, and the code under test (the libraries) keeps the build type's optimisation.
  if(CMAKE_BUILD_TYPE STREQUAL "Asan")
    target_compile_options(${name} PRIVATE -O0)
  endif()
  set_target_properties(${name} PROPERTIES PCH_INSTANTIATE_TEMPLATES OFF)
endfunction()
if(BX_TEST_PCH)
  # Made with a test program's flags: it links what every test program links.
  add_library(bx_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/TestPrecompiled.cpp)
  target_link_libraries(bx_test_pch PRIVATE bx_test_support)
  target_precompile_headers(bx_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/TestPrecompiled.h)
  bx_test_compile_options(bx_test_pch)
  # No time stamp in the header: ccache would not cache the files that use it.
  target_compile_options(bx_test_pch PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  # The programs are compiled as position-independent executables, not as a library's objects.
  set_target_properties(bx_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  if(CMAKE_POSITION_INDEPENDENT_CODE)
    target_compile_options(bx_test_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  endif()
endif()

# bx_add_test_program(<name> [NO_UNITY] [NO_PCH] [SOURCES ...] [LIBS ...] [ISOLATE <patterns>] [CASE_TIMEOUT <s>])  one GoogleTest
# program, each of its cases a CTest test. Without SOURCES it takes every .cpp of the tests/ folder it is
# called from. It links the test-support library (tests/support), whose main runs the tests inside the
# program object and starts the program's own child entry points. The cases run together in one process
# of the program (cmake/TestDiscovery.cmake); ISOLATE names, as GoogleTest filter patterns ("Suite.*"),
# the cases that need a process of their own: they change what the process holds for good (signal
# dispositions, the working folder, credentials, namespaces) or fork it. CASE_TIMEOUT (BX_CASE_TIMEOUT of
# the calling folder, else 120 s) bounds each shared case: a suite whose cases share a costly set-up (an installed agent, a console) and
# take longer than 120 s each keeps them in one process with one set-up rather than isolating them. NO_PCH
# leaves out the shared precompiled header, for a program whose libraries bring flags of their own
# (-pthread, target features): clang refuses the header there.
find_program(BX_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(BX_PYTHON3 python3 REQUIRED)
function(bx_add_test_program name)
  cmake_parse_arguments(A "NO_UNITY;NO_PCH" "CASE_TIMEOUT" "SOURCES;LIBS;ISOLATE" ${ARGN})
  if(NOT A_CASE_TIMEOUT AND BX_CASE_TIMEOUT)
    set(A_CASE_TIMEOUT ${BX_CASE_TIMEOUT})
  elseif(NOT A_CASE_TIMEOUT)
    set(A_CASE_TIMEOUT 120)
  endif()
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} bx_test_support)
  if(BX_UNITY_TESTS AND NOT A_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BX_UNITY_BATCH})
    # A batch includes its files, so GCC takes their fixtures in anonymous namespaces for a header's.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  bx_test_compile_options(${name})
  if(BX_TEST_PCH AND NOT A_NO_PCH)
    target_precompile_headers(${name} REUSE_FROM bx_test_pch)
  endif()
  # The isolation variables keep test runs out of the machine's own log store, preferences, keychains,
  # notification and XPC folders and out of the test configuration in root's home. Each program publishes
  # in an XPC domain of its own: programs running side by side publish the same service names (the
  # control, updater and engine SDK services), and a second publisher would find the name taken and its
  # clients served by the other program. Its root is short and in /tmp, as the domains tests make
  # themselves: a socket's path (root, domain, a name of up to 70 characters) must stay under 108 bytes
  # wherever the tree is cloned.
  string(SHA1 _xpc_root "${CMAKE_BINARY_DIR}/${name}")
  string(SUBSTRING "${_xpc_root}" 0 12 _xpc_root)
  set(_env "BX_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}"
           "BX_LOG_STORE=${CMAKE_BINARY_DIR}/test-log-store"
           "BX_PREFERENCES_DIR=${CMAKE_BINARY_DIR}/test-preferences"
           "BX_NOTIFICATION_DIR=${CMAKE_BINARY_DIR}/test-notifications"
           "BX_XPC_ROOT=/tmp/bxt-${_xpc_root}"
           "BX_SYSTEM_KEYCHAIN_DIR=${CMAKE_BINARY_DIR}/test-keychains"
           "BX_ADMIN_TRUST_DIR=${CMAKE_BINARY_DIR}/test-keychains/AdminTrust"
           "BX_TEST_CONFIGURATION_HOME=${CMAKE_BINARY_DIR}/test-home")
  # Joined by "|": a list would be split on its way through the discovery function's arguments.
  list(JOIN _env "|" _env)
  list(JOIN A_ISOLATE ":" _isolate)
  # Discovery when CTest starts (the program is listed again when it is newer than its list), the tests'
  # file chosen by the mode (shared or one process a case).
  set(_base ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(GENERATE OUTPUT ${_base}_include.cmake CONTENT
"set(_tests \"${_base}_tests-\$ENV{BX_TEST_PROCESS_PER_CASE}.cmake\")
if(DEFINED ENV{BX_TEST_CPU_LOG})
  set(_tests \"${_base}_tests-timed.cmake\")
  file(REMOVE \"\${_tests}\")
endif()
if(EXISTS \"$<TARGET_FILE:${name}>\")
  if(NOT EXISTS \"\${_tests}\" OR NOT \"\${_tests}\" IS_NEWER_THAN \"$<TARGET_FILE:${name}>\"
     OR NOT \"\${_tests}\" IS_NEWER_THAN \"${PROJECT_SOURCE_DIR}/cmake/TestDiscovery.cmake\"
     OR NOT \"\${_tests}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/TestDiscovery.cmake\")
    bx_discover_tests(PROGRAM [==[${name}]==] EXECUTABLE [==[$<TARGET_FILE:${name}>]==]
      WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==] CTEST_FILE \"\${_tests}\"
      RESULTS_DIR [==[${CMAKE_BINARY_DIR}/test-results/${name}]==] ISOLATE [==[${_isolate}]==]
      CASE_TIMEOUT ${A_CASE_TIMEOUT} ENVIRONMENT [==[${_env}]==] PYTHON [==[${BX_PYTHON3}]==] SOURCE_DIR [==[${PROJECT_SOURCE_DIR}]==])
  endif()
  include(\"\${_tests}\")
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_base}_include.cmake)
endfunction()

# bx_add_test_helper(<name> FOR <test program>... [DEFINE <macro>] SOURCES ... [LIBS ...] [IDENTIFIER <id> ...])
# A helper program of a test (in the tests' helpers/ folder): a program like every other (bx_program, so
# IDENTIFIER signs it), built before the test programs named by FOR, which get its path as the string
# macro DEFINE.
function(bx_add_test_helper name)
  cmake_parse_arguments(A "" "DEFINE" "FOR" ${ARGN})
  bx_program(${name} ${A_UNPARSED_ARGUMENTS})
  foreach(_test IN LISTS A_FOR)
    add_dependencies(${_test} ${name})
    if(A_DEFINE)
      target_compile_definitions(${_test} PRIVATE ${A_DEFINE}="$<TARGET_FILE:${name}>")
    endif()
  endforeach()
endfunction()

# Code signing. The team identifier lives in one header; the build reads it from there. The development
# identity (an anchor and a code-signing leaf with the team as OU) is made on the first build inside the
# build folder (key 0600) and never leaves it; the codesign tool makes it and signs itself on every build.
file(STRINGS ${PROJECT_SOURCE_DIR}/Mac/Common/SignatureValidation/AgentTeamIdentifier.h _bx_team_line
     REGEX "kAgentTeamIdentifier = \"[A-Z0-9]+\"")
string(REGEX MATCH "\"([A-Z0-9]+)\"" _bx_team_match "${_bx_team_line}")
set(BX_TEAM_IDENTIFIER "${CMAKE_MATCH_1}")
if(NOT BX_TEAM_IDENTIFIER)
  message(FATAL_ERROR "no team identifier in Mac/Common/SignatureValidation/AgentTeamIdentifier.h")
endif()
set(BX_CODESIGN_IDENTITY_DIR ${CMAKE_BINARY_DIR}/codesign-identity)
set(BX_BUNDLES_DIR ${CMAKE_BINARY_DIR}/bin)

# What an installation lays out besides the programs. The installation configuration's keys of the build
# (an installer adds the manufacturer's): the agent's version and its description, which `status`, the
# check-in and the installation history show. The system version file of the stand-ins' installed layout
# (/System/Library/CoreServices/SystemVersion.plist): the platform version the agent reports.
set(BX_AGENT_DESCRIPTION "Brellix Agent")
set(BX_PLATFORM_PRODUCT_NAME "macOS")
set(BX_PLATFORM_PRODUCT_VERSION "14.5")
set(BX_PLATFORM_BUILD_VERSION "23F79")
set(BX_INSTALLATION_DIR ${CMAKE_BINARY_DIR}/installation)
set(_bx_plist_head "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>")
file(GENERATE OUTPUT ${BX_INSTALLATION_DIR}/Config.plist CONTENT "${_bx_plist_head}
	<key>PlatformDescription</key>
	<string>${BX_AGENT_DESCRIPTION}</string>
	<key>PlatformVersion</key>
	<string>${PROJECT_VERSION}</string>
</dict>
</plist>
")
file(GENERATE OUTPUT ${BX_INSTALLATION_DIR}/System/Library/CoreServices/SystemVersion.plist CONTENT "${_bx_plist_head}
	<key>ProductBuildVersion</key>
	<string>${BX_PLATFORM_BUILD_VERSION}</string>
	<key>ProductName</key>
	<string>${BX_PLATFORM_PRODUCT_NAME}</string>
	<key>ProductVersion</key>
	<string>${BX_PLATFORM_PRODUCT_VERSION}</string>
</dict>
</plist>
")

# bx_program(<name> SOURCES ... [LIBS ...] [IDENTIFIER <id> [APP | XPC_SERVICE_OF <app program>]
#            [INFO <key> <text> ...]])
# One of the system's programs. With IDENTIFIER it gets an Info.plist (CFBundleIdentifier <id>,
# CFBundleExecutable, CFBundleShortVersionString = the project's version, INFO's keys) and is signed with the development
# identity after every link (re-signing replaces the old signature). Layout: APP puts it at
# bin/<name>.app/Contents/MacOS/<name>; XPC_SERVICE_OF puts it inside that app's bundle at
# Contents/XPCServices/<id>.xpc/Contents/MacOS/<id> (the name the XPC stand-in looks it up by); otherwise
# it stays in its own build folder with Info.plist beside it (a flat bundle: one such program per folder).
function(bx_program name)
  cmake_parse_arguments(A "APP" "IDENTIFIER;XPC_SERVICE_OF" "SOURCES;LIBS;INFO" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  bx_unity(${name})
  # Every program starts and ends through the program object (Frameworks/Program).
  target_link_libraries(${name} PRIVATE ${A_LIBS} fw_program)
  if(NOT A_IDENTIFIER)
    return()
  endif()
  if(A_APP)
    set(_contents ${BX_BUNDLES_DIR}/${name}.app/Contents)
  elseif(A_XPC_SERVICE_OF)
    set(_contents ${BX_BUNDLES_DIR}/${A_XPC_SERVICE_OF}.app/Contents/XPCServices/${A_IDENTIFIER}.xpc/Contents)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_IDENTIFIER})
  endif()
  if(_contents)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_contents}/MacOS)
    set(_info ${_contents}/Info.plist)
  else()
    set(_info ${CMAKE_CURRENT_BINARY_DIR}/Info.plist)
  endif()
  # INFO: more keys of the information list, as key and text pairs.
  set(_extra "")
  while(A_INFO)
    list(POP_FRONT A_INFO _key _value)
    string(APPEND _extra "\t<key>${_key}</key>\n\t<string>${_value}</string>\n")
  endwhile()
  file(GENERATE OUTPUT ${_info} CONTENT "${_bx_plist_head}
	<key>CFBundleExecutable</key>
	<string>$<TARGET_FILE_NAME:${name}></string>
	<key>CFBundleIdentifier</key>
	<string>${A_IDENTIFIER}</string>
	<key>CFBundleShortVersionString</key>
	<string>${PROJECT_VERSION}</string>
${_extra}</dict>
</plist>
")
  if(NOT name STREQUAL "codesign")
    add_dependencies(${name} bx_codesign_identity)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND $<TARGET_FILE:codesign> sign --key ${BX_CODESIGN_IDENTITY_DIR}/signing-key.pem
              --chain ${BX_CODESIGN_IDENTITY_DIR}/signing-chain.pem --identifier ${A_IDENTIFIER} $<TARGET_FILE:${name}>
      VERBATIM)
  endif()
endfunction()

# bx_short_lived(<program>)  for a command-line tool whose start is most of its run: in Release, the C++
# runtime is linked in (no symbol lookups into libstdc++ at every start) and symbols are stripped (the
# daemon's peer check hashes the whole file on each connection). The program must then link no C++ shared
# library, or two runtimes would meet. Unused sections of the runtime are left out. Sanitizer builds keep
# the shared runtime.
function(bx_short_lived name)
  target_link_options(${name} PRIVATE "$<$<CONFIG:Release>:-static-libstdc++;-static-libgcc;-Wl,-O1,--as-needed,--gc-sections;-s>")
endfunction()

# bx_fuzz(<name> SOURCES ... [LIBS ...])  one libFuzzer target (only in a BX_FUZZ build; a library's
# fuzz/ folder is added by bx_library then).
function(bx_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz ${name})
endfunction()

# Whether a target links a library whose name matches `pattern`, directly or through other libraries;
# answers are kept per `key` and target.
function(_bx_reaches target pattern key result)
  get_property(_known GLOBAL PROPERTY _bx_${key}_${target} SET)
  if(_known)
    get_property(_value GLOBAL PROPERTY _bx_${key}_${target})
    set(${result} ${_value} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY _bx_${key}_${target} FALSE)  # a cycle of static libraries ends here
  set(_value FALSE)
  if(target MATCHES "${pattern}")
    set(_value TRUE)
  else()
    get_target_property(_type ${target} TYPE)
    set(_deps)
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_direct ${target} LINK_LIBRARIES)
      if(_direct)
        list(APPEND _deps ${_direct})
      endif()
    endif()
    get_target_property(_interface ${target} INTERFACE_LINK_LIBRARIES)
    if(_interface)
      list(APPEND _deps ${_interface})
    endif()
    foreach(_dep IN LISTS _deps)
      if(TARGET ${_dep})
        _bx_reaches(${_dep} "${pattern}" ${key} _reaches)
        if(_reaches)
          set(_value TRUE)
          break()
        endif()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY _bx_${key}_${target} ${_value})
  set(${result} ${_value} PARENT_SCOPE)
endfunction()

# The platform binding (Mac/Common/Platform, mac_platform) is linked into every executable that reaches the
# portable kit or the macOS layer, so no program can start without a platform implementation or has to
# register one. Called once, after every folder was added.
function(bx_bind_platform dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      _bx_reaches(${_target} "^(pk|ak|mac)_" kit _reaches)
      # A test program's main makes the agent's context only where the program reaches the agent's layers.
      _bx_reaches(${_target} "^bx_test_support$" tests _tests)
      if(_tests AND _reaches)
        target_link_libraries(${_target} PRIVATE bx_test_context)
      elseif(_tests)
        target_link_libraries(${_target} PRIVATE bx_test_no_context)
      endif()
      get_target_property(_direct ${_target} LINK_LIBRARIES)
      # A program that links only the engine framework's shared library gets the binding inside it.
      get_target_property(_own_binding ${_target} BX_BINDING_IN_SHARED_LIBRARY)
      if(_reaches AND NOT _own_binding AND NOT "mac_platform" IN_LIST _direct)
        target_link_libraries(${_target} PRIVATE mac_platform)
      endif()
    endif()
  endforeach()
  get_property(_subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_subdirectory IN LISTS _subdirectories)
    bx_bind_platform(${_subdirectory})
  endforeach()
endfunction()
