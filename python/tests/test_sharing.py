"""Index objects opened with shared=True in two processes: a reader sees a
writer's changes between its calls, a read transaction keeps one state
across the other's commits, a walk goes on across them, the locked errors
say how long they waited, and a call that waits lets the process's other
threads run."""

import os
import subprocess
import sys
import threading
import time
import unittest

import karvo
from karvo import Index

from .test_karvo import MODULE_DIR, TempDirTest

# Another process with an Index of its own, kept open, that makes the changes
# it is sent one line at a time and answers each with "ok", or with the
# exception's class and text.
OTHER = r"""
import sys, karvo
path, shared, wait = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
budget = int(sys.argv[4]) if sys.argv[4] != "-" else None
try:
    ix = karvo.Index.open(path, shared=shared, wait=wait, transaction_budget=budget)
    print("ok", flush=True)
except karvo.KarvoError as e:
    print(type(e).__name__, e, flush=True)
    sys.exit(0)
for line in sys.stdin:
    op, *args = line.split()
    try:
        if op == "add":
            ix.add(args[0], int(args[1]))
        elif op == "delete":
            for key in args:
                ix.delete(key, int(key[1:]))
        elif op == "begin":
            ix.begin()
        elif op == "fill":
            for i in range(int(args[0])):
                ix.add("f%06d" % i, i)
        print("ok", flush=True)
    except karvo.KarvoError as e:
        print(type(e).__name__, e, flush=True)
ix.close()
"""


