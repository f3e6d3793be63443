# Checks the test names ctest lists: each readable and stable, so a log line stays short and a
# name means the same case from build to build. A name fails when it is longer than 100
# characters, carries a parameter's printed value ("GetParam() = ", a "-byte object" dump, a
# heap address), or ends in a bare case number (a parameterised test without a name generator).
#
#   cmake -DCTEST=<ctest> -DBUILD_DIR=<tree> -P check_test_names.cmake   lists the tree's tests
#   cmake -DLISTING=<file> -P check_test_names.cmake                     checks a saved listing
if(DEFINED LISTING)
  file(READ "${LISTING}" listing)
else()
  execute_process(COMMAND "${CTEST}" -N WORKING_DIRECTORY "${BUILD_DIR}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ctest -N failed in ${BUILD_DIR}")
  endif()
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(checked 0)
set(problems "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^ *Test +#[0-9]+: (.*)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  math(EXPR checked "${checked} + 1")
  string(LENGTH "${name}" length)
  if(length GREATER 100)
    string(APPEND problems "\n  ${length} characters, over 100: ${name}")
  endif()
  if(name MATCHES "GetParam\\(\\)|-byte object|0x[0-9a-fA-F]+")
    string(APPEND problems "\n  a printed parameter value: ${name}")
  endif()
  if(name MATCHES "/[0-9]+$")
    string(APPEND problems "\n  a case number, not a name: ${name}")
  endif()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no test names found in the listing")
endif()
if(NOT problems STREQUAL "")
  message(FATAL_ERROR "test names that say little or change from build to build:${problems}")
endif()
message(STATUS "${checked} test names are readable and stable")
