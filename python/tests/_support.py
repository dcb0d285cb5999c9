# SPDX-License-Identifier: MIT
"""Shared fixture of the binding's tests: fresh, uniquely named indexes that
are dropped again after each test (the registry of names is process-wide)."""

import itertools
import unittest

import varnak

_serial = itertools.count(1)


class IndexCase(unittest.TestCase):
    def setUp(self):
        self._names = []
        self._handles = []

    def tearDown(self):
        for ix in self._handles:
            ix.close()
        for name in self._names:
            try:
                varnak.drop(name)
            except varnak.VarnakError:
                pass  # the test dropped it already

    def fresh_name(self):
        name = "py-%d" % next(_serial)
        self._names.append(name)
        return name

    def new_index(self, key_type, name=None):
        """Creates an index and opens a handle on it; both go at tearDown."""
        if name is None:
            name = self.fresh_name()
        varnak.create(name, key_type)
        return self.open(name, key_type)

    def open(self, name, key_type):
        ix = varnak.Index(name, key_type)
        self._handles.append(ix)
        return ix
