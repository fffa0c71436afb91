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

    def open_new(self, key_length, unique=False, name="a.idx"):
        Index.create(self.path(name), key_length, unique)
        ix = Index.open(self.path(name))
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

    def test_one_open_index_per_process(self):
        Index.create(self.path("b.idx"), 4)
        first = self.open_new(4)
        first.add(b"k", 7)
        with self.assertRaises(KarvoError):
            Index.open(self.path("b.idx"))
        with self.assertRaises(KarvoError):
            Index.open(self.path())
        # Creating would close the open index under its owner: refused.
        with self.assertRaises(KarvoError):
            Index.create(self.path("b.idx"), 9)
        self.assertEqual(first.find(b"k"), 7)
        first.close()
        with Index.open(self.path("b.idx")) as second:
            self.assertEqual(second.key_length, 4)
            # The closed Index does not reach the one open now.
            with self.assertRaises(KarvoError):
                first.add(b"x", 1)
            self.assertEqual(list(second.items()), [])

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
        ix = self.open_new(3)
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
            ("add str", lambda: ix.add("abc", 1), TypeError),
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
                ix = self.open_new(key_length, name=f"k{key_length}.idx")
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

    def test_other_reads_between_steps(self):
        forward = self.ix.items()
        backward = self.ix.items(reverse=True)
        pairs = []
        for a, b in zip(forward, backward):
            self.assertEqual(self.ix.find(b"DO"), 4)  # moves the shared position too
            pairs.append((a[1], b[1]))
        self.assertEqual(pairs, [(2, 4), (1, 3), (3, 1), (4, 2)])

    def test_change_during_iteration(self):
        walk = self.ix.items()
        self.assertEqual(next(walk), (b"AN", 2))
        self.ix.add(b"CA", 5)
        with self.assertRaises(RuntimeError):
            next(walk)
        # The usual way: take the list first.
        for key, record in list(self.ix.items()):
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
        ix = self.open_new(key_length, unique, name=f"model{key_length}{unique}.idx")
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
