# SPDX-License-Identifier: MIT
"""Index calls and record calls through the binding: results, limits and the
conversions of keys and payloads."""

import unittest

import varnak

from ._support import IndexCase


class IndexCalls(IndexCase):
    def test_create_twice_raises_index_exists(self):
        name = self.fresh_name()
        varnak.create(name, varnak.KEY_INT32)
        with self.assertRaises(varnak.VarnakError) as cm:
            varnak.create(name, varnak.KEY_STRING)
        self.assertEqual(cm.exception.code, varnak.IX_INDEX_EXISTS)

    def test_refused_names_and_missing_indexes_raise_their_codes(self):
        cases = [
            (lambda: varnak.create("x" * 16, varnak.KEY_INT32), varnak.IX_FAILURE),
            (lambda: varnak.drop("py-never-made"), varnak.IX_FAILURE),
            (lambda: varnak.Index("py-never-made", varnak.KEY_INT32), varnak.IX_NO_INDEX),
            (lambda: varnak.Index("x" * 16, varnak.KEY_INT32), varnak.IX_NO_INDEX),
        ]
        for call, code in cases:
            with self.assertRaises(varnak.VarnakError) as cm:
                call()
            self.assertEqual(cm.exception.code, code)

    def test_longest_and_empty_names_work(self):
        for name in ("n" * varnak.MAX_NAME, ""):
            self._names.append(name)
            ix = self.new_index(varnak.KEY_INT32, name)
            self.assertTrue(ix.insert(1, "one"))
            self.assertEqual(self.open(name, varnak.KEY_INT32).get(1), "one")

    def test_drop_releases_records_and_frees_the_name(self):
        name = self.fresh_name()
        ix = self.new_index(varnak.KEY_STRING, name)
        ix.insert("k", "v")
        ix.close()
        varnak.drop(name)
        varnak.create(name, varnak.KEY_STRING)
        self.assertIsNone(self.open(name, varnak.KEY_STRING).get("k"))

    def test_closed_handle_refuses_use(self):
        ix = self.new_index(varnak.KEY_INT32)
        ix.close()
        self.assertTrue(ix.closed)
        with self.assertRaises(ValueError):
            ix.get(1)
        ix.close()  # closing twice is harmless


class RecordCalls(IndexCase):
    def test_payloads_of_a_key_come_in_insertion_order(self):
        ix = self.new_index(varnak.KEY_STRING)
        for p in ("555-0100", "555-0199", "444"):
            self.assertTrue(ix.insert("ada", p))
        self.assertEqual(ix.get("ada"), "555-0100")
        self.assertEqual(list(ix.scan(start="ada")),
                         [("ada", "555-0100"), ("ada", "555-0199"), ("ada", "444")])

    def test_duplicate_rule_refuses_a_beginning_of_a_stored_payload(self):
        ix = self.new_index(varnak.KEY_STRING)
        self.assertTrue(ix.insert("k", "abc"))
        for refused in ("abc", "ab", ""):
            self.assertFalse(ix.insert("k", refused), refused)
        self.assertTrue(ix.insert("k", "abcd"))  # longer: not a beginning of "abc"
        self.assertTrue(ix.insert("other", ""))  # the empty payload in a new key

    def test_delete_removes_the_first_payload_beginning_with_the_given_one(self):
        ix = self.new_index(varnak.KEY_INT64)
        ix.insert(5, "apple")
        ix.insert(5, "apricot")
        self.assertTrue(ix.delete(5, "ap"))
        self.assertEqual(ix.get(5), "apricot")
        self.assertFalse(ix.delete(5, "banana"))
        self.assertTrue(ix.delete(5))  # the empty payload matches the first
        self.assertIsNone(ix.get(5))
        self.assertFalse(ix.delete(5))

    def test_integer_keys_round_trip_at_their_extremes(self):
        for key_type, bits in ((varnak.KEY_INT32, 32), (varnak.KEY_INT64, 64)):
            ix = self.new_index(key_type)
            keys = [0, -1, 1, -(1 << (bits - 1)), (1 << (bits - 1)) - 1]
            for k in keys:
                self.assertTrue(ix.insert(k, "v%d" % k))
            for k in keys:
                self.assertEqual(ix.get(k), "v%d" % k)
            # getNext writes the key back: negative values survive decoding.
            self.assertEqual(sorted(k for k, _ in self.open(ix.name, key_type).scan()),
                             sorted(keys))

    def test_integer_keys_out_of_range_or_of_the_wrong_type_raise(self):
        ix = self.new_index(varnak.KEY_INT32)
        with self.assertRaises(OverflowError):
            ix.insert(1 << 31, "p")
        with self.assertRaises(TypeError):
            ix.insert("1", "p")
        with self.assertRaises(TypeError):
            ix.get(True)
        strings = self.new_index(varnak.KEY_STRING)
        with self.assertRaises(TypeError):
            strings.insert(1, "p")

    def test_strings_are_utf8_and_arbitrary_bytes_round_trip(self):
        ix = self.new_index(varnak.KEY_STRING)
        self.assertTrue(ix.insert("grüße", "ünïcödé"))
        self.assertEqual(ix.get("grüße"), "ünïcödé")
        self.assertEqual(ix.get("grüße".encode("utf-8")), "ünïcödé")
        self.assertTrue(ix.insert(b"\xff\xfe", b"\x80raw"))
        self.assertEqual(ix.get(b"\xff\xfe").encode("utf-8", "surrogateescape"), b"\x80raw")

    def test_nul_inside_a_value_raises(self):
        ix = self.new_index(varnak.KEY_STRING)
        with self.assertRaises(ValueError):
            ix.insert("a\0b", "p")
        with self.assertRaises(ValueError):
            ix.insert("k", "p\0q")
        with self.assertRaises(ValueError):
            varnak.create("a\0b", varnak.KEY_INT32)

    def test_limits_are_answered_by_the_library(self):
        ix = self.new_index(varnak.KEY_STRING)
        longest_key = "k" * varnak.MAX_STRING_KEY
        longest_payload = "p" * varnak.MAX_PAYLOAD
        self.assertTrue(ix.insert(longest_key, longest_payload))
        self.assertEqual(ix.get(longest_key), longest_payload)
        # One byte more: insertRecord answers IX_FAILURE, get and
        # deleteRecord IX_NOT_FOUND; the limit counts bytes, not characters.
        for key, payload in ((longest_key + "k", "p"), ("k", longest_payload + "p"),
                             ("é" * 64, "p")):
            with self.assertRaises(varnak.VarnakError) as cm:
                ix.insert(key, payload)
            self.assertEqual(cm.exception.code, varnak.IX_FAILURE)
        self.assertIsNone(ix.get(longest_key + "k"))
        self.assertFalse(ix.delete(longest_key + "k"))
        self.assertFalse(ix.delete(longest_key, longest_payload + "p"))
        self.assertTrue(ix.delete(longest_key, longest_payload))

    def test_index_of_an_unknown_key_type_cannot_be_opened(self):
        name = self.fresh_name()
        varnak.create(name, 3)
        with self.assertRaises(ValueError):
            varnak.Index(name, 3)  # the binding cannot convert such keys


if __name__ == "__main__":
    unittest.main()
