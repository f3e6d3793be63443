"""The handheld's code-generation and link settings, as its official app build uses them.

cmake/arm-none-eabi.cmake and cmake/FlipperDevice.cmake pass the same compile flags to the
device build (a test compares them); the link flags are used from here by build.py only.
"""

# Cortex-M4, Thumb-2, hard float on the single-precision FPU.
CPU_FLAGS = ["-mcpu=cortex-m4", "-mthumb", "-mfloat-abi=hard", "-mfpu=fpv4-sp-d16"]

# Every translation unit.
CODEGEN_FLAGS = [
    "-Os",
    "-ffunction-sections",
    "-fdata-sections",
    "-fsingle-precision-constant",
    "-fno-math-errno",
]

# C++ on top of the above.
CXX_FLAGS = ["-fno-rtti", "-fno-exceptions", "-fno-use-cxa-atexit", "-fno-threadsafe-statics"]

# Objects that go into a package: absolute word relocations and calls through registers, which
# the loader can patch wherever it places the code; no common symbols; nothing exported.
PACKAGE_FLAGS = ["-mword-relocations", "-mlong-calls", "-fno-common", "-nostdlib", "-fvisibility=hidden"]

# The relocatable link; -nostdlib keeps out everything but the -lgcc that build.py adds.
LINK_FLAGS = [
    "-nostartfiles",
    "-nostdlib",
    "-Wl,-Ur",
    "-Wl,-Bsymbolic",
    "-Wl,--gc-sections",
]
