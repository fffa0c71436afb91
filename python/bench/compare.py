"""The karvo module against python3-lmdb, sqlite3 and dict, in one run.

    python3 python/bench/compare.py [--entries N] [--words FILE]

with the karvo module importable (a build's staging tree:
PYTHONPATH=build/python/stage/python KARVO_LIBRARY=build/src/libkarvo.so.1).
Prints ns per operation for 16-byte keys in random order: insert (lmdb: one
write transaction per put, sync off; sqlite3: WAL, synchronous=off,
autocommit), find (lmdb: all in one read transaction), scan per entry
(dict: sorted() and the walk); the ways to insert many keys at once
(karvo: in one transaction, update(), load(); lmdb: one write transaction);
then four threads sharing one Index against one thread for the same adds
(the fastest of three runs each), and a word list's timings.
"""

import argparse
import os
import random
import shutil
import sqlite3
import tempfile
import threading
import time

import karvo

try:
    import lmdb
except ImportError:  # Debian: python3-lmdb
    lmdb = None


def timed(run, count):
    started = time.perf_counter()
    run()
    return (time.perf_counter() - started) * 1e9 / count


def bench_karvo(work, keys):
    path = os.path.join(work, "k.idx")
    karvo.Index.create(path, 16)
    with karvo.Index.open(path) as ix:
        add, find = ix.add, ix.find

        def insert():
            for record, key in enumerate(keys):
                add(key, record)

        def lookup():
            for key in keys:
                find(key)

        def scan():
            for _ in ix.items():
                pass

        return timed(insert, len(keys)), timed(lookup, len(keys)), timed(scan, len(keys))


def bench_karvo_batches(work, keys):
    """ns per key: adds in one transaction, update() and load() of the pairs
    (the keys as they come, in random order), each on a new index."""
    pairs = [(key, record) for record, key in enumerate(keys)]
    results = {}

    def in_one_transaction(ix):
        add = ix.add
        with ix.transaction():
            for key, record in pairs:
                add(key, record)

    for name, run in [("add, in one transaction", in_one_transaction),
                      ("update(pairs)", lambda ix: ix.update(pairs)),
                      ("load(pairs)", lambda ix: ix.load(pairs))]:
        path = os.path.join(work, "batch.idx")
        karvo.Index.create(path, 16)
        with karvo.Index.open(path) as ix:
            results[name] = timed(lambda: run(ix), len(keys))
            assert len(ix) == len(keys)
        os.remove(path)
    return results


def bench_lmdb_batch(work, keys):
    env = lmdb.open(os.path.join(work, "lmdb-batch"), map_size=1 << 32, sync=False,
                    metasync=False)
    values = [b"%d" % i for i in range(len(keys))]

    def insert():
        with env.begin(write=True) as txn:
            put = txn.put
            for key, value in zip(keys, values):
                put(key, value)

    result = timed(insert, len(keys))
    env.close()
    return result


def bench_lmdb(work, keys):
    env = lmdb.open(os.path.join(work, "lmdb"), map_size=1 << 32, sync=False, metasync=False)
    values = [b"%d" % i for i in range(len(keys))]

    def insert():
        for key, value in zip(keys, values):
            with env.begin(write=True) as txn:
                txn.put(key, value)

    def lookup():
        with env.begin() as txn:
            get = txn.get
            for key in keys:
                get(key)

    def scan():
        with env.begin() as txn:
            for _ in txn.cursor():
                pass

    result = timed(insert, len(keys)), timed(lookup, len(keys)), timed(scan, len(keys))
    env.close()
    return result


