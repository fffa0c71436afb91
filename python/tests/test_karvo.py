"""Tests of the karvo Python module over the shared library.

Run from the python/ folder: KARVO_LIBRARY=<path of libkarvo.so> python3 -m unittest discover -v
"""

import bisect
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import karvo
from karvo import Index, KarvoError

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_DIR = os.path.dirname(HERE)


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="karvo-py-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name="a.idx"):
        return os.path.join(self.dir, name)

    def open_new(self, key_length, unique=False, name="a.idx", fit=False):
        Index.create(self.path(name), key_length, unique)
        ix = Index.open(self.path(name), fit=fit)
        self.addCleanup(ix.close)
        return ix


class LifecycleTest(TempDirTest):
    def test_create_open_close(self):
        Index.create(self.path(), 6, unique=True)
        self.assertEqual(os.path.getsize(self.path()), 1024)
        with Index.open(self.path()) as ix:
            self.assertEqual((ix.key_length, ix.unique, ix.closed), (6, True, False))
            self.assertTrue(ix.add(b"alpha", 1))
        self.assertTrue(ix.closed)
        with self.assertRaises(KarvoError):
            ix.find(b"alpha")
        ix.close()  # twice is fine
        with Index.open(self.path()) as again:
            self.assertEqual(list(again.items()), [(b"alpha ", 1)])

    def test_several_indexes_at_once(self):
        # Each Index has a handle of its own. (One open Index per process was
        # the rule over the thirteen exports; it is gone.) A held file is
        # still refused to a second writer, to a reader and to create().
        Index.create(self.path("b.idx"), 4)
        first = self.open_new(4)
        first.add(b"k", 7)
        with Index.open(self.path("b.idx")) as second:
            second.add(b"k", 8)
            self.assertEqual((first[b"k"], second[b"k"]), (7, 8))
            for refused in [lambda: Index.open(self.path()),
                            lambda: Index.open(self.path(), read_only=True),
                            lambda: Index.create(self.path(), 4)]:
                with self.assertRaises(karvo.IndexLockedError):
                    refused()
        Index.create(self.path("b.idx"), 9)  # no longer held: emptied
        with Index.open(self.path("b.idx")) as third:
            self.assertEqual((third.key_length, len(third)), (9, 0))
        first.close()
        with self.assertRaises(karvo.IndexClosedError):
            first.add(b"x", 1)

    def test_refused_arguments(self):
        cases = [
            (-1, ValueError),
            (502, ValueError),
            (65536 + 3, ValueError),  # would wrap to 3 in 16 bits
            (3.0, TypeError),
            (True, TypeError),
        ]
        for key_length, error in cases:
            with self.subTest(key_length=key_length):
                with self.assertRaises(error):
                    Index.create(self.path(), key_length)
                self.assertFalse(os.path.exists(self.path()))
        with self.assertRaises(ValueError):
            Index.create(self.path("a\0b"), 3)
        with self.assertRaises(TypeError):
            Index()

    def test_refused_files(self):
        with open(self.path("junk.idx"), "wb") as f:
            f.write(b"x" * 2048)
        with open(self.path("short.idx"), "wb") as f:
            f.write(b"x" * 10)
        for name in ["missing.idx", "junk.idx", "short.idx"]:
            with self.subTest(name=name):
                with self.assertRaises(KarvoError):
                    Index.open(self.path(name))
        with self.assertRaises(KarvoError):
            Index.create(os.path.join(self.dir, "no", "such", "dir.idx"), 4)
        # A refused open leaves nothing open.
        Index.create(self.path(), 501)
        with Index.open(self.path()) as ix:
            self.assertEqual(ix.key_length, 501)


