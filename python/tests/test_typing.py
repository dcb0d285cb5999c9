# SPDX-License-Identifier: MIT
"""The plain str code that tests/typecheck.py checks with mypy --strict
(tests/typing/plain_str.py) also runs, and gets what its annotations say:
str keys and payloads, bytes for bytes, ints for integer keys."""

import importlib.util
import os
import unittest

PLAIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "typing", "plain_str.py")


class PlainStrCode(unittest.TestCase):
    def test_it_runs_and_its_values_have_the_annotated_types(self):
        found = importlib.util.spec_from_file_location("plain_str", PLAIN)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        self.assertEqual(module.main(), [
            "555-0100 -", "ADA,LINUS", "linus=555-0123", "555-0142", "3 keys, 3 payloads",
            "b'555-0100'", "555-0123", "-5: event -5", "10: event 10", "30: event 30", "31"])


if __name__ == "__main__":
    unittest.main()
