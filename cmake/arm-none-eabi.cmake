# Toolchain file of the device build: Debian's gcc-arm-none-eabi for the handheld's Cortex-M4
# (Thumb-2, hard float, single-precision FPU), with the official app build's code-generation
# flags. Only packages are built with it (see cmake/FlipperDevice.cmake); nothing here links a
# program, so the compiler checks stop at a static library.
#
# The flags are the ones tools/fap/target.py lists for the link and the fixtures; a test of
# tools/fap compares the two.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

find_program(CMAKE_C_COMPILER arm-none-eabi-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER arm-none-eabi-g++ REQUIRED)
find_program(CMAKE_OBJCOPY arm-none-eabi-objcopy REQUIRED)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(FLIPPER_DEVICE_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16")
set(FLIPPER_DEVICE_CODEGEN_FLAGS
    "-Os -ffunction-sections -fdata-sections -fsingle-precision-constant -fno-math-errno")
set(CMAKE_C_FLAGS_INIT "${FLIPPER_DEVICE_CPU_FLAGS} ${FLIPPER_DEVICE_CODEGEN_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT
    "${FLIPPER_DEVICE_CPU_FLAGS} ${FLIPPER_DEVICE_CODEGEN_FLAGS} -fno-rtti -fno-exceptions -fno-use-cxa-atexit -fno-threadsafe-statics")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
