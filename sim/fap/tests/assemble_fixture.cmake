# Assembles a test package from one Thumb-2 source and gives it the manifest the package tool
# would (API 24.0, target 7, stack 1024 unless STACK says, named NAME or "Relocations"). Runs at
# build time, so the cross tools are looked up here and not cached by the host tree's
# configure, which may have run before they were installed.
#
#   cmake -DSOURCE=fixture.s -DOUTPUT=fixture.fap -DPYTHON=python3 [-DNAME=Name] [-DSTACK=N]
#         -P assemble_fixture.cmake
# A program found must be one that can run (a file without execute permission is not one).
cmake_policy(SET CMP0109 NEW)
foreach(tool IN ITEMS as objcopy)
  find_program(arm_${tool} arm-none-eabi-${tool} NO_CACHE)
  if(NOT arm_${tool})
    message(FATAL_ERROR "arm-none-eabi-${tool} not found: install the device toolchain with "
                        "'bash tools/install-deps.sh device' (or 'make fap')")
  endif()
endforeach()

if(NOT DEFINED NAME)
  set(NAME Relocations)
endif()
if(NOT DEFINED STACK)
  set(STACK 1024)
endif()
get_filename_component(stem ${OUTPUT} NAME_WE)
execute_process(COMMAND ${arm_as} -mcpu=cortex-m4 -mthumb -o ${stem}.o ${SOURCE}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND ${PYTHON} -c
          "import struct; open('${stem}.meta', 'wb').write(struct.pack('<IIHHHHI32sB32s', 0x52474448, 1, 0, 24, 7, ${STACK}, 1, b'${NAME}', 0, b''))"
  COMMAND_ERROR_IS_FATAL ANY)
# Written under a temporary name first, so that a failed step leaves no package a later build
# would take for done.
execute_process(COMMAND ${arm_objcopy} --add-section .fapmeta=${stem}.meta ${stem}.o ${OUTPUT}.part
                COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${OUTPUT}.part ${OUTPUT})
