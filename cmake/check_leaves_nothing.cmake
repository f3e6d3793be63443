# Runs a test binary whole with its temporary folder (TMPDIR, and GoogleTest's TEST_TMPDIR)
# pointed at a fresh empty one, and fails when the run fails or leaves anything there. A test
# that writes under a fixed name in the shared temporary folder both leaves it behind and
# races the same test in the other processes ctest runs beside it.
#
#   cmake -DBINARY=<test binary> [-DFOLDER=<scratch folder>] -P check_leaves_nothing.cmake
#
# Without FOLDER the scratch folder is a new one in the system's temporary folder: its path
# stays short enough for the Unix sockets the tests make in it (108 bytes in all), and two
# trees running the same binary at once each have their own.
if(NOT FOLDER)
  set(base "$ENV{TMPDIR}")
  if(NOT base)
    set(base "/tmp")
  endif()
  get_filename_component(name "${BINARY}" NAME)
  string(RANDOM LENGTH 8 suffix)
  set(FOLDER "${base}/${name}-${suffix}")
  while(EXISTS "${FOLDER}")
    string(RANDOM LENGTH 8 suffix)
    set(FOLDER "${base}/${name}-${suffix}")
  endwhile()
endif()
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "TMPDIR=${FOLDER}" "TEST_TMPDIR=${FOLDER}/"
                        "${BINARY}" --gtest_brief=1
                RESULT_VARIABLE status)
file(GLOB_RECURSE left LIST_DIRECTORIES true RELATIVE "${FOLDER}" "${FOLDER}/*")
file(REMOVE_RECURSE "${FOLDER}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BINARY} failed (${status})")
endif()
if(left)
  string(REPLACE ";" "\n  " left "${left}")
  message(FATAL_ERROR "${BINARY} left behind in its temporary folder:\n  ${left}")
endif()
message(STATUS "${BINARY}: nothing left behind")
