# Every compile and link flag the apps are built with, defined here once. The host build, the
# device toolchain file and the package tools (through the JSON file written below) all take
# them from this file.

# The handheld's Cortex-M4: Thumb-2, hard float on the single-precision FPU.
set(FLIPPER_DEVICE_CPU_FLAGS -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16)
# The official build's code generation, for every device translation unit.
set(FLIPPER_DEVICE_CODEGEN_FLAGS
    -Os -ffunction-sections -fdata-sections -fsingle-precision-constant -fno-math-errno)
# Freestanding C++ on both targets: no exceptions, no RTTI, no thread-safe statics, no atexit.
set(FLIPPER_APP_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
# The app's own flags on both targets: the above, and no builtin assumptions about malloc/free
# (the firmware provides them, and on the host they are bound to the ledgered allocator).
set(FLIPPER_APP_FLAGS ${FLIPPER_APP_CXX_FLAGS}
    -fno-builtin-malloc -fno-builtin-free -fno-builtin-calloc -Wconversion)
# Package objects: absolute word relocations and calls through registers, which the loader can
# patch wherever it places the code; no common symbols; nothing exported.
set(FLIPPER_DEVICE_PACKAGE_FLAGS
    -mword-relocations -mlong-calls -fno-common -nostdlib -fvisibility=hidden)
# The relocatable link; -nostdlib keeps out everything but the -lgcc the link adds.
set(FLIPPER_DEVICE_LINK_FLAGS -nostartfiles -nostdlib -Wl,-Ur -Wl,-Bsymbolic -Wl,--gc-sections)

# The package tools (tools/fap) read the same lists from this file.
function(flipper_write_flags_file path)
  set(json "{\n")
  foreach(kind IN ITEMS CPU CODEGEN APP_CXX PACKAGE LINK)
    if(kind STREQUAL "APP_CXX")
      set(flags ${FLIPPER_APP_CXX_FLAGS})
    else()
      set(flags ${FLIPPER_DEVICE_${kind}_FLAGS})
    endif()
    string(TOLOWER ${kind} key)
    list(JOIN flags "\", \"" items)
    string(APPEND json "  \"${key}\": [\"${items}\"],\n")
  endforeach()
  string(REGEX REPLACE ",\n$" "\n" json "${json}")
  string(APPEND json "}\n")
  file(CONFIGURE OUTPUT ${path} CONTENT "${json}")
endfunction()
