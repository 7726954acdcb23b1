# Registers one test program's cases with CTest, run by CTest before the tests (the program's
# <name>_include.cmake, written by bx_add_test_program). Every case is a CTest test of the name
# gtest_discover_tests gives it ("Suite.Case", "Prefix/Suite.Case/<parameter>").
#
# Shared (default): the cases run in one process of the program, "<program>:run" (cmake/test-runner.py, a
# fixture every case requires), and each case's CTest test reads its own outcome there
# (cmake/test-check.sh) and prints the case's output when it failed. "<program>:exit" fails when that
# process ended badly outside any case (a leak found at exit, a hang at the end). Cases matching the
# program's ISOLATE patterns, and death tests, keep a process of their own, as every case does with
# BX_TEST_PROCESS_PER_CASE=1 in CTest's environment. See docs/design/build.md, "Tests of a program in one
# process".

cmake_policy(VERSION 3.25)

function(_bx_command out name)
  set(args "")
  foreach(arg IN LISTS ARGN)
    if(arg MATCHES "[^-./:a-zA-Z0-9_=]")
      string(APPEND args " [==[${arg}]==]")
    else()
      string(APPEND args " ${arg}")
    endif()
  endforeach()
  set(${out} "${${out}}${name}(${args})\n" PARENT_SCOPE)
endfunction()

# GoogleTest filter patterns ("A.*:*.B*") as one regular expression.
function(_bx_filter_regex out patterns)
  set(alternatives)
  string(REPLACE ":" ";" patterns "${patterns}")
  foreach(pattern IN LISTS patterns)
    string(REGEX REPLACE "([][+.^$()|\\\\])" "\\\\\\1" pattern "${pattern}")
    string(REPLACE "*" ".*" pattern "${pattern}")
    string(REPLACE "?" "." pattern "${pattern}")
    list(APPEND alternatives "${pattern}")
  endforeach()
  list(JOIN alternatives "|" regex)
  set(${out} "^(${regex})$" PARENT_SCOPE)
endfunction()