class ValuesTest(TempDirTest):
    def test_keys_are_bytes_fitted_to_key_length(self):
        ix = self.open_new(3, fit=True)
        self.assertEqual(ix.fit(b"a"), b"a  ")
        self.assertEqual(ix.fit(b"abcdef"), b"abc")
        self.assertTrue(ix.add(b"abcdef", 1))
        self.assertTrue(ix.add(bytearray(b"x"), 2))
        self.assertTrue(ix.add(memoryview(b"m "), 3))
        self.assertEqual(ix.find(b"abc"), 1)
        self.assertEqual(ix.find(b"x  "), 2)
        self.assertIn(b"m", ix)
        self.assertNotIn(b"q", ix)
        self.assertEqual(list(ix.items()), [(b"abc", 1), (b"m  ", 3), (b"x  ", 2)])

    def test_refused_keys_and_records(self):
        ix = self.open_new(3)
        cases = [
            ("add str not UTF-8", lambda: ix.add("\udc80", 1), UnicodeEncodeError),
            ("add int", lambda: ix.add(5, 1), TypeError),
            ("add zero byte", lambda: ix.add(b"a\0b", 1), ValueError),
            ("find zero byte", lambda: ix.find(b"a\0"), ValueError),
            ("delete zero byte", lambda: ix.delete(b"\0", 1), ValueError),
            ("items start zero byte", lambda: ix.items(start=b"a\0"), ValueError),
            ("record too big", lambda: ix.add(b"a", 2**31), ValueError),
            ("record too small", lambda: ix.add(b"a", -(2**31) - 1), ValueError),
            ("record float", lambda: ix.add(b"a", 1.0), TypeError),
            ("record bool", lambda: ix.delete(b"a", True), TypeError),
        ]
        for name, call, error in cases:
            with self.subTest(name):
                with self.assertRaises(error):
                    call()
        self.assertEqual(list(ix.items()), [])
        self.assertTrue(ix.add(b"a", 2**31 - 1))
        self.assertTrue(ix.add(b"b", -(2**31)))
        self.assertEqual(list(ix.items()), [(b"a  ", 2**31 - 1), (b"b  ", -(2**31))])

    def test_record_minus_one_is_an_entry(self):
        for key_length in [0, 1, 2, 10]:
            with self.subTest(key_length=key_length):
                ix = self.open_new(key_length, name=f"k{key_length}.idx", fit=True)
                m = ix.fit(b"m")
                self.assertIsNone(ix.find(b"m"))
                self.assertTrue(ix.add(b"m", -1))
                self.assertEqual(ix.find(b"m"), -1)
                self.assertEqual(list(ix.items()), [(m, -1)])
                self.assertEqual(list(ix.items(reverse=True)), [(m, -1)])
                if key_length:
                    self.assertIsNone(ix.find(b"a"))
                    self.assertIsNone(ix.find(b"z"))
                    self.assertEqual(list(ix.items(start=b"a")), [(m, -1)])
                    self.assertEqual(list(ix.items(start=b"z")), [])
                    self.assertEqual(list(ix.items(start=b"a", reverse=True)), [])
                self.assertFalse(ix.delete(b"m", 0))
                self.assertTrue(ix.delete(b"m", -1))
                self.assertIsNone(ix.find(b"m"))
                ix.close()

    def test_add_and_delete_outcomes(self):
        ix = self.open_new(4, unique=True)
        self.assertTrue(ix.add(b"ab", 1))
        self.assertFalse(ix.add(b"ab", 2))
        self.assertFalse(ix.add(b"ab  ", 3))  # the same fitted key
        self.assertFalse(ix.delete(b"ab", 2))
        self.assertFalse(ix.delete(b"zz", 1))
        self.assertTrue(ix.delete(b"ab", 1))
        self.assertEqual(list(ix.items()), [])


class ItemsTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.ix = self.open_new(2)
        for key, record in [(b"BE", 1), (b"AN", 2), (b"BE", 3), (b"DO", 4)]:
            self.ix.add(key, record)

    def test_start_and_direction(self):
        all_ = [(b"AN", 2), (b"BE", 1), (b"BE", 3), (b"DO", 4)]
        cases = [
            (None, False, all_),
            (None, True, all_[::-1]),
            (b"BE", False, all_[1:]),
            (b"B", False, all_[1:]),  # "B " sorts between AN and BE
            (b"DO", False, all_[3:]),
            (b"DP", False, []),
            (b"", False, all_),
            (b"BE", True, all_[2::-1]),
            (b"B", True, all_[:1]),
            (b"AM", True, []),
            (b"ZZ", True, all_[::-1]),
        ]
        for start, reverse, expected in cases:
            with self.subTest(start=start, reverse=reverse):
                self.assertEqual(list(self.ix.items(start=start, reverse=reverse)), expected)
        self.assertEqual(list(self.ix), all_)

    def test_prefix_reaches_bytes_below_the_blank(self):
        # Keys pad with blanks (0x20); a prefix must still find keys whose
        # next byte is below the blank, and those above 0x7f.
        ix = self.open_new(3, name="p.idx")
        keys = [b"a\x01z", b"a", b"ab", b"a\xff", b"b", b"\x01"]
        for record, key in enumerate(keys):
            ix.add(key, record)
        stored = sorted(ix.fit(k) for k in keys)
        cases = [(b"a", [k for k in stored if k.startswith(b"a")]),
                 (b"a\x01", [b"a\x01z"]), (b"\x01", [b"\x01  "]), (b"", stored),
                 (b"c", []), (b"a\xff", [b"a\xff "])]
        for prefix, expected in cases:
            for reverse in [False, True]:
                with self.subTest(prefix=prefix, reverse=reverse):
                    got = [k for k, _ in ix.items(prefix=prefix, reverse=reverse)]
                    self.assertEqual(got, expected[::-1] if reverse else expected)

    def test_other_reads_between_steps(self):
        forward = self.ix.items()
        backward = self.ix.items(reverse=True)
        pairs = []
        for a, b in zip(forward, backward):
            self.assertEqual(self.ix.find(b"DO"), 4)  # moves the shared position too
            pairs.append((a[1], b[1]))
        self.assertEqual(pairs, [(2, 4), (1, 3), (3, 1), (4, 2)])

    def test_change_during_iteration(self):
        # A walk has a cursor of its own and goes on through changes (it
        # raised RuntimeError when the module walked with the library's one
        # shared position).
        walk = self.ix.items()
        self.assertEqual(next(walk), (b"AN", 2))
        self.ix.add(b"CA", 5)   # ahead: met
        self.ix.add(b"AA", 6)   # behind: not met
        self.ix.delete(b"BE", 1)
        self.assertEqual(list(walk), [(b"BE", 3), (b"CA", 5), (b"DO", 4)])
        for key, record in self.ix.items():
            self.assertTrue(self.ix.delete(key, record))
        self.assertEqual(list(self.ix.items()), [])

    def test_close_during_iteration(self):
        walk = self.ix.items()
        next(walk)
        self.ix.close()
        with self.assertRaises(KarvoError):
            next(walk)


class ThreadsTest(TempDirTest):
    def test_threads_share_the_open_index(self):
        # find() of a stored -1 takes three library calls; another thread's
        # call between them would move the shared position and turn the hit
        # into a miss.
        import threading

        ix = self.open_new(6)
        failures = []

        def work(t):
            for i in range(200):
                key = b"%d-%03d" % (t, i)
                if not ix.add(key, -1) or ix.find(key) != -1:
                    failures.append(key)

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        self.assertEqual(len(list(ix.items())), 800)


