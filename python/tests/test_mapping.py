# SPDX-License-Identifier: MIT
"""An Index as a mapping: iteration, keys(), items(), values(), len(); scans
over many batches against a model; the clear TypeError for a key of the
wrong type; stats(); and the library's reasons on errors."""

import random
import unittest

import varnak

from ._support import IndexCase

I64_MIN, I64_MAX = -(1 << 63), (1 << 63) - 1


def model_pairs(pairs):
    """The pairs in the order an Index hands them out: by key (str keys by
    their UTF-8 bytes), then in insertion order."""
    def order(k):
        return k.encode() if isinstance(k, str) else k
    return sorted(pairs, key=lambda kv: order(kv[0]))  # sorted is stable


class Iteration(IndexCase):
    def setUp(self):
        super().setUp()
        rng = random.Random(7)
        # Over several batches, with keys whose payloads straddle a batch's
        # end, one key with more payloads than a batch holds, and negative
        # keys (which the library orders after the positive ones).
        self.pairs = []
        for k in rng.sample(range(-5000, 5000), 700):
            self.pairs += [(k, "p%d-%d" % (k, i)) for i in range(rng.randint(1, 3))]
        self.pairs += [(I64_MIN, "min"), (I64_MAX, "max")]
        self.pairs += [(42424, "many-%03d" % i) for i in range(300)]
        self.ix = self.filled(varnak.KEY_INT64, self.pairs)
        self.want = model_pairs(self.pairs)
        self.keys = sorted({k for k, _ in self.pairs})

    def test_keys_items_values_and_len_follow_the_model(self):
        self.assertEqual(list(self.ix), self.keys)
        self.assertEqual(list(self.ix.keys()), self.keys)
        self.assertEqual(list(self.ix.items()), self.want)
        self.assertEqual(list(self.ix.values()), [p for _, p in self.want])
        self.assertEqual(len(self.ix), len(self.keys))
        self.assertEqual(self.ix.values(42424), ["many-%03d" % i for i in range(300)])
        self.assertEqual(self.ix.stats().payloads, len(self.pairs))

    def test_ranges_across_batches_match_the_model(self):
        rng = random.Random(11)
        bounds = [None, I64_MIN, -5001, -1, 0, 1, 42424, 42425, I64_MAX] + [
            rng.randint(-6000, 6000) for _ in range(12)]
        for _ in range(60):
            start, stop = rng.choice(bounds), rng.choice(bounds)
            want = [(k, p) for k, p in self.want
                    if (start is None or k >= start) and (stop is None or k < stop)]
            self.assertEqual(list(self.ix.scan(start, stop)), want, (start, stop))

    def test_a_string_index_iterates_its_keys_by_their_bytes(self):
        words = ["", "a", "ab", "abc", "b", "é", "zz"] + ["w%04d" % i for i in range(600)]
        pairs = [(w, w.upper()) for w in words] + [("ab", "second")]
        ix = self.filled(varnak.KEY_STRING, pairs)
        by_bytes = sorted(words, key=str.encode)
        self.assertEqual(list(ix), by_bytes)
        self.assertEqual(list(ix.items()), model_pairs(pairs))
        self.assertEqual(len(ix), len(words))
        self.assertEqual(list(ix.scan(prefix="w00")), [("w%04d" % i, "W%04d" % i)
                                                        for i in range(100)])
        binary = self.open(ix.name, binary=True)
        self.assertEqual(list(binary)[:3], [b"", b"a", b"ab"])
        self.assertEqual(list(binary.values())[:3], [b"", b"A", b"AB"])

    def test_a_transaction_iterates_what_it_sees(self):
        with varnak.Transaction() as txn:
            self.assertTrue(self.ix.insert(10 ** 6, "mine", txn))
            self.assertTrue(self.ix.delete(self.keys[0], "", txn))
            self.assertEqual(list(self.ix.keys(txn=txn)), sorted(self.keys[1:] + [10 ** 6]))
            self.assertEqual(list(self.ix.keys()), self.keys[1:])  # the removal is seen at once
            # len counts listed keys, an open transaction's insertions too.
            self.assertEqual(len(self.ix), len(self.keys))
        self.assertEqual(len(self.ix), len(self.keys))
        self.assertIn(10 ** 6, list(self.ix))

    def test_an_empty_index_is_empty_and_false(self):
        ix = self.new_index(varnak.KEY_STRING)
        self.assertEqual((len(ix), list(ix), list(ix.items()), list(ix.values())), (0, [], [], []))
        self.assertFalse(ix)
        ix.insert("k", "v")
        self.assertTrue(ix)