function(bx_discover_tests)
  cmake_parse_arguments(A "" "PROGRAM;EXECUTABLE;WORKING_DIR;CTEST_FILE;RESULTS_DIR;ISOLATE;CASE_TIMEOUT;ENVIRONMENT;PYTHON;SOURCE_DIR"
                        "" ${ARGN})
  string(REPLACE "|" ";" A_ENVIRONMENT "${A_ENVIRONMENT}")
  if(NOT A_CASE_TIMEOUT)
    set(A_CASE_TIMEOUT 120)
  endif()
  math(EXPR isolated_timeout "${A_CASE_TIMEOUT} + 180")
  execute_process(COMMAND "${A_EXECUTABLE}" --gtest_list_tests
                  WORKING_DIRECTORY "${A_WORKING_DIR}" TIMEOUT 60
                  OUTPUT_VARIABLE output RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${A_EXECUTABLE} failed (${result}):\n${output}")
  endif()

  set(isolate "*DeathTest*")
  if(A_ISOLATE)
    string(APPEND isolate ":${A_ISOLATE}")
  endif()
  if("$ENV{BX_TEST_PROCESS_PER_CASE}" STREQUAL "1")
    set(isolate "*")
  endif()
  _bx_filter_regex(isolate_regex "${isolate}")
  # scripts/ci-cost: every process a test starts is timed, its line naming the program.
  set(wrap)
  if(DEFINED ENV{BX_TEST_CPU_LOG})
    set(wrap /usr/bin/time -a -o "$ENV{BX_TEST_CPU_LOG}" -f "%e %U %S ${A_PROGRAM}")
  endif()

  string(REPLACE "[" "__osb" output "${output}")
  string(REPLACE "]" "__csb" output "${output}")
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" output "${output}")
  set(script "")
  set(shared_cases "")
  set(fixture "${A_PROGRAM}.shared")
  set(skip_regex "\\[  SKIPPED \\]")
  foreach(line IN LISTS output)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^  ")
      # A suite: its name ends with '.', a typed suite's line carries "# TypeParam = ...".
      string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
      if(line MATCHES "#")
        string(REGEX REPLACE "/.*" "" pretty_suite "${line}")
        string(REGEX REPLACE ".*/[0-9]+[ .#]+TypeParam = (.*)" "\\1" type_parameter "${line}")
        set(template "@pretty_suite@.@pretty_test@<@type_parameter@>")
      else()
        set(pretty_suite "${suite}")
        set(template "@pretty_suite@.@pretty_test@")
      endif()
      string(REGEX REPLACE "^DISABLED_" "" pretty_suite "${pretty_suite}")
      continue()
    endif()
    string(STRIP "${line}" test)
    if(test MATCHES "#")
      string(REGEX REPLACE "/[0-9]+[ #]+GetParam\\(\\) = " "/" pretty_test "${test}")
    else()
      string(REGEX REPLACE " +#.*" "" pretty_test "${test}")
    endif()
    string(REGEX REPLACE "^DISABLED_" "" pretty_test "${pretty_test}")
    string(REGEX REPLACE " +#.*" "" test "${test}")
    string(CONFIGURE "${template}" name)
    string(REPLACE "__osb" "[" name "${name}")
    string(REPLACE "__csb" "]" name "${name}")
    string(REPLACE "__osb" "[" full "${suite}.${test}")
    string(REPLACE "__csb" "]" full "${full}")
    set(disabled FALSE)
    if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
      set(disabled TRUE)
    endif()
    if(disabled OR full MATCHES "${isolate_regex}")
      _bx_command(script add_test "${name}" ${wrap} "${A_EXECUTABLE}" "--gtest_filter=${full}"
                  "--gtest_also_run_disabled_tests")
      # A process of its own also runs its suite's set-up and tear-down (an installed agent, a console and a
      # registration for the system suites), which a shared run does outside its cases' time-out.
      _bx_command(script set_tests_properties "${name}" PROPERTIES WORKING_DIRECTORY "${A_WORKING_DIR}"
                  SKIP_REGULAR_EXPRESSION "${skip_regex}" TIMEOUT ${isolated_timeout} LABELS "${A_PROGRAM}")
      string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES ENVIRONMENT \"${A_ENVIRONMENT}\")\n")
      if(disabled)
        _bx_command(script set_tests_properties "${name}" PROPERTIES DISABLED TRUE)
      endif()
    else()
      string(REPLACE "/" "+" key "${full}")
      _bx_command(script add_test "${name}" ${wrap} /bin/sh "${A_SOURCE_DIR}/cmake/test-check.sh"
                  "${A_RESULTS_DIR}" "${key}" "${full}")
      _bx_command(script set_tests_properties "${name}" PROPERTIES FIXTURES_REQUIRED "${fixture}"
                  SKIP_REGULAR_EXPRESSION "${skip_regex}" TIMEOUT 60 LABELS "${A_PROGRAM}")
      string(APPEND shared_cases "${full}\n")
    endif()
  endforeach()

  if(NOT shared_cases STREQUAL "")
    # The shared run: the cases in one process, each case's time bounded by the runner; CTest's time-out
    # is a backstop for the runner itself.
    file(WRITE "${A_CTEST_FILE}.cases" "${shared_cases}")
    string(REGEX MATCHALL "\n" count "${shared_cases}")
    list(LENGTH count count)
    math(EXPR timeout "${A_CASE_TIMEOUT} * ${count} + 300")
    set(run "${A_PROGRAM}:run")
    set(header "")
    _bx_command(header add_test "${run}" ${wrap} "${A_PYTHON}" "${A_SOURCE_DIR}/cmake/test-runner.py"
                --program "${A_EXECUTABLE}" --results "${A_RESULTS_DIR}" --cases "${A_CTEST_FILE}.cases"
                --case-timeout ${A_CASE_TIMEOUT})
    _bx_command(header set_tests_properties "${run}" PROPERTIES FIXTURES_SETUP "${fixture}"
                WORKING_DIRECTORY "${A_WORKING_DIR}" TIMEOUT ${timeout} LABELS "${A_PROGRAM}")
    string(APPEND header "set_tests_properties(${run} PROPERTIES ENVIRONMENT \"${A_ENVIRONMENT}\")\n")
    _bx_command(header add_test "${A_PROGRAM}:exit" ${wrap} /bin/sh "${A_SOURCE_DIR}/cmake/test-check.sh"
                "${A_RESULTS_DIR}" --exit)
    _bx_command(header set_tests_properties "${A_PROGRAM}:exit" PROPERTIES FIXTURES_REQUIRED "${fixture}"
                TIMEOUT 60 LABELS "${A_PROGRAM}")
    set(script "${header}${script}")
  endif()
  file(WRITE "${A_CTEST_FILE}" "${script}")
endfunction()