class ModelTest(TempDirTest):
    """Random adds and deletes checked against a sorted list (equal keys in
    the order added) after every step and by full walks at the end."""

    def run_model(self, key_length, unique, operations):
        seed = int(os.environ.get("KARVO_SEED", 1000 + key_length))
        rng = random.Random(seed)
        ix = self.open_new(key_length, unique, name=f"model{key_length}{unique}.idx", fit=True)
        model = []  # (key, order of addition, record), sorted
        added = 0

        def random_key():
            return bytes(rng.choice(b"abc") for _ in range(rng.randrange(key_length + 3)))

        for step in range(operations):
            where = f"seed {seed} (set KARVO_SEED to repeat), step {step}"
            key, record = random_key(), rng.randrange(-1, 6)
            adding = rng.randrange(3) != 0
            if not adding and model and rng.randrange(2) == 0:
                key, _, record = model[rng.randrange(len(model))]
            fitted = ix.fit(key)
            lo = bisect.bisect_left(model, (fitted,))
            hi = bisect.bisect_left(model, (fitted + b"\xff",))
            if adding:
                expect = not unique or lo == hi
                self.assertEqual(ix.add(key, record), expect, where)
                if expect:
                    model.insert(hi, (fitted, added, record))
                    added += 1
            else:
                hit = next((i for i in range(lo, hi) if model[i][2] == record), None)
                self.assertEqual(ix.delete(key, record), hit is not None, where)
                if hit is not None:
                    del model[hit]
            lo = bisect.bisect_left(model, (fitted,))
            first = model[lo][2] if lo < len(model) and model[lo][0] == fitted else None
            self.assertEqual(ix.find(key), first, where)

        expected = [(k, r) for k, _, r in model]
        self.assertEqual(list(ix.items()), expected)
        self.assertEqual(list(ix.items(reverse=True)), expected[::-1])
        ix.close()

    def test_configurations(self):
        for key_length, unique, operations in [(0, False, 300), (1, False, 2000),
                                               (3, True, 2000), (3, False, 2000),
                                               (250, False, 1000)]:
            with self.subTest(key_length=key_length, unique=unique):
                self.run_model(key_length, unique, operations)


class Model:
    """A sorted list of (key, order added, record): the entries of one index."""

    def __init__(self, ix, unique):
        self.ix, self.unique, self.rows, self.added = ix, unique, [], 0

    def span(self, fitted):
        return (bisect.bisect_left(self.rows, (fitted,)),
                bisect.bisect_left(self.rows, (fitted + b"\xff",)))

    def add(self, key, record):
        lo, hi = self.span(self.ix.fit(key))
        if self.unique and lo != hi:
            return False
        self.rows.insert(hi, (self.ix.fit(key), self.added, record))
        self.added += 1
        return True

    def delete(self, key, record):
        lo, hi = self.span(self.ix.fit(key))
        for i in range(lo, hi):
            if self.rows[i][2] == record:
                del self.rows[i]
                return True
        return False

    def items(self):
        return [(k, r) for k, _, r in self.rows]


class TwoIndexesTest(TempDirTest):
    def test_interleaved_changes_against_models(self):
        rng = random.Random(int(os.environ.get("KARVO_SEED", 77)))
        sides = []
        for name, key_length, unique in [("a.idx", 3, False), ("b.idx", 5, True)]:
            ix = self.open_new(key_length, unique, name=name)
            sides.append((ix, Model(ix, unique)))
        for step in range(2000):
            ix, model = sides[rng.randrange(2)]
            key = bytes(rng.choice(b"abc") for _ in range(rng.randrange(1, ix.key_length + 1)))
            if rng.randrange(2):
                key = key.decode()  # str keys are UTF-8
            record = rng.randrange(-1, 4)
            if rng.randrange(3):
                self.assertEqual(ix.add(key, record), model.add(key, record), step)
            else:
                self.assertEqual(ix.delete(key, record), model.delete(key, record), step)
            lo, hi = model.span(ix.fit(key))
            self.assertEqual(ix.records(key), [r for _, _, r in model.rows[lo:hi]], step)
            self.assertEqual(key in ix, lo != hi, step)
            if lo == hi:
                with self.assertRaises(KeyError):
                    ix[key]
            else:
                self.assertEqual(ix[key], model.rows[lo][2], step)
            if step % 200 == 0:
                for each, its_model in sides:
                    self.assertEqual(list(each.items()), its_model.items(), step)
                    self.assertEqual(len(each), len(its_model.rows), step)
        for ix, model in sides:
            self.assertEqual(list(ix.items()), model.items())
            self.assertEqual(list(ix.items(reverse=True)), model.items()[::-1])
            # Bounds against the model, both directions.
            for start, stop, prefix in [(b"b", None, None), (None, b"b", None), (b"ab", b"c", None),
                                        (None, None, b"b"), (b"ba", None, b"b"),
                                        (None, b"bb", b"b"), ("c", "a", None)]:
                keys = model.items()
                lo = None if start is None else ix.fit(start)
                hi = None if stop is None else ix.fit(stop)
                want = [(k, r) for k, r in keys
                        if (lo is None or k >= lo) and (hi is None or k < hi)
                        and (prefix is None or k.startswith(prefix))]
                self.assertEqual(list(ix.items(start=start, stop=stop, prefix=prefix)), want,
                                 (start, stop, prefix))
                want = [(k, r) for k, r in keys[::-1]
                        if (lo is None or k <= lo) and (hi is None or k > hi)
                        and (prefix is None or k.startswith(prefix))]
                self.assertEqual(list(ix.items(start=start, stop=stop, prefix=prefix,
                                               reverse=True)), want, (start, stop, prefix))


