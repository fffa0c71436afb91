"""The mapping idiom, deleting during a walk, walks that read ahead through
changes, threads that close an Index in use, and the error classes of the
library's newer statuses."""

import bisect
import os
import random
import threading
import time
import unittest

import karvo
from karvo import Index, KarvoError

from .test_karvo import TempDirTest


class MappingTest(TempDirTest):
    def test_rules_with_repeated_and_unique_keys(self):
        # Each row: the index's entries before, the operation, the entries
        # after, and what the operation gives (an exception class for one).
        def set_(key, record):
            def run(ix):
                ix[key] = record
            return run

        def del_(key):
            def run(ix):
                del ix[key]
            return run

        cases = [
            ("get present", False, [(b"k", 3), (b"k", 1)], lambda ix: ix.get(b"k"), 3, None),
            ("get absent", False, [], lambda ix: ix.get(b"k"), None, None),
            ("get default", False, [], lambda ix: ix.get(b"k", -5), -5, None),
            ("get stored -1", False, [(b"k", -1)], lambda ix: ix.get(b"k", 0), -1, None),
            ("item first entry", False, [(b"k", 3), (b"k", 1)], lambda ix: ix[b"k"], 3, None),
            ("item absent", False, [(b"j", 1)], lambda ix: ix[b"k"], KeyError, None),
            ("set adds", False, [(b"j", 1)], set_(b"k", 7), None, [(b"j", 1), (b"k", 7)]),
            ("set replaces every entry", False, [(b"k", 3), (b"j", 1), (b"k", 4)],
             set_(b"k", 7), None, [(b"j", 1), (b"k", 7)]),
            ("set the record it has", False, [(b"k", 7), (b"k", 8)], set_(b"k", 7), None,
             [(b"k", 7)]),
            ("set in unique", True, [(b"k", 3)], set_(b"k", 7), None, [(b"k", 7)]),
            ("set padded key", True, [(b"k", 3)], set_(b"k  ", 7), None, [(b"k", 7)]),
            ("del every entry", False, [(b"k", 3), (b"j", 1), (b"k", 4)], del_(b"k"), None,
             [(b"j", 1)]),
            ("del absent", False, [(b"j", 1)], del_(b"k"), KeyError, [(b"j", 1)]),
            ("del in unique", True, [(b"k", 3), (b"j", 1)], del_(b"k"), None, [(b"j", 1)]),
        ]
        for number, (name, unique, before, operation, gives, after) in enumerate(cases):
            with self.subTest(name):
                ix = self.open_new(3, unique, name=f"m{number}.idx")
                for key, record in before:
                    ix.add(key, record)
                if isinstance(gives, type) and issubclass(gives, Exception):
                    with self.assertRaises(gives):
                        operation(ix)
                else:
                    self.assertEqual(operation(ix), gives)
                want = before if after is None else after
                self.assertEqual(sorted(ix.items()), sorted((ix.fit(k), r) for k, r in want))
                ix.close()

    def test_keys_and_values_follow_items(self):
        ix = self.open_new(2)
        for key, record in [(b"BE", 1), (b"AN", 2), (b"BE", 3), (b"DO", 4)]:
            ix.add(key, record)
        for bounds in [{}, {"start": b"B"}, {"stop": b"C"}, {"prefix": b"B"},
                       {"reverse": True, "start": b"C"}]:
            with self.subTest(**{k: str(v) for k, v in bounds.items()}):
                items = list(ix.items(**bounds))
                self.assertEqual(list(ix.keys(**bounds)), [k for k, _ in items])
                self.assertEqual(list(ix.values(**bounds)), [r for _, r in items])
        self.assertIsInstance(ix.items(), karvo.Cursor)


