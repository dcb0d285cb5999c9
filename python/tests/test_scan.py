# SPDX-License-Identifier: MIT
"""Scans as iterators: key order, positioning by get, and that a scan sees
the index as it is at each step."""

import unittest

import varnak

from ._support import IndexCase


class Order(IndexCase):
    def test_integers_ascend_from_zero_then_the_negatives(self):
        ix = self.new_index(varnak.KEY_INT32)
        for k in (5, -1, 0, -(1 << 31), (1 << 31) - 1, 2):
            ix.insert(k, str(k))
        self.assertEqual([k for k, _ in ix.scan()],
                         [0, 2, 5, (1 << 31) - 1, -(1 << 31), -1])

    def test_strings_go_byte_by_byte_with_a_prefix_first(self):
        ix = self.new_index(varnak.KEY_STRING)
        for k in ("b", "ab", "a", "", "B", "aé", "é"):
            ix.insert(k, "p")
        self.assertEqual([k for k, _ in ix.scan()],
                         ["", "B", "a", "ab", "aé", "b", "é"])  # é is 0xc3 0xa9: unsigned

    def test_a_fresh_handle_on_an_empty_index_yields_nothing(self):
        ix = self.new_index(varnak.KEY_INT64)
        self.assertEqual(list(ix.scan()), [])
        self.assertIsNone(ix.next())


class Positioning(IndexCase):
    def setUp(self):
        super().setUp()
        self.ix = self.new_index(varnak.KEY_INT32)
        for k, p in ((10, "a"), (10, "b"), (20, "c"), (30, "d")):
            self.ix.insert(k, p)

    def test_start_on_a_stored_key_yields_it_first(self):
        self.assertEqual(list(self.ix.scan(start=10)),
                         [(10, "a"), (10, "b"), (20, "c"), (30, "d")])

    def test_start_between_keys_begins_at_the_next_greater_key(self):
        self.assertEqual(list(self.ix.scan(start=15)), [(20, "c"), (30, "d")])
        self.assertEqual(list(self.ix.scan(start=31)), [])

    def test_get_positions_the_scan_of_its_handle_only(self):
        self.assertEqual(self.ix.get(20), "c")
        self.assertEqual(list(self.ix.scan()), [(30, "d")])
        other = self.open(self.ix.name, varnak.KEY_INT32)
        self.assertEqual(other.next(), (10, "a"))

    def test_first_getnext_of_an_unregistered_transaction_starts_over(self):
        # The C rule, kept as it is: get does not register the transaction,
        # so the getNext after it begins again at the smallest key.
        with varnak.Transaction() as txn:
            self.assertEqual(list(self.ix.scan(txn, start=20)),
                             [(20, "c"), (10, "a"), (10, "b"), (20, "c"), (30, "d")])
        with varnak.Transaction() as txn:
            self.ix.next(txn)  # registers it
            self.assertEqual(list(self.ix.scan(txn, start=20)), [(20, "c"), (30, "d")])


class NotASnapshot(IndexCase):
    def test_changes_between_steps_are_seen(self):
        ix = self.new_index(varnak.KEY_INT32)
        for k in (1, 2, 3):
            ix.insert(k, "p")
        writer = self.open(ix.name, varnak.KEY_INT32)
        seen = []
        for k, _ in ix.scan():
            seen.append(k)
            if k == 1:
                writer.delete(2)      # removed ahead of the scan: skipped
                writer.insert(4, "p")  # added ahead of it: returned
        self.assertEqual(seen, [1, 3, 4])


if __name__ == "__main__":
    unittest.main()