class ReadOnlyTest(TempDirTest):
    def later(self, seconds, call):
        import threading

        thread = threading.Timer(seconds, call)
        thread.start()
        self.addCleanup(thread.join)

    def test_readers_share_and_a_writer_waits(self):
        writer = self.open_new(4)
        writer.add(b"k", 1)
        with self.assertRaises(karvo.IndexLockedError):
            Index.open(self.path(), read_only=True)
        self.later(0.1, writer.close)
        reader = Index.open(self.path(), read_only=True, wait=5000)
        other = Index.open(self.path(), read_only=True)
        self.assertTrue(reader.read_only)
        self.assertEqual((reader[b"k"], other[b"k"]), (1, 1))
        for change in [lambda: reader.add(b"x", 1), lambda: reader.delete(b"k", 1)]:
            with self.assertRaises(karvo.ReadOnlyError):
                change()
        self.assertEqual(list(other.items()), [(b"k   ", 1)])
        started = time.monotonic()
        with self.assertRaises(karvo.IndexLockedError):
            Index.open(self.path(), wait=150)
        self.assertGreaterEqual(time.monotonic() - started, 0.1, "did not wait")
        self.later(0.1, lambda: (reader.close(), other.close()))
        with Index.open(self.path(), wait=5000) as writer:
            self.assertTrue(writer.add(b"k2", 2))
            self.assertEqual(len(writer), 2)

    def test_refused_waits(self):
        Index.create(self.path(), 4)
        for wait, error in [(-1, ValueError), (2**31, ValueError), (1.5, TypeError),
                            (True, TypeError)]:
            with self.subTest(wait=wait):
                with self.assertRaises(error):
                    Index.open(self.path(), wait=wait)


