# SPDX-License-Identifier: MIT
"""Index calls and record calls through the binding: results, errors,
limits, the conversions of keys and payloads, and the mapping-like forms."""

import unittest

import varnak
from varnak import _native

from ._support import IndexCase


class Errors(IndexCase):
    def test_refused_index_calls_raise_their_own_class(self):
        taken = self.fresh_name()
        varnak.create(taken, varnak.KEY_INT32)
        cases = [  # call, exception class, code
            (lambda: varnak.create(taken, varnak.KEY_STRING), varnak.IndexExists,
             varnak.IX_INDEX_EXISTS),
            (lambda: varnak.drop("py-never-made"), varnak.NoSuchIndex, varnak.IX_FAILURE),
            (lambda: varnak.Index("py-never-made", varnak.KEY_INT32), varnak.NoSuchIndex,
             varnak.IX_NO_INDEX),
            (lambda: varnak.Index("py-never-made"), varnak.NoSuchIndex, varnak.IX_NO_INDEX),
        ]
        for call, cls, code in cases:
            with self.assertRaises(cls) as cm:
                call()
            self.assertEqual(cm.exception.code, code)
            self.assertIn(varnak.result_text(code), str(cm.exception))

    def test_the_hierarchy(self):
        for cls in (varnak.NoSuchIndex, varnak.IndexExists, varnak.DuplicatePayload,
                    varnak.LimitExceeded, varnak.IndexFull, varnak.TransactionError,
                    varnak.IndexClosed):
            self.assertTrue(issubclass(cls, varnak.Error), cls)
        self.assertTrue(issubclass(varnak.LimitExceeded, ValueError))
        self.assertIs(varnak.VarnakError, varnak.Error)

    def test_result_texts_come_from_the_library(self):
        self.assertEqual(varnak.result_text(varnak.IX_INDEX_EXISTS),
                         "An index of that name exists already.")
        self.assertNotEqual(varnak.result_text(99), varnak.result_text(varnak.IX_OK))

    def test_unknown_key_types_are_refused(self):
        name = self.fresh_name()
        with self.assertRaises(ValueError):
            varnak.create(name, 3)
        _native.create(3, name.encode())  # as C code could make one
        with self.assertRaises(ValueError):
            varnak.Index(name, 3)  # the binding cannot convert such keys


class Names(IndexCase):
    def test_longest_and_empty_names_work(self):
        for name in ("n" * varnak.MAX_NAME, ""):
            self._names.append(name)
            ix = self.new_index(varnak.KEY_INT32, name)
            self.assertTrue(ix.insert(1, "one"))
            self.assertEqual(self.open(name).get(1), "one")

    def test_a_longer_name_is_refused_before_the_library_sees_it(self):
        long_name = "x" * (varnak.MAX_NAME + 1)
        for call in (lambda: varnak.create(long_name, varnak.KEY_INT32),
                     lambda: varnak.drop(long_name),
                     lambda: varnak.Index(long_name, varnak.KEY_INT32)):
            with self.assertRaises(varnak.LimitExceeded) as cm:
                call()
            self.assertIn("limit of 15 bytes", str(cm.exception))

    def test_the_key_type_comes_from_the_library(self):
        name = self.fresh_name()
        varnak.create(name, varnak.KEY_INT64)
        self.assertEqual(self.open(name).key_type, varnak.KEY_INT64)
        with self.assertRaises(ValueError):
            varnak.Index(name, varnak.KEY_STRING)
        behind = self.fresh_name()
        _native.create(varnak.KEY_STRING, behind.encode())  # not through the binding
        self.assertEqual(self.open(behind).key_type, varnak.KEY_STRING)
        with self.assertRaises(ValueError):
            varnak.Index(behind, varnak.KEY_INT32)

    def test_drop_releases_records_and_frees_the_name(self):
        name = self.fresh_name()
        ix = self.new_index(varnak.KEY_STRING, name)
        ix.insert("k", "v")
        ix.close()
        varnak.drop(name)
        varnak.create(name, varnak.KEY_STRING)
        self.assertIsNone(self.open(name).get("k"))


