# flipper_device_package(<name> <entry> <sources...>): the device side of flipper_app().
#
# Compiles the app's sources with the device toolchain (cmake/arm-none-eabi.cmake), the same
# warnings as errors and app flags as the host build, and the package flags (all of them from
# cmake/FlipperFlags.cmake, which also hands them to the package tools); then links them
# with tools/fap/fap.ld into one relocatable object, packs it with the manifest from
# <app folder>/manifest.json, and checks the result against the platform contract, whose
# symbol list is generated here from platform/*.h. Outputs, in FLIPPER_DIST_DIR (dist/):
# <name>.fap and <name>.debug (the debug info, named by the package's .gnu_debuglink); in the
# build tree, report/<name>.txt (sizes and stack use, which `make fap` prints).
#
# Included from cmake/FlipperApp.cmake, at the top level, only when cross-compiling.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
enable_testing()

set(FLIPPER_DIST_DIR "${PROJECT_SOURCE_DIR}/dist" CACHE PATH "Where the packages are written")
set(FLIPPER_FAP_DIR "${CMAKE_CURRENT_LIST_DIR}/../tools/fap")
cmake_path(NORMAL_PATH FLIPPER_FAP_DIR)
set(FLIPPER_FAP_TOOL "${FLIPPER_FAP_DIR}/fap.py")
set(FLIPPER_FAP_SCRIPT "${FLIPPER_FAP_DIR}/fap.ld")
file(GLOB FLIPPER_FAP_TOOL_SOURCES CONFIGURE_DEPENDS "${FLIPPER_FAP_DIR}/*.py")
set(FLIPPER_FAP ${Python3_EXECUTABLE} ${FLIPPER_FAP_TOOL} --flags ${FLIPPER_FLAGS_FILE})

# The contract: every function and extern object platform/*.h declares, read with the device
# preprocessor. Regenerated whenever a header changes.
set(FLIPPER_PLATFORM_ROOT "${PROJECT_SOURCE_DIR}/platform/include")
file(GLOB FLIPPER_PLATFORM_HEADERS CONFIGURE_DEPENDS "${FLIPPER_PLATFORM_ROOT}/platform/*.h")
set(FLIPPER_CONTRACT "${CMAKE_BINARY_DIR}/fap/contract.txt")
set(_flipper_cpu_flags ${FLIPPER_DEVICE_CPU_FLAGS})
list(TRANSFORM _flipper_cpu_flags PREPEND "--flag=")
add_custom_command(
  OUTPUT ${FLIPPER_CONTRACT}
  COMMAND ${FLIPPER_FAP} contract --cc ${CMAKE_C_COMPILER}
          --root ${FLIPPER_PLATFORM_ROOT} ${_flipper_cpu_flags} -o ${FLIPPER_CONTRACT}
  DEPENDS ${FLIPPER_PLATFORM_HEADERS} ${FLIPPER_FAP_TOOL_SOURCES}
  COMMENT "Listing the platform contract's symbols"
  VERBATIM)
add_custom_target(flipper_contract DEPENDS ${FLIPPER_CONTRACT})

function(flipper_device_package name entry)
  set(objects ${name}_objects)
  add_library(${objects} OBJECT ${ARGN})
  target_link_libraries(${objects} PRIVATE platform)
  target_compile_options(${objects} PRIVATE ${FLIPPER_APP_FLAGS} ${FLIPPER_DEVICE_PACKAGE_FLAGS}
                         -g -fstack-usage -fcallgraph-info=su)

  set(manifest "${CMAKE_CURRENT_SOURCE_DIR}/manifest.json")
  set(linked "${CMAKE_CURRENT_BINARY_DIR}/${name}.elf")
  set(package "${FLIPPER_DIST_DIR}/${name}.fap")
  set(debug "${FLIPPER_DIST_DIR}/${name}.debug")
  set(report "${CMAKE_BINARY_DIR}/report/${name}.txt")

  add_custom_command(
    OUTPUT ${linked}
    COMMAND ${FLIPPER_FAP} link --cc ${CMAKE_CXX_COMPILER}
            --script ${FLIPPER_FAP_SCRIPT} --entry ${entry} -o ${linked}
            $<TARGET_OBJECTS:${objects}>
    DEPENDS ${objects} $<TARGET_OBJECTS:${objects}> ${FLIPPER_FAP_SCRIPT}
            ${FLIPPER_FAP_TOOL_SOURCES}
    COMMENT "Linking ${name}'s package object"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_command(
    OUTPUT ${package} ${debug}
    COMMAND ${FLIPPER_FAP} pack --objcopy ${CMAKE_OBJCOPY}
            --manifest ${manifest} --contract ${FLIPPER_CONTRACT} --elf ${linked}
            -o ${package} --debug-file ${debug}
    DEPENDS ${linked} ${manifest} flipper_contract ${FLIPPER_PLATFORM_HEADERS}
            ${FLIPPER_FAP_TOOL_SOURCES}
    COMMENT "Packing and checking ${package}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${report}
    COMMAND ${FLIPPER_FAP} report --manifest ${manifest}
            --fap ${package} -o ${report} $<TARGET_OBJECTS:${objects}>
    DEPENDS ${package} ${manifest} ${FLIPPER_FAP_TOOL_SOURCES}
    COMMENT "Measuring ${name}'s package"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name}_package ALL DEPENDS ${package} ${report})

  add_test(NAME package.${name}
           COMMAND ${FLIPPER_FAP} check --contract ${FLIPPER_CONTRACT}
                   --manifest ${manifest} ${package})
endfunction()