class ErrorClassesTest(TempDirTest):
    """Each reason a real case gives is its own class, under KarvoError."""

    def test_real_cases(self):
        os.mkdir(self.path("folder"))
        with open(self.path("foreign.txt"), "wb") as f:
            f.write(b"not an index at all\n" * 100)
        Index.create(self.path("b.idx"), 3)
        reader = Index.open(self.path("b.idx"), read_only=True)
        self.addCleanup(reader.close)
        held = self.open_new(3)
        closed = Index.open(self.path("b.idx"), read_only=True)
        closed.close()
        cases = [
            ("missing file", lambda: Index.open(self.path("missing.idx")),
             karvo.NoSuchIndexError, FileNotFoundError),
            ("a directory", lambda: Index.open(self.path("folder")), karvo.CannotOpenError, OSError),
            ("a held file", lambda: Index.open(self.path()), karvo.IndexLockedError, None),
            ("creating a held file", lambda: Index.create(self.path(), 3),
             karvo.IndexLockedError, None),
            ("a foreign file", lambda: Index.open(self.path("foreign.txt")),
             karvo.NotAnIndexError, None),
            ("creating over a foreign file", lambda: Index.create(self.path("foreign.txt"), 3),
             karvo.NotAnIndexError, None),
            ("a reader asked to add", lambda: reader.add(b"a", 1), karvo.ReadOnlyError, None),
            ("a reader asked to delete", lambda: reader.delete(b"a", 1), karvo.ReadOnlyError, None),
            ("an overlong key to add", lambda: held.add(b"abcd", 1), karvo.KeyTooLongError,
             ValueError),
            ("an overlong str key", lambda: held.add("ab\u00e9", 1), karvo.KeyTooLongError,
             ValueError),  # four bytes in UTF-8
            ("an overlong key to find", lambda: held.find(b"abcd"), karvo.KeyTooLongError, None),
            ("an overlong key to delete", lambda: held.delete(b"abcd", 1), karvo.KeyTooLongError,
             None),
            ("an overlong key to look up", lambda: held[b"abcd"], karvo.KeyTooLongError, None),
            ("an overlong key in", lambda: b"abcd" in held, karvo.KeyTooLongError, None),
            ("an overlong key's records", lambda: held.records(b"abcd"), karvo.KeyTooLongError,
             None),
            ("an overlong start", lambda: held.items(start=b"abcd"), karvo.KeyTooLongError, None),
            ("an overlong stop", lambda: held.items(stop=b"abcd"), karvo.KeyTooLongError, None),
            ("a closed Index", lambda: closed.find(b"a"), karvo.IndexClosedError, None),
            ("a closed Index's length", lambda: len(closed), karvo.IndexClosedError, None),
        ]
        for name, call, error, also in cases:
            with self.subTest(name):
                with self.assertRaises(error) as caught:
                    call()
                self.assertIsInstance(caught.exception, KarvoError)
                if also is not None:
                    self.assertIsInstance(caught.exception, also)
                self.assertIsNotNone(caught.exception.status)
                self.assertTrue(str(caught.exception))
        # The refusals changed nothing; the foreign file is as it was.
        self.assertEqual(len(held), 0)
        with open(self.path("foreign.txt"), "rb") as f:
            self.assertTrue(f.read().startswith(b"not an index"))
        self.assertEqual(list(held.items(prefix=b"abcd")), [])  # no key is that long

    def test_fit_cuts_instead(self):
        Index.create(self.path(), 3)
        with Index.open(self.path(), fit=True) as ix:
            self.assertTrue(ix.add(b"abcd", 1))
            self.assertEqual((ix[b"abcz"], ix.records(b"abcq")), (1, [1]))
            self.assertEqual(list(ix.items(start=b"abcd", stop=b"abd0")), [(b"abc", 1)])

    def test_create_over_existing_files(self):
        with open(self.path("foreign.txt"), "wb") as f:
            f.write(b"x" * 100)
        Index.create(self.path("foreign.txt"), 3, overwrite=True)
        with Index.open(self.path("foreign.txt")) as ix:
            self.assertEqual(len(ix), 0)
            ix.add(b"a", 1)
        # An index is emptied without being asked.
        Index.create(self.path("foreign.txt"), 5)
        with Index.open(self.path("foreign.txt")) as ix:
            self.assertEqual((ix.key_length, len(ix)), (5, 0))