class Other:
    """The other process, stepped through its pipes."""

    def __init__(self, path, shared=True, wait=0, budget=None):
        env = dict(os.environ)
        env["PYTHONPATH"] = MODULE_DIR + os.pathsep + env.get("PYTHONPATH", "")
        self.process = subprocess.Popen(
            [sys.executable, "-c", OTHER, path, "1" if shared else "0", str(wait),
             "-" if budget is None else str(budget)], env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.opened = self.process.stdout.readline().strip()

    def __call__(self, *words):
        self.process.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
        self.process.wait(timeout=60)
        self.process.stdout.close()


def key(i):
    return f"k{i:03d}"


class SharingTest(TempDirTest):
    def other(self, shared=True, wait=0, budget=None):
        other = Other(self.path(), shared, wait, budget)
        self.addCleanup(other.close)
        return other

    def open_shared(self, **options):
        ix = Index.open(self.path(), shared=True, **options)
        self.addCleanup(ix.close)
        return ix

    def test_reader_between_the_writers_calls(self):
        Index.create(self.path(), 8)
        writer = self.other()
        self.assertEqual(writer.opened, "ok")
        reader = self.open_shared(read_only=True)
        self.assertTrue(reader.shared)
        # Each row: what the writer does, then what the reader, open all
        # along, finds of k001 and k002 and how many entries it counts.
        steps = [
            (("add", "k001", 1), 1, None, 1),
            (("add", "k002", 2), 1, 2, 2),
            (("delete", "k001"), None, 2, 1),
            (("add", "k001", 7), 7, 2, 2),
        ]
        for change, first, second, count in steps:
            with self.subTest(change=change):
                self.assertEqual(writer(*change), "ok")
                self.assertEqual(reader.find("k001"), first)
                self.assertEqual(reader.find("k002"), second)
                self.assertEqual(len(reader), count)

    def test_read_transaction_keeps_one_state(self):
        Index.create(self.path(), 8)
        with Index.open(self.path()) as ix:
            ix.load((key(i), i) for i in range(10))
        writer = self.other(wait=50)
        ix = self.open_shared(wait=2000)
        with ix.read_transaction() as same:
            self.assertIs(same, ix)
            self.assertTrue(ix.in_transaction)
            before = list(ix.items())
            # The writer's commit waits for the read transaction's end and
            # gives up after its wait, saying so.
            answer = writer("add", "k100", 100)
            self.assertTrue(answer.startswith("IndexLockedError"), answer)
            self.assertIn("waited", answer)
            # A change inside it is refused, and it goes on.
            with self.assertRaises(karvo.KarvoError) as refused:
                ix.add("k200", 200)
            self.assertEqual(refused.exception.status, -19)
            self.assertTrue(ix.in_transaction)
            self.assertEqual(list(ix.items()), before)
            self.assertEqual(len(ix), 10)
        self.assertFalse(ix.in_transaction)
        self.assertEqual(writer("add", "k100", 100), "ok")
        self.assertEqual(ix.find("k100"), 100)

        # A block that raises ends it as well, and its exception goes on.
        with self.assertRaises(KeyError):
            with ix.read_transaction():
                ix["absent"]
        self.assertFalse(ix.in_transaction)
        self.assertEqual(writer("add", "k101", 101), "ok")
        # begin_read() ends with commit() as a write transaction does.
        ix.begin_read()
        with self.assertRaises(karvo.InTransactionError):
            ix.begin()
        ix.commit()
        self.assertEqual(len(ix), 12)

    def test_walk_goes_on_across_another_process_commit(self):
        Index.create(self.path(), 8)
        with Index.open(self.path()) as ix:
            ix.load((key(i), i) for i in range(40))
        other = self.other()
        ix = self.open_shared()
        walk = ix.items()
        given = [next(walk) for _ in range(10)]
        self.assertEqual(given[-1], (b"k009    ", 9))
        # The other process deletes the entry the walk gave last and the
        # ones around it; this one then adds ahead of the walk. The walk
        # goes on after the place of k009, meeting every entry left once.
        self.assertEqual(other("delete", *(key(i) for i in range(5, 16))), "ok")
        ix.add("k900", 900)
        rest = [record for _, record in walk]
        self.assertEqual(rest, list(range(16, 40)) + [900])

    def test_locked_errors_say_how_long_they_waited(self):
        Index.create(self.path(), 8)
        holder = self.other(shared=False)  # an open of the older kind holds it alone
        self.assertEqual(holder.opened, "ok")
        cases = [(0, r"\(did not wait: wait=ms waits for it\)$"),
                 (30, r"\(waited (3\d|[4-9]\d|\d{3,}) ms for .+\)$")]
        for wait, words in cases:
            with self.subTest(wait=wait):
                with self.assertRaises(karvo.IndexLockedError) as raised:
                    Index.open(self.path(), shared=True, wait=wait)
                self.assertRegex(str(raised.exception), words)
        holder.close()
        ix = self.open_shared()
        # And a shared open keeps an open of the older kind out.
        refused = self.other(shared=False)
        self.assertTrue(refused.opened.startswith("IndexLockedError"), refused.opened)
        self.assertFalse(ix.closed)

    def test_a_call_that_waits_for_another_process_lets_other_threads_run(self):
        # Single-key calls of an Index that holds its file alone keep the GIL
        # while they are short; a shared Index's may wait for another
        # process up to their wait, and must never hold it meanwhile. The
        # other process's transaction outgrows its budget and keeps readers
        # out to its end, so a find here waits its whole wait; a thread of
        # this process ticks meanwhile.
        Index.create(self.path(), 8)
        ix = self.open_shared(wait=600)
        ix.add("k000", 0)
        for _ in range(200):  # short calls, as those that keep the GIL have been
            ix.find("k000")
        other = self.other(budget=16 * 1024)
        self.assertEqual(other("begin"), "ok")
        self.assertEqual(other("fill", 3000), "ok")
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(time.monotonic())

        ticker = threading.Thread(target=tick)
        ticker.start()
        try:
            started = time.monotonic()
            with self.assertRaises(karvo.IndexLockedError):
                ix.find("k000")
            ended = time.monotonic()
        finally:
            stop.set()
            ticker.join()
        self.assertTrue(any(started + 0.1 < t < ended - 0.05 for t in ticks),
                        "no other thread ran while the find waited")


if __name__ == "__main__":
    unittest.main()
