# SPDX-License-Identifier: MIT
"""Loading the library, and the ctypes mirror of the C records."""

import ctypes
import os
import subprocess
import sys
import unittest

import varnak

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_python(code, env):
    return subprocess.run([sys.executable, "-c", code], cwd=PYTHON_DIR, env=env,
                          capture_output=True, text=True, timeout=60)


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
    def test_environment_variable_names_the_library(self):
        env = dict(os.environ, VARNAK_LIBRARY="/nonexistent/libvarnak.so")
        done = run_python("import varnak", env)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("VARNAK_LIBRARY=/nonexistent/libvarnak.so", done.stderr)

    def test_without_the_variable_the_loader_finds_it(self):
        env = dict(os.environ)
        env.pop("VARNAK_LIBRARY", None)
        here = os.environ.get("VARNAK_LIBRARY")
        if here:  # a build tree: let the loader search its directory
            path = os.path.dirname(os.path.abspath(here))
            env["LD_LIBRARY_PATH"] = os.pathsep.join(
                p for p in (path, env.get("LD_LIBRARY_PATH")) if p)
        done = run_python(
            "import varnak; varnak.create('py-load', varnak.KEY_INT32); "
            "varnak.drop('py-load'); print(varnak.library_path)", env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("libvarnak", done.stdout)


if __name__ == "__main__":
    unittest.main()