class WalkThroughChangesTest(TempDirTest):
    """Walks that delete and add entries around them at random, with repeated
    keys, both directions: each step lands on the entry that follows the last
    one met among the entries there are then. The entry a walk is on is
    deleted only when it is the last of its key."""

    def test_never_skips_or_repeats(self):
        for reverse in [False, True]:
            with self.subTest(reverse=reverse):
                rng = random.Random(5 + reverse)
                ix = self.open_new(2, name=f"w{reverse}.idx")
                rows = []  # (key, record), records unique and rising
                serial = iter(range(10**6))

                def add(key):
                    row = (key, next(serial))
                    self.assertTrue(ix.add(*row))
                    bisect.insort(rows, row)

                def delete(i):
                    self.assertTrue(ix.delete(*rows[i]))
                    del rows[i]

                def random_key():
                    return bytes([rng.choice(b"abcdefgh"), rng.choice(b"xyz")])

                def after(last):
                    if reverse:
                        i = len(rows) if last is None else bisect.bisect_left(rows, last)
                        return rows[i - 1] if i > 0 else None
                    i = 0 if last is None else bisect.bisect_right(rows, last)
                    return rows[i] if i < len(rows) else None

                for _ in range(200):
                    add(random_key())
                last, met = None, 0
                for entry in ix.items(reverse=reverse):
                    self.assertEqual(entry, after(last), f"after {met} entries")
                    met += 1
                    self.assertLess(met, 2000, "the walk does not end")
                    last = entry
                    here = bisect.bisect_left(rows, entry)
                    choice = rng.randrange(4)
                    if choice == 0 and sum(1 for k, _ in rows if k == entry[0]) == 1:
                        delete(here)
                    elif choice == 1 and len(rows) > 1:
                        other = rng.randrange(len(rows))
                        if other != here:
                            delete(other)
                    if rng.randrange(3) == 0:
                        add(random_key())
                    if rng.randrange(4) == 0:
                        add(entry[0])  # the same key: after the walk's entry
                self.assertIsNone(after(last), "the walk ended early")
                self.assertGreater(met, 100)

    def test_two_walks_at_once(self):
        ix = self.open_new(2)
        for i in range(50):
            ix.add(b"%02d" % i, i)
        forward, backward = ix.items(), ix.items(reverse=True)
        pairs = [(a[1], b[1]) for a, b in zip(forward, backward)]
        self.assertEqual(pairs, [(i, 49 - i) for i in range(50)])


@unittest.skipUnless(os.name == "posix", "needs POSIX resource limits")
class FailedWriteTest(TempDirTest):
    """Writes past a file size limit fail (EFBIG) instead of reaching the disk."""

    def limited(self, size):
        import resource
        import signal

        saved = resource.getrlimit(resource.RLIMIT_FSIZE)
        handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, saved[1]))

        def restore():
            resource.setrlimit(resource.RLIMIT_FSIZE, saved)
            signal.signal(signal.SIGXFSZ, handler)

        return restore

    def test_failed_write_is_an_error(self):
        for unique in [False, True]:
            with self.subTest(unique=unique):
                name = f"f{unique}.idx"
                ix = self.open_new(10, unique, name=name)
                restore = self.limited(1024)  # only the header fits
                try:
                    with self.assertRaises(KarvoError):
                        ix.add(b"a", 1)
                    with self.assertRaises(KarvoError):
                        ix.add(b"b", 2)
                finally:
                    restore()
                self.assertFalse(ix.delete(b"a", 1))
                self.assertIsNone(ix.find(b"a"))
                # The block that did not fit was cut off again: with room,
                # changes go through.
                self.assertTrue(ix.add(b"c", 3))
                ix.close()
                with Index.open(self.path(name)) as again:
                    self.assertTrue(again.add(b"new", 1))
                    self.assertEqual(list(again.items()), [(b"c         ", 3), (b"new       ", 1)])

    def test_failed_split_keeps_every_entry(self):
        for unique in [False, True]:
            with self.subTest(unique=unique):
                name = f"s{unique}.idx"
                ix = self.open_new(10, unique, name=name)
                restore = self.limited(2048)  # header and root fit; a split does not
                added = 0
                try:
                    with self.assertRaises(KarvoError):
                        while added < 1000:
                            self.assertTrue(ix.add(b"k%04d" % added, added))
                            added += 1
                finally:
                    restore()
                self.assertEqual(added, 56)  # a full root of order 28
                self.assertEqual(os.path.getsize(self.path(name)), 2048)
                if unique:
                    self.assertFalse(ix.add(b"k0002", 9))
                self.assertEqual([r for _, r in ix.items()], list(range(56)))
                # With room again the split goes through.
                self.assertTrue(ix.add(b"k0056", 56))
                ix.close()
                with Index.open(self.path(name)) as again:
                    self.assertTrue(again.add(b"new", 1))
                    self.assertEqual(len(list(again.items())), 58)