class KeyTypes(IndexCase):
    def test_a_key_of_the_wrong_type_raises_a_clear_type_error(self):
        ints = self.filled(varnak.KEY_INT32, [(1, "one")])
        strings = self.filled(varnak.KEY_STRING, [("one", "1")])
        cases = [  # index, call, what the message names
            (ints, lambda ix: ix.get("1"), "str"),
            (ints, lambda ix: ix["1"], "str"),
            (ints, lambda ix: "1" in ix, "str"),
            (ints, lambda ix: ix.insert(b"1", "p"), "bytes"),
            (ints, lambda ix: ix.delete(1.0), "float"),
            (ints, lambda ix: ix.values(None or [1]), "list"),
            (ints, lambda ix: ix.scan("a"), "str"),
            (ints, lambda ix: ix.scan(0, "b"), "str"),
            (strings, lambda ix: ix.get(1), "int"),
            (strings, lambda ix: ix[1], "int"),
            (strings, lambda ix: 1 in ix, "int"),
            (strings, lambda ix: ix.insert(None, "p"), "NoneType"),
            (strings, lambda ix: ix.scan(1), "int"),
        ]
        for ix, call, given in cases:
            with self.assertRaises(TypeError) as cm:
                call(ix)
            text = str(cm.exception)
            self.assertIn(given, text)
            self.assertIn(ix.key_type.name, text)
        self.assertEqual((ints[1], strings["one"]), ("one", "1"))  # nothing changed


class Stats(IndexCase):
    def test_stats_count_keys_payloads_handles_and_transactions(self):
        ix = self.filled(varnak.KEY_STRING, [("a", "1"), ("a", "2"), ("b", "3")])
        s = varnak.stats(ix.name)
        self.assertEqual((s.key_type, s.keys, s.payloads, s.handles, s.transactions),
                         (varnak.KEY_STRING, 2, 3, 1, 0))
        self.assertGreater(s.bytes_listed, 0)
        self.assertGreaterEqual(s.bytes_mapped, s.bytes_listed)
        txn = varnak.Transaction()
        ix.insert("c", "4", txn)
        varnak.Transaction().commit()  # draws a number: the open one ages
        s = ix.stats()
        self.assertEqual((s.keys, s.transactions), (3, 1))
        self.assertGreaterEqual(s.oldest_transaction_age, 1)
        txn.abort()
        self.assertEqual((ix.stats().keys, ix.stats().transactions), (2, 0))
        with self.assertRaises(varnak.NoSuchIndex):
            varnak.stats("py-never-made")
        ix.close()
        with self.assertRaises(varnak.IndexClosed):
            len(ix)


class Reasons(IndexCase):
    def test_errors_carry_the_library_s_reason(self):
        taken = self.fresh_name()
        varnak.create(taken, varnak.KEY_INT32)
        ix = self.open(taken)
        txn = varnak.Transaction()
        ix.insert(1, "p", txn)
        cases = [  # call, class, reason
            (lambda: varnak.create(taken, varnak.KEY_INT32), varnak.IndexExists,
             varnak.Failure.NAME_TAKEN),
            (lambda: varnak.drop("py-never-made"), varnak.NoSuchIndex,
             varnak.Failure.NO_SUCH_INDEX),
            (lambda: varnak.drop(taken), varnak.TransactionError, varnak.Failure.TXN_REGISTERED),
            (lambda: ix.insert(2, "p", duplicate_ok=False) and ix.insert(2, "p",
                                                                         duplicate_ok=False),
             varnak.DuplicatePayload, varnak.Failure.DUPLICATE),
            (lambda: varnak.create("x" * 16, varnak.KEY_INT32), varnak.LimitExceeded,
             varnak.Failure.NAME_TOO_LONG),
        ]
        for call, cls, reason in cases:
            with self.assertRaises(cls) as cm:
                call()
            self.assertEqual(cm.exception.reason, reason)
            self.assertIn(varnak.failure_text(reason), str(cm.exception))
        txn.commit()

    def test_last_failure_tells_why_a_removal_removed_nothing(self):
        ix = self.filled(varnak.KEY_INT32, [(1, "p"), (1, "q")])
        self.assertFalse(ix.delete(2))
        self.assertEqual(varnak.last_failure(), varnak.Failure.NOT_FOUND)
        older, younger = varnak.Transaction(), varnak.Transaction()
        # A younger reader's scan stamps what it reads past a key's first.
        self.assertEqual(list(ix.scan(txn=younger)), [(1, "p"), (1, "q")])
        self.assertFalse(ix.delete(1, "q", older))
        self.assertEqual(varnak.last_failure(), varnak.Failure.READ_STAMP)
        self.assertEqual(ix.values(1), ["p", "q"])
        self.assertTrue(ix.delete(1, "q"))
        self.assertEqual(varnak.last_failure(), varnak.Failure.NONE)
        older.commit()
        younger.commit()
        self.assertNotEqual(varnak.failure_text(varnak.Failure.READ_STAMP),
                            varnak.failure_text(varnak.Failure.NOT_FOUND))


if __name__ == "__main__":
    unittest.main()
