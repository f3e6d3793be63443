# Runs a test program with TMPDIR set to a new empty folder and fails when the program leaves
# anything in it: every folder a test makes must go again, however the program ends its run.
#
#   cmake -DPROGRAM=<test executable> -DSCRATCH=<folder to use as TMPDIR> -P check_leaves_no_temp.cmake
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TMPDIR=${SCRATCH}" "${PROGRAM}"
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
file(GLOB left RELATIVE "${SCRATCH}" "${SCRATCH}/*")
file(REMOVE_RECURSE "${SCRATCH}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${status}):\n${errors}")
endif()
if(left)
  message(FATAL_ERROR "${PROGRAM} left in its temporary folder: ${left}")
endif()
