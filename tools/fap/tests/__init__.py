"""Tests of the package tools; run from tools/fap with `python3 -m unittest`."""