class AgreesWithTheLibraryTest(TempDirTest):
    """The values and the signature rule the module repeats from the library."""

    def test_named_values_match_karvo_h(self):
        header = os.path.join(MODULE_DIR, os.pardir, "include", "karvo.h")
        if not os.path.exists(header):
            self.skipTest("include/karvo.h is not beside the module")
        defined = {}
        with open(header, encoding="ascii") as f:
            for line in f:
                words = line.split(None, 2)
                if len(words) == 3 and words[0] == "#define":
                    defined[words[1]] = words[2].split("/*")[0].strip()
        self.assertEqual(karvo.MAX_KEY_LENGTH, int(defined["KARVO_MAX_KEY_LENGTH"]))
        self.assertEqual(karvo.SIGNATURE, defined["KARVO_SIGNATURE"].strip('"').encode("ascii"))
        self.assertEqual(len(karvo.SIGNATURE), int(defined["KARVO_SIGNATURE_LENGTH"]))
        self.assertEqual(karvo._SIGNATURE_OFFSET, int(defined["KARVO_SIGNATURE_OFFSET"]))
        self.assertEqual(karvo._KEY_PAD, bytes([int(defined["KARVO_KEY_PAD"], 16)]))

    def test_signature_check_agrees_with_the_librarys_open(self):
        Index.create(self.path("model.idx"), 4)
        with open(self.path("model.idx"), "rb") as f:
            sound = f.read()
        at = karvo._SIGNATURE_OFFSET
        cases = [
            ("as created", karvo.SIGNATURE),
            ("first letter in lower case", b"zEB Btree Ver 01"),
            ("a zero byte inside", b"ZEB Btree\0Ver 01"),
            ("last byte a blank", b"ZEB Btree Ver 0 "),
            ("moved one byte right", b" ZEB Btree Ver 0"),
            ("all zero", bytes(16)),
            ("another version", b"ZEB Btree Ver 02"),
        ]
        for name, signature in cases:
            with self.subTest(name):
                path = self.path("case.idx")
                with open(path, "wb") as f:
                    f.write(sound[:at] + signature + sound[at + len(signature):])
                try:
                    Index.open(path).close()
                    opened = True
                except karvo.NotAnIndexError:
                    opened = False
                self.assertEqual(karvo._is_index_file(path), opened)


class LibraryLookupTest(TempDirTest):
    """The library is found through KARVO_LIBRARY, next to the module, or not
    at all (a clear KarvoError); each case runs in a fresh interpreter."""

    SCRIPT = (
        "import sys, karvo\n"
        "try:\n"
        "    karvo.Index.create(sys.argv[1], 4)\n"
        "    with karvo.Index.open(sys.argv[1]) as ix:\n"
        "        ix.add(b'ok', 1)\n"
        "        print('found', ix.find(b'ok'))\n"
        "except karvo.KarvoError as e:\n"
        "    print('KarvoError', e)\n"
    )

    def run_script(self, module_parent, library):
        env = dict(os.environ)
        env.pop("KARVO_LIBRARY", None)
        if library is not None:
            env["KARVO_LIBRARY"] = library
        env["PYTHONPATH"] = module_parent
        done = subprocess.run([sys.executable, "-c", self.SCRIPT, self.path()], env=env,
                              cwd=self.dir, capture_output=True, text=True, timeout=60, check=False)
        return done.stdout.strip() + done.stderr.strip()

    def test_lookup(self):
        library = os.environ.get("KARVO_LIBRARY")
        if not library:
            self.skipTest("KARVO_LIBRARY is not set")
        self.assertEqual(self.run_script(MODULE_DIR, library), "found 1")
        missing = os.path.join(self.dir, "no-such-library.so")
        self.assertTrue(self.run_script(MODULE_DIR, missing).startswith("KarvoError cannot load"))

        # A copy of the module with the library beside it needs no variable.
        beside = os.path.join(self.dir, "beside")
        shutil.copytree(os.path.join(MODULE_DIR, "karvo"), os.path.join(beside, "karvo"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        name = "Karvo.dll" if os.name == "nt" else "libkarvo.so.1"
        shutil.copy(library, os.path.join(beside, "karvo", name))
        self.assertEqual(self.run_script(beside, None), "found 1")


if __name__ == "__main__":
    unittest.main()
