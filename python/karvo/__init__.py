"""Karvo for Python: an ordered index of fixed-length byte keys, each paired
with a 32-bit record number, kept in one file of 1024-byte blocks.

    import karvo

    karvo.Index.create("people.idx", key_length=12)
    with karvo.Index.open("people.idx") as ix:            # a writer
        ix.add(b"smith", 17)
        ix.add("jones", 4)                                # str keys are UTF-8
        ix[b"smith"]                                      # 17 (KeyError when absent)
        ix.find(b"smith")                                 # 17 (None when absent)
        ix.records(b"smith")                              # [17]: every record, in order
        ix.get(b"brown", 0)                               # 0: the default when absent
        ix[b"brown"] = 5                                  # brown's one entry is now 5
        del ix[b"brown"]                                  # every entry of brown goes
        len(ix), b"smith" in ix
        for key, record in ix.items(start=b"s", stop=b"t"):
            ...
        with ix.transaction():                            # all of it or none
            ix[b"smith"] = 18
            del ix[b"jones"]
        ix.update([(b"lee", 3), (b"kim", 9)])             # ix[key] = record each, at once
        ix.load(pairs)                                    # add() each, at once, sorted first
    karvo.build("words.idx", pairs, key_length=16)        # a new index, written bottom-up
    with karvo.Index.open("people.idx", read_only=True, wait=500) as reader:
        ...
    with karvo.Index.open("people.idx", shared=True, wait=2000) as ix:
        ix.add(b"lee", 3)                                 # other processes too, between calls
        with ix.read_transaction():                       # one state across these calls
            n, first = len(ix), next(iter(ix))

The module is compiled against the shared library (libkarvo.so.1,
Karvo.dll) and loads it, in this order, from the path in the environment
variable KARVO_LIBRARY, next to this file, and through the system loader.

Rules worth knowing:

- Any number of Index objects may be open at once, each with its own handle
  and lock. A writer (the default) holds its file alone; read_only=True
  shares it with other readers and refuses changes (ReadOnlyError). wait=ms
  waits up to that long for a lock another holder has; without it an open
  of a held file raises IndexLockedError at once, and the error says how
  long it waited.
- Sharing: shared=True opens the file so that several processes read and
  change it: each call (and each transaction) holds it only while it runs,
  shared to read, alone to change, and wait=ms is also how long a call
  waits for the others (IndexLockedError after it, saying how long it
  waited and for whom). A writer that waits keeps new readers from
  starting until its commit is in. with ix.read_transaction(): ... (or
  ix.begin_read() ... ix.commit()) gives its block one state of the file
  across calls: other processes' commits wait for its end, and a change
  inside it raises KarvoError with status -19 (nothing changed, the read
  transaction goes on). Outside one, each call sees the
  file as the last commit left it, and a walk goes on from the entry it
  gave last after other processes' commits (by its key and record number:
  among equal keys another process changed, it may meet an entry twice or
  miss one); it reads entries one call at a time then (each call takes
  the file), and in batches inside a read transaction, which makes a long
  walk many times faster. An index opened without shared=True, by
  another process or by the library's older interface, keeps it out, and
  it keeps them out.
- Keys are bytes (bytes, bytearray, memoryview) or str (encoded as UTF-8).
  A key shorter than the index's key length is padded with blanks (0x20);
  a longer one raises ValueError (KeyTooLongError), unless the Index was
  opened with fit=True, which cuts it to the key length. Keys coming back
  are bytes of exactly key_length bytes. A key may not contain a zero byte
  (ValueError): the library's older interface and the command-line tool read
  keys as zero-terminated text and could not name it.
- Record numbers are 32-bit signed integers; -1 is a record number like any
  other.
- Errors raise a subclass of KarvoError that says why (status holds the
  library's code): NoSuchIndexError (also a FileNotFoundError),
  CannotOpenError (a directory, no permission; also an OSError),
  NotAnIndexError, IndexLockedError, IndexDamagedError, ReadOnlyError,
  NeedsWriterError, IndexIOError, KeyTooLongError (also a ValueError),
  IndexClosedError, InTransactionError, NoTransactionError,
  RolledBackError. add() returning False means a refused duplicate in an
  index with unique keys; delete() returning False means the pair is not
  there.
- Mapping rules with repeated keys: ix[key] and get() give the record of
  the key's first entry (KeyError / the default when there is none);
  ix[key] = record leaves the key with exactly one entry, (key, record),
  deleting the others first, in a unique index and in one with repeated
  keys alike; del ix[key] deletes every entry of the key (KeyError when
  there is none). Each is one transaction: a failure leaves the key's
  entries as they were. add() and delete() work on single entries.
  update(pairs) does ix[key] = record for each (key, record) pair, or each
  item of a mapping (a key given twice keeps its last record); load(pairs)
  does add(key, record) for each, equal keys kept in the order given (in an
  index with unique keys, a key present already or given twice is refused
  as add() refuses it) and returns how many it added. Both read every pair
  first, refusing a bad one (a key too long, a record out of range, not a
  pair) before any change, sort them by key unless they are in order
  already (changes in key order are faster), and make the changes as one
  transaction: all of them, or none when one fails.
- build(path, pairs, key_length, unique=False, durable=False) writes a new
  index at path from (key, record) pairs, or a mapping's items, in one pass
  of the library's bulk build: far faster than adding them, every node
  packed full (the smallest file; the first additions into full nodes split
  them). The pairs are read first (a key too long raises KeyTooLongError, a
  bad pair TypeError or ValueError, a key given twice with unique=True
  ValueError) and sorted by key unless they are in order already, equal keys
  kept in the order given. The index is written beside path and takes its
  name only once it is whole, so path keeps what it held until then, and
  for good when build() raises. path may hold nothing, an index (replaced,
  IndexLockedError while someone holds it open) or an empty file; any other
  file raises NotAnIndexError and stays. durable=True returns only once the
  new index is on the disk. Returns the number of entries. The GIL is
  released while the library writes.
- Transactions: with ix.transaction(): ... makes the block's changes one
  transaction. They reach the file together at the end of the block, or
  none of them: a block that raises rolls back, and its exception goes on;
  a commit that fails raises why (IndexIOError, ...). Until then this
  Index's finds and walks see them; other Index objects and processes see
  the file as it was. ix.begin(), ix.commit() and ix.rollback() do the
  same where a block does not fit (a transaction every 10,000 changes of a
  loop, one ended by another function); ix.in_transaction says whether one
  is open. A second begin, and a with ix.transaction() inside another,
  raise InTransactionError; commit() or rollback() with none open,
  NoTransactionError. A change that fails inside a transaction (a failed
  write or read, a damaged block) rolls all of it back: the later changes
  and the commit raise RolledBackError, and rollback() ends it quietly; a
  change refused for what it asks (ReadOnlyError, KeyTooLongError, add()
  of a present unique key) leaves the transaction as it was. close() with
  a transaction open rolls it back and raises RolledBackError, the Index
  closed all the same (leaving a with Index.open() block by an exception
  rolls back without raising again). A walk over entries of a transaction
  that is rolled back raises RolledBackError at its next step; through a
  commit it goes on.
  A transaction has no size limit but the file's: past its memory budget
  (open(..., transaction_budget=bytes), 64 MiB unless set) it is written
  out as it goes, and a rollback or a crash still restores the index as it
  was at begin. open(..., durable=True) makes each commit, and each change
  made outside a transaction, reach the disk before it returns, so that it
  survives a power loss; a transaction of any size costs the same few
  flushes.
- items(), keys() and values() walk with a Cursor of their own, reading
  entries in batches: the index may change while they walk (through this
  Index or its other walks), and each goes on from the entry it was on,
  never skipping or repeating one; entries added ahead of the walk are met,
  those added behind it are not. cursor.delete() deletes the entry the walk
  gave last and the walk goes on with the one after it:

      walk = ix.items()
      for key, record in walk:
          if record < 0:
              walk.delete()

  delete() returns False when the walk stands on no entry (before its
  first, at its end, or its entry already deleted through it).
- Threads: several threads may share an Index. Calls on one Index run one
  at a time (the library serialises them per handle); different Index
  objects work in parallel. Calls that may wait release the GIL while the
  library works: create, open (waiting for a lock), close, the batch reads
  of walks, ix[key] = record and del ix[key], update(), load(), commit(),
  rollback(), and every change outside a transaction of an Index opened
  durable=True or when the environment had KARVO_SYNC=1 at the open (each
  is flushed to the disk). The single-key calls (add, delete, find, get,
  ix[key], in, len, a walk's delete, begin) keep it while their calls take
  at most 0.1 ms, since handing the GIL over around a call of a few
  microseconds costs the other threads more than the call itself; on an
  Index opened shared=True, whose calls may wait for other processes, they
  always release it. Once more than about one call in 65 takes longer (a
  file larger than the cache read at random, a disk that makes writes
  wait), they release it again. Closing
  an Index that another thread is using waits for that thread's call to
  finish; later calls and walks raise IndexClosedError.
  A transaction belongs to the Index, not to the thread that began it:
  while one is open, every thread's changes through that Index are part of
  it, commit with it and roll back with it, and any thread may end it.
  Threads that need transactions of their own open an Index each (one
  writer per file at a time: the others wait with wait=ms).
  In a child made by fork(), an Index opened before the fork is closed
  (IndexClosedError): the file stays the parent's.
"""

