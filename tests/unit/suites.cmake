# Registers the unit tests with CTest one suite at a time: run after each
# build of the unit test program, it lists the program's suites and writes
# one test per suite, unit.SUITE, to OUTPUT (included by CTest).
#   cmake -D PROGRAM=... -D OUTPUT=... -D TEST_ENV=... -P suites.cmake
# A process per suite rather than per case: under a sanitizer each start of
# the program costs a tenth of a CPU-second, and a suite's cases share its
# fixtures' setup anyway. A failing case is named in the suite's output.
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends its name with a
  # dot; a parameterised suite's carries a comment after it.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite ${CMAKE_MATCH_1})
    string(APPEND script "add_test([=[unit.${suite}]=] [==[${PROGRAM}]==] [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[unit.${suite}]=] PROPERTIES LABELS unit TIMEOUT 300 ENVIRONMENT [=[${TEST_ENV}]=])\n")
  endif()
endforeach()
if(script STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} lists no test suite")
endif()
file(WRITE "${OUTPUT}" "${script}")
