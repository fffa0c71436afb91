"""Transactions of an Index: with ix.transaction(), begin/commit/rollback,
update() and load() all or nothing, what the file holds afterwards, and the
misuses and failures that raise."""

import os
import threading
import unittest

import karvo
from karvo import Index

from .test_karvo import FailedWriteTest, TempDirTest


def entries(ix):
    return [(key.rstrip(b" "), record) for key, record in ix.items()]


class Boom(Exception):
    pass


class TransactionTest(TempDirTest):
    def test_outcomes(self):
        # Each row: the steps (on an index holding a/1), the exception they
        # raise, whether a transaction is open after them, the entries the
        # Index sees then and those the file holds once it is closed.
        def block(*changes, fail=None):
            def run(ix):
                with ix.transaction() as same:
                    self.assertIs(same, ix)
                    for change in changes:
                        change(ix)
                    if fail is not None:
                        raise fail
            return run

        def steps(*calls):
            def run(ix):
                for call in calls:
                    call(ix)
            return run

        def add(key, record):
            return lambda ix: ix.add(key, record)

        def sees(expected):
            return lambda ix: self.assertEqual(entries(ix), expected)

        def refused_long_key(ix):
            with self.assertRaises(karvo.KeyTooLongError):
                ix.add(b"long", 9)

        def set_(key, record):
            def run(ix):
                ix[key] = record
            return run

        begin, commit, rollback = Index.begin, Index.commit, Index.rollback
        before = [(b"a", 1)]
        after = [(b"a", 5), (b"b", 2)]
        cases = [
            ("block commits", block(add(b"b", 2), set_(b"a", 5)), None, False, after, after),
            ("the block sees its changes", block(add(b"b", 2), sees([(b"a", 1), (b"b", 2)])),
             None, False, [(b"a", 1), (b"b", 2)], [(b"a", 1), (b"b", 2)]),
            ("begin and commit", steps(begin, add(b"b", 2), set_(b"a", 5), commit), None, False,
             after, after),
            ("rollback", steps(begin, add(b"b", 2), lambda ix: ix.delete(b"a", 1), rollback),
             None, False, before, before),
            ("exception in the block", block(add(b"b", 2), fail=Boom()), Boom, False, before,
             before),
            ("nested block", block(add(b"b", 2), block(add(b"c", 3))), karvo.InTransactionError,
             False, before, before),
            ("begin twice", steps(begin, add(b"b", 2), begin), karvo.InTransactionError, True,
             [(b"a", 1), (b"b", 2)], before),
            ("commit without begin", steps(commit), karvo.NoTransactionError, False, before,
             before),
            ("rollback without begin", steps(rollback), karvo.NoTransactionError, False, before,
             before),
            ("commit inside the block", block(add(b"b", 2), commit), karvo.NoTransactionError,
             False, [(b"a", 1), (b"b", 2)], [(b"a", 1), (b"b", 2)]),
            ("rollback inside the block", block(add(b"b", 2), rollback), karvo.NoTransactionError,
             False, before, before),
            ("refused change keeps the transaction",
             block(add(b"b", 2), refused_long_key, add(b"c", 3)), None, False,
             [(b"a", 1), (b"b", 2), (b"c", 3)], [(b"a", 1), (b"b", 2), (b"c", 3)]),
            ("left open at close", steps(begin, add(b"b", 2)), None, True, [(b"a", 1), (b"b", 2)],
             before),
        ]
        for number, (name, run, error, open_after, seen, stored) in enumerate(cases):
            with self.subTest(name):
                path = self.path(f"t{number}.idx")
                Index.create(path, 3)
                ix = Index.open(path)
                ix.add(b"a", 1)
                if error is None:
                    run(ix)
                else:
                    with self.assertRaises(error):
                        run(ix)
                self.assertEqual(ix.in_transaction, open_after)
                self.assertEqual(entries(ix), seen)
                if open_after:
                    # Closed with the transaction open: rolled back, and said so.
                    with self.assertRaises(karvo.RolledBackError):
                        ix.close()
                else:
                    ix.close()
                self.assertTrue(ix.closed)
                with Index.open(path) as again:
                    self.assertEqual(entries(again), stored)

    def test_with_index_block_that_raises_rolls_back_quietly(self):
        # The Index's own with block: an exception leaving it with a
        # transaction open is the one that goes on; without one, the close
        # says the transaction was rolled back.
        Index.create(self.path(), 3)
        with self.assertRaises(Boom):
            with Index.open(self.path()) as ix:
                ix.begin()
                ix.add(b"a", 1)
                raise Boom()
        with self.assertRaises(karvo.RolledBackError):
            with Index.open(self.path()) as ix:
                ix.begin()
                ix.add(b"a", 1)
        with Index.open(self.path()) as ix:
            self.assertEqual(len(ix), 0)

    def test_walks_through_commit_and_rollback(self):
        # A walk goes on through a commit; once the changes it walked are
        # rolled back it raises rather than give entries that are gone. A
        # walk begun after the rollback sees the index as it was.
        ix = self.open_new(3)
        ix.load((b"k%02d" % i, i) for i in range(40))
        for end, error in [(Index.commit, None), (Index.rollback, karvo.RolledBackError)]:
            with self.subTest(end.__name__):
                ix.begin()
                ix.add(b"k05", 99)
                walk = ix.values()
                self.assertEqual([next(walk) for _ in range(7)], [0, 1, 2, 3, 4, 5, 99])
                end(ix)
                if error is None:
                    self.assertEqual(next(walk), 6)
                else:
                    with self.assertRaises(error):
                        next(walk)
                    self.assertEqual(list(ix.values(start=b"k05", stop=b"k07")), [5, 99, 6])

    def test_other_threads_join_the_transaction(self):
        # A transaction belongs to the Index: another thread's changes made
        # while it is open are part of it and go with its rollback.
        ix = self.open_new(3)
        ix.add(b"a", 1)
        ix.begin()
        worker = threading.Thread(target=lambda: ix.update([(b"b", 2), (b"c", 3)]))
        worker.start()
        worker.join()
        self.assertEqual(len(ix), 3)
        ix.rollback()
        self.assertEqual(entries(ix), [(b"a", 1)])

    def test_change_inside_a_failed_transaction(self):
        # A change that fails (a damaged block) rolls the whole transaction
        # back; later changes and the commit say so, and the index is as it
        # was at begin(), in the file too.
        path = self.path()
        Index.create(path, 8)
        with Index.open(path) as ix:
            ix.load((b"k%05d" % i, i) for i in range(300))
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            f.seek(size - 1024)  # the last leaf
            f.write(b"\xff" * 1024)
        with Index.open(path) as ix:
            ix.begin()
            ix.add(b"k00000", -1)
            with self.assertRaises(karvo.IndexDamagedError):
                for i in range(300):
                    ix.add(b"k%05d" % i, -1)
            self.assertEqual(ix.records(b"k00000"), [0])
            for call in [lambda: ix.add(b"k00001", -2), lambda: ix.update([(b"new", 1)]),
                         ix.commit]:
                with self.assertRaises(karvo.RolledBackError):
                    call()
            self.assertFalse(ix.in_transaction)
            # The Index goes on, outside a transaction, where the file is sound.
            self.assertTrue(ix.add(b"a", 1))
        with Index.open(path) as ix:
            self.assertEqual((ix.records(b"k00000"), ix.find(b"a")), ([0], 1))

    def test_failed_commit(self):
        # A commit the file cannot take raises why, writes none of the
        # transaction, and ends it; the Index goes on.
        def block(ix):
            with ix.transaction():
                ix.load((b"k%04d" % i, i) for i in range(1000))

        def update(ix):
            ix.update((b"k%04d" % i, i) for i in range(1000))

        for number, fail in enumerate([block, update]):
            with self.subTest(fail.__name__):
                name = f"c{number}.idx"
                ix = self.open_new(10, name=name)
                ix.add(b"kept", 1)
                restore = FailedWriteTest.limited(self, 4096)
                try:
                    with self.assertRaises(karvo.IndexIOError):
                        fail(ix)
                finally:
                    restore()
                self.assertFalse(ix.in_transaction)
                self.assertEqual(entries(ix), [(b"kept", 1)])
                ix.add(b"more", 2)
                with ix.transaction():
                    ix.add(b"last", 3)
                ix.close()
                with Index.open(self.path(name)) as again:
                    self.assertEqual(entries(again), [(b"kept", 1), (b"last", 3), (b"more", 2)])

    def test_read_only_and_durable(self):
        Index.create(self.path(), 3)
        with Index.open(self.path(), durable=True, transaction_budget=1024) as ix:
            # Far past the budget of one block: still one transaction.
            with ix.transaction():
                ix.load((b"%03d" % i, i) for i in range(500))
            ix.add(b"x", 1)  # a durable change of its own
        with Index.open(self.path(), read_only=True) as reader:
            with reader.transaction():
                self.assertEqual(len(reader), 501)
                with self.assertRaises(karvo.ReadOnlyError):
                    reader.add(b"y", 2)
                with self.assertRaises(karvo.ReadOnlyError):
                    reader.update([(b"y", 2)])
        for value, error in [(-1, ValueError), ("1", TypeError), (True, TypeError)]:
            with self.subTest(transaction_budget=value):
                with self.assertRaises(error):
                    Index.open(self.path(), transaction_budget=value)