import errno
import importlib
import os

__all__ = [
    "Index", "Cursor", "Transaction", "build", "KarvoError", "MAX_KEY_LENGTH",
    "NoSuchIndexError", "CannotOpenError", "NotAnIndexError", "IndexLockedError",
    "IndexDamagedError", "IndexIOError", "ReadOnlyError", "NeedsWriterError",
    "KeyTooLongError", "IndexClosedError", "IndexFullError", "JournalError",
    "InTransactionError", "NoTransactionError", "RolledBackError",
]

# The library's statuses (KarvoStatus in karvo.h) that have a class here.
_NO_SUCH_FILE, _LOCKED, _NOT_AN_INDEX, _DAMAGED, _IO = -1, -2, -3, -4, -5
_KEY_TOO_LONG, _READ_ONLY, _NEEDS_WRITER, _CANNOT_OPEN, _BAD_HANDLE = -7, -8, -9, -10, -12
_FULL, _JOURNAL, _IN_TRANSACTION, _NO_TRANSACTION, _ROLLED_BACK = -14, -15, -16, -17, -18


class KarvoError(Exception):
    """An error of the index library. status is the library's code (a
    KarvoStatus, None for errors of this module), path the file concerned."""

    def __init__(self, message, status=None, path=None):
        super().__init__(message)
        self.status = status
        self.path = path