class WalkDeleteTest(TempDirTest):
    def test_delete_as_the_walk_goes(self):
        # Repeated keys, repeated identical pairs, both directions: the walk
        # meets every entry once and deletes those it is asked to.
        rows = [(b"A", 0), (b"K", 1), (b"K", 2), (b"K", 2), (b"K", 3), (b"K", 4),
                (b"M", 2), (b"Z", 9)]
        for reverse in [False, True]:
            for kept, keep in [("odd", lambda r: r % 2), ("none", lambda r: False),
                               ("all", lambda r: True)]:
                with self.subTest(reverse=reverse, kept=kept):
                    ix = self.open_new(1, name=f"d{reverse}{kept}.idx")
                    for row in rows:
                        ix.add(*row)
                    walk = ix.items(reverse=reverse)
                    met = []
                    for entry in walk:
                        met.append(entry)
                        if not keep(entry[1]):
                            self.assertTrue(walk.delete())
                            self.assertFalse(walk.delete())  # it is gone
                    self.assertEqual(met, rows[::-1] if reverse else rows)
                    self.assertEqual(list(ix.items()), [e for e in rows if keep(e[1])])
                    ix.close()

    def test_delete_off_an_entry(self):
        ix = self.open_new(2)
        ix.add(b"a", 1)
        walk = ix.items()
        self.assertFalse(walk.delete())  # before the first step
        self.assertEqual(list(walk), [(b"a ", 1)])
        self.assertFalse(walk.delete())  # after the end
        self.assertEqual(len(ix), 1)

    def test_long_run_of_one_key(self):
        ix = self.open_new(4)
        for record in range(3000):
            ix.add(b"city", record)
        walk = ix.values()
        met = []
        for record in walk:
            met.append(record)
            walk.delete()
        self.assertEqual(met, list(range(3000)))
        self.assertEqual(len(ix), 0)

    def test_change_behind_and_ahead_of_the_walk(self):
        # A walk on K2 deletes K2 and adds it again: the new entry comes
        # after the other K entries, ahead of the walk, and is met.
        ix = self.open_new(4, name="sk.idx")
        for record in range(1, 6):
            ix.add(b"K", record)
        ix.add(b"Z", 9)
        seen = []
        for _, record in ix.items():
            seen.append(record)
            if record == 2 and len(seen) == 2:
                ix.delete(b"K", 2)
                ix.add(b"K", 2)
        self.assertEqual(seen, [1, 2, 3, 4, 5, 2, 9])


class ReadAheadTest(TempDirTest):
    """Walks read entries in batches that grow while nothing changes; each
    change puts every walk back on the entry it gave last. Checked against a
    sorted list over long walks, with bounds, both directions."""

    def test_changes_at_every_batch_size(self):
        for reverse, bounds in [(False, {}), (True, {}), (False, {"stop": b"s"}),
                                (True, {"stop": b"d"}), (False, {"prefix": b"m"}),
                                (True, {"prefix": b"m"})]:
            with self.subTest(reverse=reverse, bounds=bounds):
                rng = random.Random(11 + reverse)
                ix = self.open_new(2, name=f"r{reverse}{sorted(bounds)}.idx")
                rows = []  # (key, record), records rising: equal keys in the order added
                serial = iter(range(10**6))

                def add(first):
                    row = (bytes([first, rng.choice(b"xyz")]), next(serial))
                    self.assertTrue(ix.add(*row))
                    bisect.insort(rows, row)

                for _ in range(3000):
                    add(rng.choice(b"abcdefghijklmnopqrstuvwxyz"))

                def inside(row):
                    key = row[0]
                    if "stop" in bounds:
                        edge = ix.fit(bounds["stop"])
                        if key <= edge if reverse else key >= edge:
                            return False
                    return key.startswith(bounds.get("prefix", b""))

                last, met = None, 0
                gap = 1
                walk = ix.items(reverse=reverse, **bounds)
                for entry in walk:
                    # The entry after the last one met among the rows there
                    # are now, in the walk's direction and bounds.
                    if reverse:
                        i = len(rows) if last is None else bisect.bisect_left(rows, last)
                        expected = next((r for r in reversed(rows[:i]) if inside(r)), None)
                    else:
                        i = 0 if last is None else bisect.bisect_right(rows, last)
                        expected = next((r for r in rows[i:] if inside(r)), None)
                    self.assertEqual(entry, expected, f"after {met} entries")
                    last, met = entry, met + 1
                    if met % gap == 0:  # batches have grown to about gap entries
                        gap = gap * 2 if gap < 512 else 1
                        if rng.randrange(2):
                            del rows[bisect.bisect_left(rows, entry)]
                            self.assertTrue(walk.delete())
                        for _ in range(3):
                            add(rng.choice(b"abcdmnopz"))
                self.assertGreater(met, 50)
                ix.close()


    def test_entries_added_past_the_end_it_reached(self):
        # The walk has read to the end of the index (off it, or on its last
        # entry) when entries are added beyond: it meets them, once.
        for reverse in [False, True]:
            for entries in [1, 2, 40]:
                with self.subTest(reverse=reverse, entries=entries):
                    ix = self.open_new(2, name=f"e{reverse}{entries}.idx")
                    for i in range(entries):
                        ix.add(b"m%d" % (i % 10), i)
                    walk = ix.values(reverse=reverse)
                    met = [next(walk) for _ in range(entries)]
                    ix.add(b"a" if reverse else b"z", 100)
                    ix.add(b"a" if reverse else b"z", 101)
                    self.assertEqual(met + list(walk), [r for _, r in ix.items(reverse=reverse)])
                    ix.close()


