"""karvo.build(): a new index from pairs, sorted first, written by the
library's bulk build; what it refuses, and that a refusal leaves the
destination as it was."""

import os
import random

import karvo
from karvo import Index

from .test_karvo import TempDirTest


def contents(path):
    """The file's bytes; None when there is none."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


class BuildTest(TempDirTest):
    def entries(self, path):
        with Index.open(path, read_only=True) as ix:
            return list(ix.items())

    def test_builds_what_loading_the_same_pairs_holds(self):
        rng = random.Random(11)
        pairs = [(f"k{rng.randrange(400):03d}", rng.randrange(-5, 5)) for _ in range(3000)]
        cases = [
            ("unsorted, repeated keys", pairs, 8, False),
            ("a mapping", {b"b": 2, "a": 1, b"c": 3}, 4, True),
            ("bytes-like keys", [(bytearray(b"b"), 2), (memoryview(b"a"), 1)], 4, True),
            ("no pairs", [], 10, False),
            ("key length 0", [(b"", 3), (b"", 1), (b"", 2)], 0, False),
            ("key length 501", [(b"x" * 501, 1), (b"w", 2)], 501, True),
        ]
        for name, source, key_length, unique in cases:
            with self.subTest(name):
                built, loaded = self.path(name + ".b"), self.path(name + ".l")
                count = karvo.build(built, source, key_length=key_length, unique=unique)
                self.assertEqual(count, len(source))
                Index.create(loaded, key_length, unique)
                with Index.open(loaded) as ix:
                    ix.load(source)
                # Equal keys stand in the order given, as load() adds them.
                self.assertEqual(self.entries(built), self.entries(loaded))
                with Index.open(built) as ix:
                    self.assertEqual((ix.key_length, ix.unique, len(ix)),
                                     (key_length, unique, len(source)))

    def test_refusals_leave_the_destination_as_it_was(self):
        cases = [
            ("key too long", [(b"abcdef", 1)], {}, karvo.KeyTooLongError),
            ("zero byte in a key", [(b"a\0", 1)], {}, ValueError),
            ("record out of range", [(b"a", 1 << 31)], {}, (OverflowError, ValueError)),
            ("not a pair", [(b"a", 1, 2)], {}, TypeError),
            ("repeated key, unique", [(b"b", 1), (b"a", 2), (b"b", 3)], {"unique": True},
             ValueError),
            ("key length out of range", [], {"key_length": 502}, ValueError),
        ]
        for name, pairs, options, error in cases:
            for existing in (False, True):
                with self.subTest(name, existing=existing):
                    path = self.path(f"{name}-{existing}.idx")
                    if existing:
                        karvo.build(path, [(b"old", 9)], key_length=4)
                    before = contents(path)
                    kwargs = {"key_length": 4, **options}
                    with self.assertRaises(error):
                        karvo.build(path, pairs, **kwargs)
                    self.assertEqual(contents(path), before)
                    self.assertEqual([n for n in os.listdir(self.dir) if ".bulk" in n], [])

    def test_destination_rules(self):
        with open(self.path("notes.txt"), "wb") as f:
            f.write(b"not an index " * 100)
        with self.assertRaises(karvo.NotAnIndexError):
            karvo.build(self.path("notes.txt"), [(b"a", 1)], key_length=4)
        self.assertEqual(contents(self.path("notes.txt")), b"not an index " * 100)

        karvo.build(self.path(), [(b"a", 1)], key_length=4)
        with Index.open(self.path()):
            with self.assertRaises(karvo.IndexLockedError):
                karvo.build(self.path(), [(b"b", 2)], key_length=4)
        self.assertEqual(karvo.build(self.path(), [(b"b", 2)], key_length=4, durable=True), 1)
        self.assertEqual(self.entries(self.path()), [(b"b   ", 2)])

        with self.assertRaises(karvo.CannotOpenError):
            karvo.build(os.path.join(self.dir, "missing", "a.idx"), [], key_length=4)