class _OSKarvoError(KarvoError, OSError):
    """A KarvoError that is also an OSError with an errno and a filename."""

    errno_value = None

    def __init__(self, message, status=None, path=None):
        OSError.__init__(self, self.errno_value, message, path)
        self.status = status
        self.path = path

    def __str__(self):
        return self.strerror


class NoSuchIndexError(_OSKarvoError, FileNotFoundError):
    """There is no file at the path."""

    errno_value = errno.ENOENT


class CannotOpenError(_OSKarvoError):
    """The file cannot be opened: a directory, no permission, ..."""

    errno_value = errno.EACCES


class IndexIOError(_OSKarvoError):
    """The system failed a read or a write."""

    errno_value = errno.EIO


class NotAnIndexError(KarvoError):
    """The file is not an index (no signature, or an unusable header)."""


class IndexLockedError(KarvoError):
    """Another process or handle holds the index (for as long as the wait
    given to open(); the message says how long it waited, and for whom
    when the library knows)."""


class IndexDamagedError(KarvoError):
    """A block of the index file is damaged."""


class ReadOnlyError(KarvoError):
    """A change asked of an Index opened read-only."""


class NeedsWriterError(KarvoError):
    """The file's last host ended during or after a change: only a writer's
    open mends it."""


class KeyTooLongError(KarvoError, ValueError):
    """A key longer than the index's key length (open with fit=True to cut)."""


class IndexClosedError(KarvoError):
    """The Index (or the Index of a walk) is closed."""


class IndexFullError(KarvoError):
    """The index file has reached the largest size its format can address:
    nothing more can be added."""


class JournalError(KarvoError):
    """A journal beside the index cannot be trusted or read: the index is
    left as it is."""


class InTransactionError(KarvoError):
    """begin() (or a with ix.transaction() block) while a transaction is
    open on the Index already."""


class NoTransactionError(KarvoError):
    """commit() or rollback() with no transaction open on the Index."""


class RolledBackError(KarvoError):
    """The transaction was rolled back, none of its changes made: a change
    inside it failed, or the Index was closed with it open."""


