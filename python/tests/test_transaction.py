# SPDX-License-Identifier: MIT
"""Transactions through the binding: the context manager's commit and abort,
what other readers see and when, and the end of a transaction's handle."""

import gc
import unittest

import varnak

from ._support import IndexCase


class Boom(Exception):
    pass


class ContextManager(IndexCase):
    def test_block_that_ends_normally_commits(self):
        ix = self.new_index(varnak.KEY_STRING)
        with varnak.Transaction() as txn:
            self.assertTrue(ix.insert("k", "v", txn))
            self.assertEqual(ix.get("k", txn), "v")
            self.assertIsNone(ix.get("k"))  # hidden from others until the commit
        self.assertFalse(txn.open)
        self.assertEqual(ix.get("k"), "v")

    def test_block_that_raises_aborts_and_the_exception_goes_on(self):
        ix = self.new_index(varnak.KEY_STRING)
        ix.insert("kept", "old")
        with self.assertRaises(Boom):
            with varnak.Transaction() as txn:
                ix.insert("new", "v", txn)
                self.assertTrue(ix.delete("kept", "", txn))
                self.assertIsNone(ix.get("kept"))  # removals take effect at once
                raise Boom()
        self.assertFalse(txn.open)
        self.assertIsNone(ix.get("new"))
        self.assertEqual(ix.get("kept"), "old")

    def test_one_transaction_over_two_indexes(self):
        a = self.new_index(varnak.KEY_INT32)
        b = self.new_index(varnak.KEY_STRING)
        with varnak.Transaction() as txn:
            a.insert(1, "one", txn)
            b.insert("one", "1", txn)
        self.assertEqual((a.get(1), b.get("one")), ("one", "1"))
        txn = varnak.Transaction()
        a.insert(2, "two", txn)
        b.insert("two", "2", txn)
        txn.abort()
        self.assertEqual((a.get(2), b.get("two")), (None, None))


class Visibility(IndexCase):
    def test_a_commit_is_seen_by_transactions_begun_later_only(self):
        ix = self.new_index(varnak.KEY_INT64)
        older = varnak.Transaction()
        writer = varnak.Transaction()
        ix.insert(7, "seven", writer)
        writer.commit()
        younger = varnak.Transaction()
        self.assertIsNone(ix.get(7, older))
        self.assertEqual(ix.get(7, younger), "seven")
        self.assertEqual(ix.get(7), "seven")
        older.commit()
        younger.commit()


class HandleLife(IndexCase):
    def test_an_ended_transaction_refuses_further_use(self):
        ix = self.new_index(varnak.KEY_INT32)
        txn = varnak.Transaction()
        txn.commit()
        for use in (txn.commit, txn.abort, lambda: ix.insert(1, "p", txn),
                    lambda: ix.get(1, txn), lambda: ix.delete(1, "", txn),
                    lambda: ix.values(1, txn), lambda: ix.scan(txn=txn)):
            with self.assertRaises(varnak.TransactionError) as cm:
                use()
            self.assertEqual(cm.exception.code, varnak.IX_NO_TXN)

    def test_a_scan_refuses_to_go_on_after_its_transaction_ended(self):
        # Also within a batch already read: an abort takes back what the
        # transaction inserted, which the batch may hold.
        for end in (varnak.Transaction.commit, varnak.Transaction.abort):
            ix = self.filled(varnak.KEY_INT32, [(1, "p"), (2, "p")])
            txn = varnak.Transaction()
            ix.insert(3, "mine", txn)
            scan, keys = ix.scan(txn=txn), ix.keys(txn=txn)
            self.assertEqual((next(scan), next(keys)), ((1, "p"), 1))
            end(txn)
            for it in (scan, keys):
                with self.assertRaises(varnak.TransactionError):
                    next(it)

    def test_drop_is_refused_while_a_transaction_is_registered(self):
        # Writing registers a transaction with an index, and so does scanning.
        for register in (lambda ix, txn: ix.insert(1, "p", txn),
                         lambda ix, txn: list(ix.scan(txn=txn)),
                         lambda ix, txn: list(ix.keys(txn=txn))):
            name = self.fresh_name()
            ix = self.new_index(varnak.KEY_INT32, name)
            txn = varnak.Transaction()
            register(ix, txn)
            with self.assertRaises(varnak.TransactionError) as cm:
                varnak.drop(name)
            self.assertEqual(cm.exception.code, varnak.IX_FAILURE)
            self.assertIn("commit or abort it first", str(cm.exception))
            self.assertIsNone(ix.get(1))  # the refused drop left the Index usable
            txn.commit()
            varnak.drop(name)
            self.assertTrue(ix.closed)

    def test_a_forgotten_open_transaction_is_aborted_when_collected(self):
        name = self.fresh_name()
        ix = self.new_index(varnak.KEY_INT32, name)
        txn = varnak.Transaction()
        ix.insert(1, "p", txn)
        del txn
        gc.collect()
        self.assertIsNone(ix.get(1))  # its insertion was undone
        ix.close()
        varnak.drop(name)  # and it no longer holds the index

    def test_txn_argument_must_be_a_transaction(self):
        ix = self.new_index(varnak.KEY_INT32)
        with self.assertRaises(TypeError):
            ix.get(1, txn=object())


if __name__ == "__main__":
    unittest.main()