def bench_sqlite(work, keys):
    db = sqlite3.connect(os.path.join(work, "s.db"), isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    db.execute("CREATE TABLE t (k BLOB PRIMARY KEY, r INTEGER)")

    def insert():
        for record, key in enumerate(keys):
            db.execute("INSERT INTO t VALUES (?, ?)", (key, record))

    def lookup():
        for key in keys:
            db.execute("SELECT r FROM t WHERE k = ?", (key,)).fetchone()

    def scan():
        for _ in db.execute("SELECT k, r FROM t ORDER BY k"):
            pass

    result = timed(insert, len(keys)), timed(lookup, len(keys)), timed(scan, len(keys))
    db.close()
    return result


def bench_dict(keys):
    d = {}

    def insert():
        for record, key in enumerate(keys):
            d[key] = record

    def lookup():
        for key in keys:
            d[key]

    def scan():
        for _ in sorted(d.items()):
            pass

    return timed(insert, len(keys)), timed(lookup, len(keys)), timed(scan, len(keys))


def bench_threads(work, keys, threads, own_index=False):
    """Seconds for `threads` threads to add `keys` split among them, into one
    Index they share or (own_index) into an Index each."""
    paths = [os.path.join(work, f"t{threads}-{t}.idx") for t in range(threads if own_index else 1)]
    for path in paths:
        karvo.Index.create(path, 16)
    indexes = [karvo.Index.open(path) for path in paths]

    def work_on(t, part):
        add = indexes[t % len(indexes)].add
        for record, key in enumerate(part):
            add(key, record)

    parts = [keys[t::threads] for t in range(threads)]
    workers = [threading.Thread(target=work_on, args=(t, part)) for t, part in enumerate(parts)]
    started = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    seconds = time.perf_counter() - started
    assert sum(len(ix) for ix in indexes) == len(keys)
    for ix, path in zip(indexes, paths):
        ix.close()
        os.remove(path)
    return seconds


def bench_words(work, words, rng):
    length = max(len(w) for w in words)
    path = os.path.join(work, "w.idx")
    karvo.Index.create(path, length)
    lookups = [rng.choice(words) for _ in range(100_000)]
    prefixes = [w[:3] for w in (rng.choice(words) for _ in range(1000))]
    results = {}
    with karvo.Index.open(path) as ix:
        for record, word in enumerate(words):
            ix.add(word, record)
        results["karvo"] = (
            timed(lambda: [ix.find(w) for w in lookups], 1e9),
            timed(lambda: sum(1 for _ in ix.items()), 1e9),
            timed(lambda: [list(ix.keys(prefix=p)) for p in prefixes], 1e9))
    if lmdb is not None:
        env = lmdb.open(os.path.join(work, "wl"), map_size=1 << 32, sync=False, metasync=False)
        with env.begin(write=True) as txn:
            for record, word in enumerate(words):
                txn.put(word, b"%d" % record)

        def prefix_queries(txn):
            out = []
            for p in prefixes:
                cursor = txn.cursor()
                found = []
                if cursor.set_range(p):
                    for key in cursor.iternext(values=False):
                        if not key.startswith(p):
                            break
                        found.append(key)
                out.append(found)
            return out

        with env.begin() as txn:
            results["lmdb"] = (
                timed(lambda: [txn.get(w) for w in lookups], 1e9),
                timed(lambda: sum(1 for _ in txn.cursor()), 1e9),
                timed(lambda: prefix_queries(txn), 1e9))
        env.close()
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entries", type=int, default=200_000)
    parser.add_argument("--words", default="/usr/share/dict/words")
    args = parser.parse_args()
    rng = random.Random(1)
    keys = [b"%016d" % i for i in range(args.entries)]
    rng.shuffle(keys)
    work = tempfile.mkdtemp(prefix="karvo-bench-")
    try:
        rows = {"karvo": bench_karvo(work, keys)}
        if lmdb is not None:
            rows["python3-lmdb"] = bench_lmdb(work, keys)
        rows["sqlite3"] = bench_sqlite(work, keys)
        rows["dict"] = bench_dict(keys)
        names = list(rows)
        print(f"{args.entries} keys of 16 bytes, ns per operation")
        print("| | " + " | ".join(names) + " |")
        print("|---" * (len(names) + 1) + "|")
        for i, what in enumerate(["insert", "find", "scan, per entry"]):
            print(f"| {what} | " + " | ".join(f"{rows[n][i]:,.0f}" for n in names) + " |")
        print(f"inserting {args.entries} keys at once, ns per key")
        for what, ns in bench_karvo_batches(work, keys).items():
            print(f"  karvo {what}: {ns:,.0f}")
        if lmdb is not None:
            print(f"  python3-lmdb, one write transaction: {bench_lmdb_batch(work, keys):,.0f}")
        # Fastest of three runs each, taken in turns, so that a burst of
        # other work on the machine does not land on one side only.
        runs = [(bench_threads(work, keys, 1), bench_threads(work, keys, 4),
                 bench_threads(work, keys, 4, own_index=True)) for _ in range(3)]
        one, four, apart = (min(r[k] for r in runs) for k in range(3))
        print(f"adds of {args.entries} keys, fastest of 3: one thread {one:.3f} s, four "
              f"threads sharing one Index {four:.3f} s ({four / one:.2f}x), four threads "
              f"with an Index each {apart:.3f} s ({apart / one:.2f}x) on {os.cpu_count()} CPUs")
        if os.path.exists(args.words):
            with open(args.words, "rb") as f:
                words = sorted({line.rstrip(b"\n") for line in f if line.strip()})
            words = [w for w in words if b"\0" not in w]
            results = bench_words(work, words, rng)
            print(f"word list {args.words}: {len(words)} words; seconds for 100k lookups, "
                  "a full walk, 1,000 prefix queries")
            for name, (lookups, walk, prefixes) in results.items():
                print(f"  {name}: {lookups:.3f} {walk:.3f} {prefixes:.3f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