class UpdateAndLoadTest(TempDirTest):
    def test_results(self):
        # Each row: unique keys or not, the entries before, the call, what
        # it gives and the entries after.
        before = [(b"a", 1), (b"b", 2), (b"b", 3)]

        def update(pairs):
            return lambda ix: ix.update(pairs)

        def load(pairs):
            return lambda ix: ix.load(pairs)

        cases = [
            ("update adds and replaces", False, before, update([(b"c", 4), (b"b", 5)]), None,
             [(b"a", 1), (b"b", 5), (b"c", 4)]),
            ("update: the last record of a key wins", False, before,
             update([(b"a", 7), (b"c", 4), (b"a", 8)]), None,
             [(b"a", 8), (b"b", 2), (b"b", 3), (b"c", 4)]),
            ("update from a mapping", True, [(b"a", 1)], update({b"a": 2, "c": 3}), None,
             [(b"a", 2), (b"c", 3)]),
            ("update from an iterator", False, [], update(iter([(b"z", 1)])), None,
             [(b"z", 1)]),
            ("update with nothing", False, before, update([]), None, before),
            ("load keeps equal keys in the order given", False, [(b"b", 0)],
             load([(b"c", 1), (b"b", 2), (b"c", 0), (b"b", 1)]), 4,
             [(b"b", 0), (b"b", 2), (b"b", 1), (b"c", 1), (b"c", 0)]),
            ("load in order", False, [], load([(b"a", 1), (b"a", 0), (b"b", 2)]), 3,
             [(b"a", 1), (b"a", 0), (b"b", 2)]),
            ("load into unique keys refuses present and repeated keys", True, [(b"a", 1)],
             load([(b"b", 2), (b"a", 9), (b"b", 3)]), 1, [(b"a", 1), (b"b", 2)]),
        ]
        for number, (name, unique, entries_before, call, gives, entries_after) in enumerate(cases):
            with self.subTest(name):
                ix = self.open_new(3, unique, name=f"u{number}.idx")
                for key, record in entries_before:
                    ix.add(key, record)
                self.assertEqual(call(ix), gives)
                self.assertEqual(entries(ix), entries_after)
                self.assertFalse(ix.in_transaction)

    def test_update_from_an_index_walking_itself(self):
        # The pairs are all read before the first change.
        ix = self.open_new(3)
        ix.load([(b"a", 1), (b"b", 2), (b"c", 3)])
        ix.update((key, record * 10) for key, record in ix.items())
        self.assertEqual(entries(ix), [(b"a", 10), (b"b", 20), (b"c", 30)])

    def test_bad_pair_part_way_adds_nothing(self):
        def not_a_pair():
            yield (b"b", 2)
            raise Boom()

        bad = [
            ("record not an int", lambda: [(b"b", 2), (b"c", "3")], TypeError),
            ("record too big", lambda: [(b"b", 2), (b"c", 2**31)], ValueError),
            ("key too long", lambda: [(b"b", 2), (b"long", 3)], karvo.KeyTooLongError),
            ("key with a zero byte", lambda: [(b"b", 2), (b"c\0", 3)], ValueError),
            ("key not bytes", lambda: [(b"b", 2), (4, 3)], TypeError),
            ("three items", lambda: [(b"b", 2), (b"c", 3, 4)], TypeError),
            ("not a sequence", lambda: [(b"b", 2), 5], TypeError),
            ("not iterable", lambda: 5, TypeError),
            ("the iterable raises", not_a_pair, Boom),
        ]
        ix = self.open_new(3)
        ix.add(b"a", 1)
        for method in [Index.update, Index.load]:
            for name, pairs, error in bad:
                for in_transaction in [False, True]:
                    with self.subTest(method.__name__, case=name, in_transaction=in_transaction):
                        if in_transaction:
                            ix.begin()
                            ix.add(b"t", 0)
                        with self.assertRaises(error):
                            method(ix, pairs())
                        # The transaction it joined goes on without the pairs.
                        self.assertEqual(ix.in_transaction, in_transaction)
                        if in_transaction:
                            self.assertEqual(entries(ix), [(b"a", 1), (b"t", 0)])
                            ix.rollback()
                        self.assertEqual(entries(ix), [(b"a", 1)])

    def test_large_unsorted_load_matches_one_add_each(self):
        import random

        rng = random.Random(7)
        pairs = [(b"%05d" % rng.randrange(3000), i) for i in range(5000)]
        loaded = self.open_new(5, name="l.idx")
        self.assertEqual(loaded.load(pairs), 5000)
        added = self.open_new(5, name="a.idx")
        for key, record in pairs:
            added.add(key, record)
        self.assertEqual(list(loaded.items()), list(added.items()))


if __name__ == "__main__":
    unittest.main()