class HandleLife(IndexCase):
    USES = {
        "get": lambda ix: ix.get(1),
        "insert": lambda ix: ix.insert(1, "p"),
        "delete": lambda ix: ix.delete(1),
        "values": lambda ix: ix.values(1),
        "item": lambda ix: ix[1],
        "in": lambda ix: 1 in ix,
        "scan": lambda ix: ix.scan(),
    }

    def test_a_closed_index_refuses_every_use(self):
        ix = self.new_index(varnak.KEY_INT32)
        ix.close()
        self.assertTrue(ix.closed)
        for what, use in self.USES.items():
            with self.assertRaises(varnak.IndexClosed, msg=what):
                use(ix)
        ix.close()  # closing twice is harmless

    def test_a_dropped_index_refuses_every_use_even_under_a_new_index_of_its_name(self):
        name = self.fresh_name()
        ix = self.new_index(varnak.KEY_INT32, name)
        ix.insert(1, "old")
        other = self.open(name)
        varnak.drop(name)
        varnak.create(name, varnak.KEY_INT32)
        self.open(name).insert(1, "new")
        for handle in (ix, other):
            for what, use in self.USES.items():
                with self.assertRaises(varnak.NoSuchIndex, msg=what):
                    use(handle)
            self.assertTrue(handle.closed)
        self.assertEqual(self.open(name)[1], "new")


class RecordCalls(IndexCase):
    def test_payloads_of_a_key_come_in_insertion_order(self):
        ix = self.filled(varnak.KEY_STRING, [("ada", "555-0100"), ("ada", "555-0199"),
                                             ("ada", "444"), ("adb", "x")])
        self.assertEqual(ix.get("ada"), "555-0100")
        self.assertEqual(ix.values("ada"), ["555-0100", "555-0199", "444"])
        self.assertEqual(ix.values("ad"), [])

    def test_duplicate_rule_refuses_a_beginning_of_a_stored_payload(self):
        ix = self.new_index(varnak.KEY_STRING)
        self.assertTrue(ix.insert("k", "abc"))
        for refused in ("abc", "ab", ""):
            self.assertFalse(ix.insert("k", refused), refused)
            with self.assertRaises(varnak.DuplicatePayload) as cm:
                ix.insert("k", refused, duplicate_ok=False)
            self.assertEqual(cm.exception.code, varnak.IX_DUPLICATE)
        self.assertTrue(ix.insert("k", "abcd", duplicate_ok=False))  # not a beginning of "abc"
        self.assertTrue(ix.insert("other", ""))  # the empty payload in a new key
        self.assertEqual(ix.values("k"), ["abc", "abcd"])

    def test_delete_removes_the_first_payload_beginning_with_the_given_one(self):
        ix = self.filled(varnak.KEY_INT64, [(5, "apple"), (5, "apricot")])
        self.assertTrue(ix.delete(5, "ap"))
        self.assertEqual(ix.get(5), "apricot")
        self.assertFalse(ix.delete(5, "banana"))
        self.assertTrue(ix.delete(5))  # the empty payload matches the first
        self.assertIsNone(ix.get(5))
        self.assertFalse(ix.delete(5))

    def test_integer_keys_round_trip_at_their_extremes(self):
        for key_type, bits in ((varnak.KEY_INT32, 32), (varnak.KEY_INT64, 64)):
            keys = [0, -1, 1, -(1 << (bits - 1)), (1 << (bits - 1)) - 1]
            ix = self.filled(key_type, [(k, "v%d" % k) for k in keys])
            for k in keys:
                self.assertEqual(ix[k], "v%d" % k)
            # getNext writes the key back: negative values survive decoding.
            self.assertEqual([k for k, _ in ix.scan()], sorted(keys))

    def test_integer_keys_out_of_range_or_of_the_wrong_type_raise(self):
        ix = self.new_index(varnak.KEY_INT32)
        with self.assertRaises(OverflowError):
            ix.insert(1 << 31, "p")
        with self.assertRaises(OverflowError):
            ix.get(-(1 << 31) - 1)
        for bad in ("1", True, 1.0, None):
            with self.assertRaises(TypeError, msg=repr(bad)):
                ix.get(bad)
        self.assertTrue(ix.insert(varnak.KEY_INT64, "an int subclass"))  # IntEnum 1
        self.assertEqual(ix.get(1), "an int subclass")
        strings = self.new_index(varnak.KEY_STRING)
        with self.assertRaises(TypeError):
            strings.insert(1, "p")
        with self.assertRaises(TypeError):
            strings.insert("k", 1)

    def test_nul_inside_a_value_raises(self):
        ix = self.new_index(varnak.KEY_STRING)
        for call in (lambda: ix.insert("a\0b", "p"), lambda: ix.insert("k", b"p\0q"),
                     lambda: ix.get(b"a\0"), lambda: ix.delete("k", "p\0"),
                     lambda: varnak.create("a\0b", varnak.KEY_INT32)):
            with self.assertRaises(ValueError):
                call()

    def test_limits_are_checked_before_the_library_is_called(self):
        ix = self.new_index(varnak.KEY_STRING)
        longest_key = "k" * varnak.MAX_STRING_KEY
        longest_payload = "p" * varnak.MAX_PAYLOAD
        self.assertTrue(ix.insert(longest_key, longest_payload))
        self.assertEqual(ix.get(longest_key), longest_payload)
        long_key, long_payload = longest_key + "k", longest_payload + "p"
        cases = [  # call, limit; the limits count bytes: "é" is two
            (lambda: ix.insert(long_key, "p"), 127),
            (lambda: ix.insert("é" * 64, "p"), 127),
            (lambda: ix.insert("k", long_payload), 255),
            (lambda: ix.insert(b"k", ("é" * 128).encode()), 255),
            (lambda: ix.get(long_key), 127),
            (lambda: ix.values(long_key), 127),
            (lambda: ix.delete(long_key), 127),
            (lambda: ix.delete(longest_key, long_payload), 255),
            (lambda: ix.scan(start=long_key), 127),
        ]
        for call, limit in cases:
            with self.assertRaises(varnak.LimitExceeded) as cm:
                call()
            self.assertEqual(cm.exception.limit, limit)
            self.assertIn("limit of %d bytes" % limit, str(cm.exception))
        self.assertEqual(ix.values(longest_key), [longest_payload])  # nothing changed
        self.assertTrue(ix.delete(longest_key, longest_payload))


