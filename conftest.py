"""Makes the build tree importable for every Python suite.

The build directory comes from ORBIN_BUILD_DIR (scripts/test sets it); by default build/.
"""
import os
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("ORBIN_BUILD_DIR", os.path.join(ROOT, "build"))
PYTHON_DIR = os.path.join(BUILD_DIR, "python")
if PYTHON_DIR not in sys.path:
    sys.path.insert(0, PYTHON_DIR)
