# Toolchain file of the device build: Debian's gcc-arm-none-eabi for the handheld's Cortex-M4,
# with the official app build's CPU and code-generation flags from cmake/FlipperFlags.cmake.
# Only packages are built with it (see cmake/FlipperDevice.cmake); nothing here links a
# program, so the compiler checks stop at a static library.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

find_program(CMAKE_C_COMPILER arm-none-eabi-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER arm-none-eabi-g++ REQUIRED)
find_program(CMAKE_OBJCOPY arm-none-eabi-objcopy REQUIRED)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

include(${CMAKE_CURRENT_LIST_DIR}/FlipperFlags.cmake)
list(JOIN FLIPPER_DEVICE_CPU_FLAGS " " _flipper_cpu)
list(JOIN FLIPPER_DEVICE_CODEGEN_FLAGS " " _flipper_codegen)
set(CMAKE_C_FLAGS_INIT "${_flipper_cpu} ${_flipper_codegen}")
set(CMAKE_CXX_FLAGS_INIT "${_flipper_cpu} ${_flipper_codegen}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