class Conversions(IndexCase):
    def test_bytes_in_bytes_out_str_in_str_out(self):
        ix = self.filled(varnak.KEY_STRING, [("grüße", "ünïcödé"), (b"\xff\xfe", b"\x80raw")])
        self.assertEqual(ix.get("grüße"), "ünïcödé")
        self.assertEqual(ix.get("grüße".encode()), "ünïcödé".encode())
        self.assertEqual(ix[b"\xff\xfe"], b"\x80raw")
        self.assertEqual(ix.values(b"\xff\xfe"), [b"\x80raw"])
        # Any bytes survive a round trip through str as well.
        self.assertEqual(ix.get("\udcff\udcfe"), "\udc80raw")
        self.assertEqual(list(ix.scan(start=b"\xff")), [(b"\xff\xfe", b"\x80raw")])
        self.assertEqual(list(ix.scan(start="\udcff")), [("\udcff\udcfe", "\udc80raw")])

    def test_raw_bytes_inside_a_batch_keep_their_pairs_in_step(self):
        # One pair that is not UTF-8 sends its whole batch the slow way: the
        # keys must stay with their payloads, and the longest of both arrive
        # whole.
        longest_key, longest_payload = "k" * varnak.MAX_STRING_KEY, "p" * varnak.MAX_PAYLOAD
        pairs = [(b"a", b"1"), (b"b", b"\xff2"), (b"c\xfe", b"3"), (longest_key.encode(),
                 longest_payload.encode()), (b"z", b"4")]
        ix = self.filled(varnak.KEY_STRING, pairs)
        texts = [(k.decode("utf-8", "surrogateescape"), p.decode("utf-8", "surrogateescape"))
                 for k, p in pairs]
        self.assertEqual(list(ix.scan()), texts)
        self.assertEqual(list(ix.scan(b"")), pairs)
        self.assertEqual(list(ix.values()), [p for _, p in texts])
        ints = self.filled(varnak.KEY_INT64, [(1, "one"), (2, b"\x80two"), (3, "three")])
        self.assertEqual(list(ints.items()), [(1, "one"), (2, "\udc80two"), (3, "three")])

    def test_a_binary_index_returns_bytes_for_every_argument(self):
        ints = self.filled(varnak.KEY_INT32, [(1, b"\x01"), (2, "two")], binary=True)
        self.assertEqual(ints.get(1), b"\x01")
        self.assertEqual(ints.values(2), [b"two"])
        self.assertEqual(list(ints.scan()), [(1, b"\x01"), (2, b"two")])
        strings = self.filled(varnak.KEY_STRING, [("k", "v")], binary=True)
        self.assertEqual(strings["k"], b"v")
        self.assertEqual(list(strings.scan()), [(b"k", b"v")])


class MappingForms(IndexCase):
    def test_item_in_and_values(self):
        ix = self.filled(varnak.KEY_INT64, [(1, "a"), (1, "b"), (2, "c")])
        self.assertEqual(ix[1], "a")
        self.assertIn(2, ix)
        self.assertNotIn(3, ix)
        with self.assertRaises(KeyError):
            ix[3]
        # values stops where the key changes, and at the end of the index.
        self.assertEqual((ix.values(1), ix.values(2), ix.values(3)), (["a", "b"], ["c"], []))

    def test_values_reads_as_its_transaction_does(self):
        ix = self.filled(varnak.KEY_STRING, [("k", "stored")])
        with varnak.Transaction() as txn:
            ix.insert("k", "mine", txn)
            self.assertEqual(ix.values("k", txn), ["stored", "mine"])
            self.assertEqual(ix.values("k"), ["stored"])
            self.assertNotIn("j", ix)


if __name__ == "__main__":
    unittest.main()