_ERRORS = {
    _NO_SUCH_FILE: NoSuchIndexError,
    _CANNOT_OPEN: CannotOpenError,
    _IO: IndexIOError,
    _NOT_AN_INDEX: NotAnIndexError,
    _LOCKED: IndexLockedError,
    _DAMAGED: IndexDamagedError,
    _READ_ONLY: ReadOnlyError,
    _NEEDS_WRITER: NeedsWriterError,
    _KEY_TOO_LONG: KeyTooLongError,
    _BAD_HANDLE: IndexClosedError,
    _FULL: IndexFullError,
    _JOURNAL: JournalError,
    _IN_TRANSACTION: InTransactionError,
    _NO_TRANSACTION: NoTransactionError,
    _ROLLED_BACK: RolledBackError,
}


def _error(status, what, path, detail=None):
    """The exception of a status below zero, for the compiled part: what
    failed ("cannot add"), the file, the library's reason and, when given,
    the detail beyond it (how long a call waited, and for whom). A closed
    Index says only that."""
    context = f"{what} {path!r}" if what else repr(path)
    if status == _BAD_HANDLE and not what:
        return IndexClosedError(f"{context} is closed", status, path)
    message = f"{context}: {_native().status_message(status)}"
    if detail:
        message += f" ({detail})"
    return _ERRORS.get(status, KarvoError)(message, status, path)


def _is_index_file(path):
    """Whether the file at path carries the signature of an index. It must
    agree with the library's own signature check (storage::SignatureAccepted,
    which karvo_open applies); python/tests checks them on a table of
    headers."""
    native = _native()
    with open(path, "rb") as f:
        head = f.read(native.SIGNATURE_OFFSET + len(native.SIGNATURE))
    return head[native.SIGNATURE_OFFSET:] == native.SIGNATURE


def _refuse_foreign(path):
    """Index.create() without overwrite: an existing file that is not an
    index stays as it is."""
    if os.path.isfile(path) and not _is_index_file(path):
        raise NotAnIndexError(
            f"cannot create {path!r}: the file exists and is not an index "
            "(pass overwrite=True to replace it)", _NOT_AN_INDEX, path)


def build(path, pairs, key_length, unique=False, durable=False):
    """Writes a new index at path from (key, record) pairs, sorted first;
    returns the number of entries (see the module's documentation)."""
    return _native().build(path, pairs, key_length, unique, durable)


# On Windows the DLL beside the module is found through the DLL search path;
# elsewhere the compiled part's RUNPATH ($ORIGIN) finds libkarvo.so.1 there.
_WINDOWS_LIBRARY = "Karvo.dll"
_loaded = None


def _native():
    """The compiled part, loaded on first use, so that a library that cannot
    be found is a KarvoError where the module is first used, not an
    ImportError of the import."""
    global _loaded
    if _loaded is not None:
        return _loaded
    here = os.path.dirname(os.path.abspath(__file__))
    explicit = os.environ.get("KARVO_LIBRARY")
    if explicit:
        # Loaded first, the library answers the compiled part's need of
        # libkarvo.so.1 (the loader matches it by its SONAME).
        import ctypes

        try:
            ctypes.CDLL(explicit)
        except OSError as error:
            raise KarvoError(f"cannot load KARVO_LIBRARY={explicit!r}: {error}") from error
    elif os.name == "nt" and os.path.exists(os.path.join(here, _WINDOWS_LIBRARY)):
        os.add_dll_directory(here)
    try:
        # A missing compiled part is a ModuleNotFoundError; one that is there
        # but cannot load the library, an ImportError.
        _karvo = importlib.import_module("._karvo", __name__)
    except ModuleNotFoundError:
        raise
    except ImportError as error:
        raise KarvoError(
            "cannot find the karvo library: set KARVO_LIBRARY to its path, "
            f"put it next to the karvo module, or install it ({error})") from error
    _karvo._setup(_error, _refuse_foreign)
    _loaded = _karvo
    return _karvo


_LAZY = {"Index": "Index", "Cursor": "Cursor", "Transaction": "Transaction",
         "MAX_KEY_LENGTH": "MAX_KEY_LENGTH",
         "SIGNATURE": "SIGNATURE", "_SIGNATURE_OFFSET": "SIGNATURE_OFFSET", "_KEY_PAD": "KEY_PAD"}


def __getattr__(name):
    if name not in _LAZY:
        raise AttributeError(f"module 'karvo' has no attribute {name!r}")
    value = getattr(_native(), _LAZY[name])
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
