"""The device build compiles with the flags the packages' link and fixtures assume: the ones
target.py lists appear in cmake/arm-none-eabi.cmake and cmake/FlipperDevice.cmake."""

import os
import unittest

import target
from tests.support import ROOT


def cmake_text(name):
    with open(os.path.join(ROOT, "cmake", name), encoding="utf-8") as handle:
        return handle.read().split()


class DeviceFlags(unittest.TestCase):
    def test_toolchain_file_has_the_code_generation_flags(self):
        words = [w.strip('"()') for w in cmake_text("arm-none-eabi.cmake")]
        for flag in target.CPU_FLAGS + target.CODEGEN_FLAGS + target.CXX_FLAGS:
            with self.subTest(flag):
                self.assertIn(flag, words)

    def test_package_rules_add_the_package_flags(self):
        words = [w.strip('"()') for w in cmake_text("FlipperDevice.cmake")]
        for flag in target.PACKAGE_FLAGS:
            with self.subTest(flag):
                self.assertIn(flag, words)


if __name__ == "__main__":
    unittest.main()
