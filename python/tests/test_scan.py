# SPDX-License-Identifier: MIT
"""Scans: key order, ranges and prefixes, that each scan has a handle of its
own, that a scan sees the index as it is at each step, and that every scan
gives its handle back however it ends."""

import gc
import itertools
import unittest

import varnak

from ._support import IndexCase

I32_MIN, I32_MAX = -(1 << 31), (1 << 31) - 1
I64_MIN, I64_MAX = -(1 << 63), (1 << 63) - 1


class Order(IndexCase):
    def test_integers_come_in_numeric_order(self):
        for key_type, lo, hi in ((varnak.KEY_INT32, I32_MIN, I32_MAX),
                                 (varnak.KEY_INT64, I64_MIN, I64_MAX)):
            keys = [5, -1, 0, lo, hi, 2, -300, lo + 1, hi - 1]
            ix = self.filled(key_type, [(k, str(k)) for k in keys])
            self.assertEqual(list(ix.scan()), [(k, str(k)) for k in sorted(keys)])

    def test_strings_go_byte_by_byte_with_a_prefix_first(self):
        ix = self.filled(varnak.KEY_STRING,
                         [(k, "p") for k in ("b", "ab", "a", "", "B", "aé", "é")])
        self.assertEqual([k for k, _ in ix.scan()],
                         ["", "B", "a", "ab", "aé", "b", "é"])  # é is 0xc3 0xa9: unsigned

    def test_an_empty_index_yields_nothing(self):
        for key_type in (varnak.KEY_INT32, varnak.KEY_INT64, varnak.KEY_STRING):
            self.assertEqual(list(self.new_index(key_type).scan()), [])


class Ranges(IndexCase):
    def test_integer_ranges_match_python_ranges(self):
        keys = [I32_MIN, -10, -2, -1, 0, 1, 3, 10, I32_MAX]
        ix = self.filled(varnak.KEY_INT32, [(k, "a") for k in keys] + [(k, "b") for k in keys])
        bounds = [None, I32_MIN - 5, I32_MIN, -10, -5, -1, 0, 1, 3, 4, I32_MAX, I32_MAX + 1,
                  1 << 40]
        for start, stop in itertools.product(bounds, repeat=2):
            want = [(k, p) for k in sorted(keys) for p in "ab"
                    if (start is None or k >= start) and (stop is None or k < stop)]
            self.assertEqual(list(ix.scan(start, stop)), want, (start, stop))

    def test_string_ranges_and_prefixes(self):
        keys = ["", "a", "ab", "abc", "abd", "ac", "b", "ba", "é"]
        ix = self.filled(varnak.KEY_STRING, [(k, k.upper()) for k in keys])
        cases = [  # start, stop, prefix
            (None, None, "ab"), (None, None, "a"), (None, None, ""), (None, None, "zz"),
            (None, None, "abc"), ("ab", "b", None), ("abc", None, None), ("aa", "ab", None),
            ("b", "a", None), ("ac", None, "a"), (None, "abd", "ab"), ("abcd", None, "ab"),
            (None, "é", None), ("", "", None),
        ]
        for start, stop, prefix in cases:
            want = [(k, k.upper()) for k in keys
                    if (start is None or k.encode() >= start.encode())
                    and (stop is None or k.encode() < stop.encode())
                    and (prefix is None or k.startswith(prefix))]
            self.assertEqual(list(ix.scan(start, stop, prefix=prefix)), want,
                             (start, stop, prefix))
            as_bytes = [(k.encode(), p.encode()) for k, p in want]
            self.assertEqual(
                list(ix.scan(*(None if v is None else v.encode() for v in (start, stop)),
                             prefix=None if prefix is None else prefix.encode())),
                as_bytes, (start, stop, prefix))

    def test_wrong_bounds_raise(self):
        ints = self.new_index(varnak.KEY_INT64)
        strings = self.new_index(varnak.KEY_STRING)
        for call, exc in ((lambda: ints.scan("a"), TypeError),
                          (lambda: ints.scan(prefix="a"), TypeError),
                          (lambda: strings.scan(1), TypeError),
                          (lambda: strings.scan("a", b"b"), TypeError),
                          (lambda: strings.scan(prefix="a\0"), ValueError)):
            with self.assertRaises(exc):
                call()


