# SPDX-License-Identifier: MIT
"""Finding and loading the library, the versions of the binding, the header
and the library, and the ctypes mirror of the C records."""

import ctypes
import ctypes.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import varnak
from varnak import _native

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER = os.path.join(os.path.dirname(PYTHON_DIR), "include", "varnak.h")


def loaded_library_file():
    """The file of the library this test run loaded, when it was given as a path."""
    path = varnak.library_path
    return os.path.realpath(path) if os.path.sep in path else None


class Layout(unittest.TestCase):
    def test_records_match_the_c_layout(self):
        # The numbers of varnak.h on LP64, as the C99 consumer program checks
        # them against the installed header.
        self.assertEqual(ctypes.sizeof(varnak.Key), 144)
        self.assertEqual(varnak.Key.type.offset, 0)
        self.assertEqual(varnak.Key.value.offset, 8)
        self.assertEqual(ctypes.sizeof(varnak.Record), 400)
        self.assertEqual(varnak.Record.payload.offset, 144)
        self.assertEqual(varnak.Record.payload.size, 256)


class Loading(unittest.TestCase):
    """Each case imports a copy of the package in a fresh interpreter, with
    or without a library beside it, under a controlled environment."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="varnak-load-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.package = os.path.join(self.tmp, "varnak")
        shutil.copytree(os.path.join(PYTHON_DIR, "varnak"), self.package,
                        ignore=shutil.ignore_patterns("__pycache__", "libvarnak*"))

    def run_import(self, env_extra, code="import varnak; print(varnak.library_path)"):
        env = {k: v for k, v in os.environ.items()
               if k not in ("VARNAK_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
        env.update(env_extra)
        return subprocess.run([sys.executable, "-c", code], cwd=self.tmp, env=env,
                              capture_output=True, text=True, timeout=60)

    def library_file(self):
        path = loaded_library_file()
        if path is None:
            self.skipTest("this run found the library through the system's loader")
        return path

    def test_the_environment_variable_comes_first_and_alone(self):
        shutil.copy(self.library_file(), os.path.join(self.package, "libvarnak.so.1"))
        done = self.run_import({"VARNAK_LIBRARY": "/nonexistent/libvarnak.so"})
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("ImportError", done.stderr)
        self.assertIn("VARNAK_LIBRARY=/nonexistent/libvarnak.so", done.stderr)

    def test_a_copy_next_to_the_package_comes_before_the_system_loader(self):
        copy = os.path.join(self.package, "libvarnak.so.1")
        shutil.copy(self.library_file(), copy)
        done = self.run_import({"LD_LIBRARY_PATH": os.path.dirname(self.library_file())})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), copy)

    def test_then_the_system_loader(self):
        done = self.run_import(
            {"LD_LIBRARY_PATH": os.path.dirname(self.library_file())},
            "import varnak; varnak.create('py-load', varnak.KEY_INT32); "
            "varnak.drop('py-load'); print(varnak.library_path)")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "libvarnak.so.1")

    def test_the_error_names_every_place_tried(self):
        done = self.run_import({})
        if done.returncode == 0:
            self.skipTest("a libvarnak is installed where the system's loader finds it")
        for place in ("VARNAK_LIBRARY: not set",
                      os.path.join(self.package, "libvarnak.so.1") + ": no such file",
                      "the system's loader, libvarnak.so.1",
                      "ctypes.util.find_library"):
            self.assertIn(place, done.stderr)

    def test_a_library_that_is_not_libvarnak_is_refused(self):
        libm = ctypes.util.find_library("m")
        if libm is None:
            self.skipTest("no libm to stand in")
        done = self.run_import({"VARNAK_LIBRARY": libm})
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("has no varnakVersion()", done.stderr)


class Versions(unittest.TestCase):
    def test_the_package_the_header_and_the_library_agree(self):
        if not os.path.exists(HEADER):
            self.skipTest("not in the source tree")
        with open(HEADER) as f:
            header = re.search(r'#define VARNAK_VERSION_STRING "([^"]+)"', f.read()).group(1)
        self.assertEqual(varnak.__version__, header)
        self.assertEqual(varnak.library_version, header)

    def test_library_versions_a_binding_accepts(self):
        ours = "1.4.2"
        cases = [  # library version, fatal (None: accepted)
            ("1.4.2", None), ("1.4.0", None), ("1.4.9", None), ("1.7.0", None),
            ("1.3.9", False),               # older minor: a warning
            ("2.4.2", True), ("0.4.2", True),
            ("1.4", True), ("one.4.2", True), ("", True),
        ]
        for library, fatal in cases:
            problem = _native.compare_versions(library, ours)
            self.assertEqual(None if problem is None else problem[0], fatal, library)
            if problem is not None:
                self.assertIn(library or "''", problem[1])


if __name__ == "__main__":
    unittest.main()
