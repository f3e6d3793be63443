# flipsim_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#              [TIMEOUT <seconds>] [LINK_OPTIONS <options...>] [FIXTURES <names...>] [FAP])
#
# One GoogleTest executable with the project's test settings: warnings as for the simulated
# firmware, the repository root as include root, each test discovered as its own ctest entry
# (one process per test), and the whole binary once more as a single process (<name>.whole,
# label "whole"), so that no test can lean on running alone. The whole run has a fresh, empty
# temporary folder of its own (cmake/check_leaves_nothing.sh) and fails when its tests leave
# anything there: the one run of every test checks that they clean up after themselves.
#
# FIXTURES: CTest fixtures (setup tests) that every test of the binary requires.
#
# FAP: the scenarios run the app however the environment says; they are registered once more
# with FLIPSIM_FAP_DIR naming dist/ (test names prefixed "fap.", label "fap"), so the same
# tests pass for the host build and for the device package on the emulated core.
function(flipsim_test name)
  cmake_parse_arguments(TEST "FAP" "TIMEOUT" "SOURCES;LIBS;LABELS;LINK_OPTIONS;FIXTURES" ${ARGN})
  add_executable(${name} ${TEST_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -Wconversion)
  target_link_libraries(${name} PRIVATE ${TEST_LIBS} GTest::gtest_main)
  if(TEST_LINK_OPTIONS)
    target_link_options(${name} PRIVATE ${TEST_LINK_OPTIONS})
  endif()
  # The suite starts each binary once per test: the C++ runtime linked in halves a start, as
  # for flipsim. Not under the sanitizers, whose runtimes interpose its allocation functions.
  if(NOT FLIPSIM_SANITIZE AND NOT FLIPSIM_FUZZ)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  set(properties "")
  if(TEST_LABELS)
    list(APPEND properties LABELS "${TEST_LABELS}")
  endif()
  if(TEST_TIMEOUT)
    list(APPEND properties TIMEOUT ${TEST_TIMEOUT})
  endif()
  if(TEST_FIXTURES)
    list(APPEND properties FIXTURES_REQUIRED "${TEST_FIXTURES}")
  endif()
  gtest_discover_tests(${name} PROPERTIES ${properties} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES)
  set(leaves_nothing ${PROJECT_SOURCE_DIR}/cmake/check_leaves_nothing.sh)
  add_test(NAME ${name}.whole
           COMMAND ${leaves_nothing} $<TARGET_FILE:${name}>)
  set_tests_properties(${name}.whole PROPERTIES LABELS "whole;${TEST_LABELS}")
  if(TEST_FIXTURES)
    set_tests_properties(${name}.whole PROPERTIES FIXTURES_REQUIRED "${TEST_FIXTURES}")
  endif()
  if(TEST_TIMEOUT)
    set_tests_properties(${name}.whole PROPERTIES TIMEOUT ${TEST_TIMEOUT})
  endif()
  if(TEST_FAP)
    set(package_env FLIPSIM_FAP_DIR=${PROJECT_SOURCE_DIR}/dist)
    gtest_discover_tests(${name} TEST_PREFIX fap. DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
                         PROPERTIES ${properties} ENVIRONMENT ${package_env} LABELS "fap")
    add_test(NAME fap.${name}.whole
             COMMAND ${leaves_nothing} $<TARGET_FILE:${name}>)
    set_tests_properties(fap.${name}.whole PROPERTIES LABELS "fap;whole"
                         ENVIRONMENT ${package_env})
    if(TEST_TIMEOUT)
      set_tests_properties(fap.${name}.whole PROPERTIES TIMEOUT ${TEST_TIMEOUT})
    endif()
  endif()
endfunction()