class ThreadsCloseTest(TempDirTest):
    def test_threads_sharing_one_walk_each_get_other_entries(self):
        ix = self.open_new(6)
        for i in range(20000):
            ix.add(b"%06d" % i, i)
        walk = ix.items()
        taken = [[] for _ in range(4)]

        def take(mine):
            for entry in walk:
                mine.append(entry)

        threads = [threading.Thread(target=take, args=(mine,)) for mine in taken]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(sorted(sum(taken, [])), list(ix.items()))

    def test_calls_that_keep_the_gil_and_calls_that_release_it_interleave(self):
        # Single-key calls run with the GIL held once an Index's calls have
        # been short; walks' batch reads and ix[key] = record run with it
        # released. Each thread changes keys of its own and checks every
        # answer against its own model while a fifth walks the whole index,
        # so a call that slipped past the Index's lock would show as a wrong
        # answer or a broken walk.
        seed = int(os.environ.get("KARVO_SEED", 28))
        ix = self.open_new(6)
        failures = []
        done = threading.Event()

        def change(t):
            rng = random.Random(seed + t)
            model = {}  # key -> records in the order added
            prefix = b"%d-" % t
            keys = [prefix + bytes([c]) for c in b"abcdefgh"]
            try:
                for step in range(1500):
                    key, record = rng.choice(keys), rng.randrange(4)
                    entries = model.setdefault(key, [])
                    op = rng.randrange(7)
                    if op <= 1:
                        got, want = ix.add(key, record), True
                        entries.append(record)
                    elif op == 2:
                        want = record in entries
                        if want:
                            entries.remove(record)
                        got = ix.delete(key, record)
                    elif op == 3:
                        ix[key] = record
                        entries[:] = [record]
                        got = want = None
                    elif op == 4:
                        want = bool(entries)
                        try:
                            del ix[key]
                            got = True
                        except KeyError:
                            got = False
                        entries.clear()
                    elif op == 5:
                        got, want = ix.get(key, -1), entries[0] if entries else -1
                    else:
                        got = list(ix.items(prefix=prefix))
                        want = [(ix.fit(k), r) for k in sorted(model) for r in model[k]]
                    if got != want:
                        failures.append((t, step, op, key, got, want))
                        return
            except BaseException as error:  # anything else fails the test
                failures.append((t, repr(error)))

        def walk():
            while not done.is_set():
                entries = list(ix.items())
                if entries != sorted(entries, key=lambda e: e[0]):
                    failures.append(("walk out of order", entries))
                    return

        walker = threading.Thread(target=walk)
        walker.start()
        threads = [threading.Thread(target=change, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        done.set()
        walker.join()
        self.assertEqual(failures, [], f"KARVO_SEED={seed}")

    def test_close_while_other_threads_use_the_index(self):
        for _ in range(5):
            ix = self.open_new(8, name="t.idx")
            for i in range(300):
                ix.add(b"%05d" % i, i)
            outcomes = []
            started = threading.Barrier(5)

            def work(t):
                started.wait()
                try:
                    while True:
                        ix.add(b"t%d" % t, t)
                        ix.find(b"00001")
                        for _ in ix.items(start=b"00100"):
                            pass
                except karvo.IndexClosedError:
                    outcomes.append("closed")
                except BaseException as error:  # anything else fails the test
                    outcomes.append(repr(error))

            threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
            for thread in threads:
                thread.start()
            started.wait()
            ix.close()
            for thread in threads:
                thread.join(30)
            self.assertEqual(outcomes, ["closed"] * 4)
            with Index.open(self.path("t.idx")) as again:
                self.assertEqual(again.find(b"00299"), 299)


@unittest.skipUnless(hasattr(os, "fork"), "needs fork")
class ForkTest(TempDirTest):
    def test_a_child_refuses_the_parents_index_and_ends(self):
        # Another thread is adding when each fork happens, so the child is
        # often born with the Index's lock held by a thread it does not have:
        # it must refuse the Index at once, and let it go at its end,
        # without waiting for that lock.
        ix = self.open_new(8, name="f.idx")
        stop = threading.Event()

        def adding():
            i = 0
            while not stop.is_set():
                ix.add(b"%d" % (i % 10**6), i)
                i += 1

        thread = threading.Thread(target=adding)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(stop.set)
        for _ in range(20):
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    ix.add(b"child", 1)
                except karvo.IndexClosedError as error:
                    code = 0 if error.status == -12 and ix.closed else 2
                except BaseException:
                    code = 3
                ix.close()  # as the end of a with block would
                os._exit(code)
            deadline = time.monotonic() + 20
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    self.fail("the child hung")
                time.sleep(0.01)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        stop.set()
        thread.join()
        self.assertIsNone(ix.find(b"child"))


class BadInputTest(TempDirTest):
    def test_refused_and_changing_nothing(self):
        ix = self.open_new(3)
        ix.add(b"a", 1)
        closed = self.open_new(3, name="c.idx")
        walk = closed.items()
        closed.close()

        def set_(key, record):
            def run():
                ix[key] = record
            return run

        def del_(key):
            def run():
                del ix[key]
            return run

        cases = [
            ("get zero byte", lambda: ix.get(b"a\0"), ValueError),
            ("set zero byte", set_(b"a\0", 1), ValueError),
            ("del zero byte", del_(b"\0"), ValueError),
            ("keys prefix zero byte", lambda: ix.keys(prefix=b"\0"), ValueError),
            ("set too long", set_(b"abcd", 1), karvo.KeyTooLongError),
            ("del too long", del_(b"abcd"), karvo.KeyTooLongError),
            ("get too long", lambda: ix.get(b"abcd"), karvo.KeyTooLongError),
            ("values stop too long", lambda: ix.values(stop=b"abcd"), karvo.KeyTooLongError),
            ("set record too big", set_(b"a", 2**31), ValueError),
            ("set record str", set_(b"a", "1"), TypeError),
            ("get no key", lambda: ix.get(), TypeError),
            ("add three arguments", lambda: ix.add(b"a", 1, 2), TypeError),
            ("closed get", lambda: closed.get(b"a"), karvo.IndexClosedError),
            ("closed set", lambda: closed.__setitem__(b"a", 1), karvo.IndexClosedError),
            ("closed keys", lambda: closed.keys(), karvo.IndexClosedError),
            ("closed walk", lambda: next(walk), karvo.IndexClosedError),
            ("closed walk delete", lambda: walk.delete(), karvo.IndexClosedError),
        ]
        for name, call, error in cases:
            with self.subTest(name):
                with self.assertRaises(error):
                    call()
        self.assertEqual(list(ix.items()), [(b"a  ", 1)])


class StatusTest(unittest.TestCase):
    def test_each_status_raises_its_class(self):
        cases = [(-14, karvo.IndexFullError), (-15, karvo.JournalError),
                 (-4, karvo.IndexDamagedError), (-16, karvo.InTransactionError),
                 (-17, karvo.NoTransactionError), (-18, karvo.RolledBackError),
                 (-19, KarvoError), (-99, KarvoError)]
        for status, error in cases:
            with self.subTest(status=status):
                raised = karvo._error(status, "cannot add", "x.idx")
                self.assertIs(type(raised), error)
                self.assertEqual(raised.status, status)
                reason = karvo._native().status_message(status)
                self.assertEqual(str(raised), f"cannot add 'x.idx': {reason}")


if __name__ == "__main__":
    unittest.main()
