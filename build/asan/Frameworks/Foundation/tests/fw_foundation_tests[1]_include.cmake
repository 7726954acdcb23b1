if(EXISTS "/work/wt/foundation/build/asan/Frameworks/Foundation/tests/fw_foundation_tests")
  if(NOT EXISTS "/work/wt/foundation/build/asan/Frameworks/Foundation/tests/fw_foundation_tests[1]_tests.cmake" OR
     NOT "/work/wt/foundation/build/asan/Frameworks/Foundation/tests/fw_foundation_tests[1]_tests.cmake" IS_NEWER_THAN "/work/wt/foundation/build/asan/Frameworks/Foundation/tests/fw_foundation_tests" OR
     NOT "/work/wt/foundation/build/asan/Frameworks/Foundation/tests/fw_foundation_tests[1]_tests.cmake" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
    include("/usr/share/cmake-3.25/Modules/GoogleTestAddTests.cmake")
    gtest_discover_tests_impl(
      TEST_EXECUTABLE [==[/work/wt/foundation/build/asan/Frameworks/Foundation/tests/fw_foundation_tests]==]
      TEST_EXECUTOR [==[]==]
      TEST_WORKING_DIR [==[/work/wt/foundation/build/asan/Frameworks/Foundation/tests]==]
      TEST_EXTRA_ARGS [==[]==]
      TEST_PROPERTIES [==[TIMEOUT;300;ENVIRONMENT;BX_TEST_BINARY_DIR=/work/wt/foundation/build/asan]==]
      TEST_PREFIX [==[]==]
      TEST_SUFFIX [==[]==]
      TEST_FILTER [==[]==]
      NO_PRETTY_TYPES [==[FALSE]==]
      NO_PRETTY_VALUES [==[FALSE]==]
      TEST_LIST [==[fw_foundation_tests_TESTS]==]
      CTEST_FILE [==[/work/wt/foundation/build/asan/Frameworks/Foundation/tests/fw_foundation_tests[1]_tests.cmake]==]
      TEST_DISCOVERY_TIMEOUT [==[60]==]
      TEST_XML_OUTPUT_DIR [==[]==]
    )
  endif()
  include("/work/wt/foundation/build/asan/Frameworks/Foundation/tests/fw_foundation_tests[1]_tests.cmake")
else()
  add_test(fw_foundation_tests_NOT_BUILT fw_foundation_tests_NOT_BUILT)
endif()