class Independence(IndexCase):
    def setUp(self):
        super().setUp()
        self.pairs = [(10, "a"), (10, "b"), (20, "c"), (30, "d")]
        self.ix = self.filled(varnak.KEY_INT32, self.pairs)

    def test_lookups_between_steps_do_not_move_a_scan(self):
        scan = self.ix.scan()
        seen = [next(scan)]
        self.assertEqual(self.ix.get(30), "d")
        self.assertEqual(self.ix.values(10), ["a", "b"])
        self.assertIsNone(self.ix.get(15))
        seen.extend(scan)
        self.assertEqual(seen, self.pairs)

    def test_two_scans_of_one_index_interleave(self):
        first, second = self.ix.scan(), self.ix.scan(start=20)
        steps = [next(first), next(second), next(first), next(second), next(first)]
        self.assertEqual(steps, [(10, "a"), (20, "c"), (10, "b"), (30, "d"), (20, "c")])
        self.assertEqual(list(first), [(30, "d")])
        self.assertEqual(list(second), [])

    def test_a_scan_in_a_transaction_starts_where_it_is_told(self):
        # The library's getNext of a transaction new to the index starts over
        # at the smallest key even right after a get; the binding registers
        # the transaction first.
        with varnak.Transaction() as txn:
            self.ix.insert(25, "mine", txn)
            self.assertEqual(list(self.ix.scan(20, txn=txn)), [(20, "c"), (25, "mine"), (30, "d")])
            self.assertEqual(list(self.ix.scan(20)), [(20, "c"), (30, "d")])
        with varnak.Transaction() as txn:
            self.assertEqual(list(self.ix.scan(20, txn=txn)), [(20, "c"), (25, "mine"), (30, "d")])
            self.assertEqual(self.ix.values(10, txn), ["a", "b"])


class NotASnapshot(IndexCase):
    def test_changes_ahead_of_the_batch_read_are_seen(self):
        # A scan reads in batches, each of which sees the index as it is
        # then: writes behind the scan are not returned, writes ahead of
        # the batches already read are.
        keys = [-5] + list(range(1000))
        ix = self.filled(varnak.KEY_INT32, [(k, "p") for k in keys])
        writer = self.open(ix.name)
        seen = []
        for k, _ in ix.scan():
            seen.append(k)
            if k == 1:
                writer.delete(900)        # removed ahead: skipped
                writer.insert(2000, "p")  # added ahead: returned
                writer.insert(-9, "p")    # added behind: not returned
        self.assertEqual(seen, [k for k in keys if k != 900] + [2000])


class HandleLife(IndexCase):
    """A scan's handle goes back to its Index when the scan ends, however it
    ends, for the Index's next scans; closing the Index closes them."""

    def setUp(self):
        super().setUp()
        self.ix = self.filled(varnak.KEY_STRING, [("a", "1"), ("b", "2"), ("c", "3")])

    def handles(self):
        return varnak.stats(self.ix.name).handles

    def test_ended_scans_leave_their_handles_for_the_next(self):
        scan = self.ix.scan()
        self.assertEqual(self.handles(), 2)
        self.assertEqual(len(list(scan)), 3)
        self.assertTrue(scan.closed)
        self.assertEqual(list(scan), [])
        for _ in range(3):  # one after the other: one handle serves them all
            self.assertEqual(list(self.ix.keys()), ["a", "b", "c"])
        self.assertEqual(self.handles(), 2)
        # Side by side, each has its own; the Index keeps two of them.
        scans = [self.ix.scan() for _ in range(4)]
        self.assertEqual([next(s) for s in scans], [("a", "1")] * 4)
        self.assertEqual(self.handles(), 5)
        for s in scans:
            s.close()
        self.assertEqual(self.handles(), 3)
        self.ix.close()
        self.assertEqual(self.handles(), 0)

    def test_abandoned_and_closed_scans_give_their_handles_back(self):
        for k, _ in self.ix.scan():
            break  # the loop drops the only reference to the scan
        unstarted = self.ix.scan()
        del unstarted
        gc.collect()
        self.assertEqual(self.handles(), 2)
        scan = self.ix.scan()
        next(scan)
        scan.close()
        self.assertTrue(scan.closed)
        self.assertEqual(list(scan), [])  # also what its batch still held
        with self.ix.scan() as scan:
            next(scan)
        self.assertTrue(scan.closed)
        self.assertEqual(list(scan), [])
        self.assertEqual(self.handles(), 2)

    def test_a_scan_outlives_its_index_and_then_closes_its_handle(self):
        scan = self.ix.scan()
        self.ix.close()
        self.assertEqual(list(scan), [("a", "1"), ("b", "2"), ("c", "3")])
        self.assertEqual(self.handles(), 0)

    def test_a_scan_of_a_dropped_index_raises(self):
        ix = self.filled(varnak.KEY_INT32, [(1, "p"), (2, "p")])
        scan = ix.scan()
        next(scan)
        ix.close()
        varnak.drop(ix.name)
        with self.assertRaises(varnak.NoSuchIndex):
            next(scan)


if __name__ == "__main__":
    unittest.main()
