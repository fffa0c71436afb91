"""Karvo for Python: an ordered index of fixed-length byte keys, each paired
with a 32-bit record number, kept in one file of 1024-byte blocks.

    import karvo

    karvo.Index.create("people.idx", key_length=12)
    with karvo.Index.open("people.idx") as ix:
        ix.add(b"smith", 17)
        ix.find(b"smith")                   # 17 (None when absent)
        for key, record in ix.items(start=b"s"):
            ...

This module calls the shared library (libkarvo.so, Karvo.dll) through ctypes.
It looks for the library, in this order, at the path in the environment
variable KARVO_LIBRARY, next to this file, and through the system loader.

Rules worth knowing:

- One index is open per process. The library keeps one open index and one
  current position for the whole process, so Index.open() and Index.create()
  raise KarvoError while an Index is open. Close it (or leave its ``with``
  block) first.
- Keys are bytes (bytes, bytearray or memoryview). A key is fitted to the
  index's key length: shorter keys are padded with blanks (0x20), longer ones
  cut. Keys coming back always have exactly key_length bytes. A key may not
  contain a zero byte (ValueError): the library reads keys as zero-terminated
  text and would use a different key.
- Record numbers are 32-bit signed integers; -1 is a record number like any
  other (find() returns -1 for it and None for a missing key).
- A failure of the library (a file that cannot be created, opened or written,
  a damaged index) raises KarvoError; add() returning False means a refused
  duplicate in an index with unique keys, delete() returning False means the
  pair is not there.
- Changing the index while iterating over items() raises RuntimeError at the
  next step, as a dict does; iterate over list(ix.items()) to change as you go.
  Other reads in between (find, another items() iterator) are fine.

All operations of this module are serialised by one lock, so several threads
may use the open Index; the order of their results is theirs to arrange.
"""

import ctypes
import ctypes.util
import os
import threading

__all__ = ["Index", "KarvoError", "MAX_KEY_LENGTH"]

MAX_KEY_LENGTH = 501

_TRUE = -1
_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1
_BUFFER_SIZE = MAX_KEY_LENGTH + 1
# Filled into the key buffer before a move, to see what the library wrote.
_MARKER = 0x5A

_LIBRARY_NAMES = {
    "nt": ["Karvo.dll"],
    "posix": ["libkarvo.so.1", "libkarvo.so", "libkarvo.1.dylib", "libkarvo.dylib"],
}


class KarvoError(Exception):
    """A failure of the index library: a file that cannot be created or
    opened as an index, a change that could not be written, a damaged file,
    or a second Index opened while one is open."""


class _Shared:
    """What the process shares: the loaded library, the one open Index, and
    counters that let an iterator see whether someone else moved the
    library's position or changed the index."""

    def __init__(self):
        self.lock = threading.RLock()
        self.lib = None
        self.open_index = None
        self.moves = 0
        self.changes = 0


_shared = _Shared()


def _load_library():
    loader = ctypes.WinDLL if os.name == "nt" else ctypes.CDLL
    explicit = os.environ.get("KARVO_LIBRARY")
    if explicit:
        try:
            return loader(explicit)
        except OSError as error:
            raise KarvoError(f"cannot load KARVO_LIBRARY={explicit!r}: {error}") from error
    names = _LIBRARY_NAMES.get(os.name, [])
    here = os.path.dirname(os.path.abspath(__file__))
    for name in names:
        candidate = os.path.join(here, name)
        if os.path.exists(candidate):
            return loader(candidate)
    found = ctypes.util.find_library("karvo")
    for name in names + ([found] if found else []):
        try:
            return loader(name)
        except OSError:
            pass
    raise KarvoError(
        "cannot find the karvo library: set KARVO_LIBRARY to its path, "
        "put it next to the karvo module, or install it"
    )


def _declare(lib):
    i16, i32, text = ctypes.c_int16, ctypes.c_int32, ctypes.c_char_p
    signatures = {
        "BTADDKEY": ([text, i32], i32),
        "BTCLOSEINDEX": ([], i32),
        "BTCREATE": ([text, i16, i16], i32),
        "BTDELETEKEY": ([text, i32], i32),
        "BTFINDKEY": ([text], i32),
        "BTGETFIRSTKEY": ([text], i32),
        "BTGETLASTKEY": ([text], i32),
        "BTGETNEXTINDEX": ([text], i32),
        "BTGETPREVIOUSINDEX": ([text], i32),
        "BTGETNEXTKEY": ([text, text], i32),
        "BTGETPREVIOUSKEY": ([text, text], i32),
        "BTOPENINDEX": ([text], i32),
    }
    for name, (arguments, result) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = arguments
        function.restype = result
    return lib


def _lib():
    if _shared.lib is None:
        _shared.lib = _declare(_load_library())
    return _shared.lib


def _file_name(path):
    path = os.fspath(path)
    if isinstance(path, str):
        # The library takes file names in the system's code page on Windows.
        path = path.encode("mbcs") if os.name == "nt" else os.fsencode(path)
    if b"\0" in path:
        raise ValueError("file name contains a zero byte")
    return path


def _key_text(key):
    if isinstance(key, str):
        raise TypeError("keys are bytes: encode text first, e.g. key.encode()")
    try:
        key = memoryview(key).tobytes()  # bytes-like only: bytes(5) would be five zero bytes
    except TypeError:
        raise TypeError(f"keys are bytes, not {type(key).__name__}") from None
    if b"\0" in key:
        raise ValueError("key contains a zero byte")
    return key


def _record_number(record):
    if isinstance(record, bool) or not isinstance(record, int):
        raise TypeError(f"record numbers are int, not {type(record).__name__}")
    if not _INT32_MIN <= record <= _INT32_MAX:
        raise ValueError(f"record number {record} is outside the 32-bit range")
    return record


class Index:
    """The open index of this process. Made by Index.open(); use it in a
    ``with`` block or call close()."""

    __slots__ = ("_path", "_key_length", "_unique", "_open", "_buffer", "__weakref__")

    def __init__(self, *_args, **_kwargs):
        raise TypeError("use Index.open(path) (and Index.create() for a new file)")

    @classmethod
    def create(cls, path, key_length, unique=False):
        """Creates path as a new, empty index (an existing file is emptied)
        and leaves it closed. key_length is 0 to 501; with unique=True, add()
        refuses a key already present."""
        if isinstance(key_length, bool) or not isinstance(key_length, int):
            raise TypeError("key_length must be an int")
        if not 0 <= key_length <= MAX_KEY_LENGTH:
            raise ValueError(f"key_length must be 0 to {MAX_KEY_LENGTH}, not {key_length}")
        name = _file_name(path)
        with _shared.lock:
            lib = _lib()
            # Creating would close the open index under its owner.
            if _shared.open_index is not None:
                raise KarvoError("an Index is already open in this process; close it first")
            if lib.BTCREATE(name, key_length, 1 if unique else 0) != _TRUE:
                raise KarvoError(f"cannot create index file {os.fspath(path)!r}")

    @classmethod
    def open(cls, path):
        """Opens an existing index file; raises KarvoError when it cannot be
        opened, another process holds it, it is not a usable index, or an
        Index is already open in this process."""
        name = _file_name(path)
        with _shared.lock:
            lib = _lib()
            if _shared.open_index is not None:
                raise KarvoError("an Index is already open in this process; close it first")
            if lib.BTOPENINDEX(name) != _TRUE:
                raise KarvoError(f"cannot open {os.fspath(path)!r} as an index")
            _shared.moves += 1
            try:
                # The library accepted the header; it lets others read the file.
                # The path as given: on Windows Python takes bytes paths as
                # UTF-8, while the library took them in the ANSI code page.
                with open(os.fspath(path), "rb") as f:
                    header = f.read(8)
                key_length = int.from_bytes(header[2:4], "little", signed=True)
                if len(header) < 8 or not 0 <= key_length <= MAX_KEY_LENGTH:
                    raise KarvoError(f"cannot read the header of {os.fspath(path)!r}")
            except BaseException:
                lib.BTCLOSEINDEX()
                raise
            ix = object.__new__(cls)
            ix._path = os.fspath(path)
            ix._key_length = key_length
            ix._unique = header[6:8] != b"\0\0"
            ix._open = True
            ix._buffer = ctypes.create_string_buffer(_BUFFER_SIZE)
            _shared.open_index = ix
            return ix

    # -- life ---------------------------------------------------------------

    def close(self):
        """Writes the header and closes the file; nothing when closed."""
        with _shared.lock:
            if not self._open:
                return
            self._open = False
            if _shared.open_index is self:
                _shared.open_index = None
                _shared.moves += 1
                _lib().BTCLOSEINDEX()

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:  # interpreter shutdown: the module may be half gone
            pass

    def __repr__(self):
        state = "open" if self._open else "closed"
        return f"<karvo.Index {self._path!r} key_length={self._key_length} {state}>"

    @property
    def closed(self):
        return not self._open

    @property
    def path(self):
        return self._path

    @property
    def key_length(self):
        return self._key_length

    @property
    def unique(self):
        return self._unique

    def fit(self, key):
        """The key as the index stores it: cut or blank-padded to key_length."""
        key = _key_text(key)[: self._key_length]
        return key + b" " * (self._key_length - len(key))

    # -- changes ------------------------------------------------------------

    def add(self, key, record):
        """Adds key/record. True when added; False when the index has unique
        keys and the key is present; KarvoError when it could not be written."""
        text, record = _key_text(key), _record_number(record)
        with _shared.lock:
            lib = self._checked()
            _shared.moves += 1
            if lib.BTADDKEY(text, record) == _TRUE:
                _shared.changes += 1
                return True
            # FALSE is also a refused duplicate: with unique keys, a present key.
            if self._unique and self.find(text) is not None:
                return False
            raise KarvoError("could not add the key: the index file could not be written or is damaged")

    def delete(self, key, record):
        """Removes the first entry with this key and record number. True when
        removed, False when there is none; KarvoError when it could not be
        written."""
        text, record = _key_text(key), _record_number(record)
        with _shared.lock:
            lib = self._checked()
            _shared.moves += 1
            if lib.BTDELETEKEY(text, record) == _TRUE:
                _shared.changes += 1
                return True
            if not self._holds(text, record):
                return False
            raise KarvoError(
                "could not delete the entry: the index file could not be written or is damaged"
            )

    # -- reads --------------------------------------------------------------

    def find(self, key):
        """The record number of the first entry with the key, or None."""
        text = _key_text(key)
        with _shared.lock:
            lib = self._checked()
            _shared.moves += 1
            record = lib.BTFINDKEY(text)
            if record != -1:
                return record
            # -1 is a record number too. The search stopped on the first entry
            # not smaller than the key, if any: one step on and one back reads it.
            self._move(lib.BTGETNEXTINDEX)
            here = self._move(lib.BTGETPREVIOUSINDEX)
            if here is not None and here[0] == self.fit(text):
                return here[1]
            return None

    def __contains__(self, key):
        return self.find(key) is not None

    def items(self, start=None, reverse=False):
        """The entries as (key, record) pairs in key order (equal keys in the
        order they were added). With start, from the first entry whose key is
        not smaller than start; with reverse=True, backwards, and with start
        from the last entry whose key is not greater than start."""
        text = None if start is None else _key_text(start)
        self._checked()
        return self._walk(text, bool(reverse))

    def __iter__(self):
        return self.items()

    # -- inside -------------------------------------------------------------

    def _checked(self):
        if not self._open or _shared.open_index is not self:
            raise KarvoError("this Index is closed")
        return _lib()

    def _move(self, function, *arguments):
        """One positioning call: the entry it landed on, or None."""
        _shared.moves += 1
        buffer = self._buffer
        ctypes.memset(buffer, _MARKER, _BUFFER_SIZE)
        record = function(*arguments, buffer)
        raw = buffer.raw
        if record == -1 and raw[0] == 0:
            # One zero byte is a miss; a key (of text, never starting with a
            # zero byte) would have replaced the marker beyond it.
            if all(b == _MARKER for b in raw[1 : self._key_length]):
                return None
        if self._key_length == 0:
            return (b"", record)
        return (raw[: self._key_length], record)

    def _not_smaller(self, text):
        """Lands on the first entry whose key is not smaller than text."""
        lib = _lib()
        self._move(lib.BTGETPREVIOUSKEY, text)
        return self._move(lib.BTGETNEXTINDEX)

    def _not_greater(self, text):
        """Lands on the last entry whose key is not greater than text."""
        lib = _lib()
        self._move(lib.BTGETNEXTKEY, text)
        return self._move(lib.BTGETPREVIOUSINDEX)

    def _holds(self, text, record):
        fitted = self.fit(text)
        entry = self._not_smaller(text)
        while entry is not None and entry[0] == fitted:
            if entry[1] == record:
                return True
            entry = self._move(_lib().BTGETNEXTINDEX)
        return False

    def _walk(self, start, reverse):
        changes = _shared.changes
        with _shared.lock:
            lib = self._checked()
            step = lib.BTGETPREVIOUSINDEX if reverse else lib.BTGETNEXTINDEX
            if start is not None:
                entry = self._not_greater(start) if reverse else self._not_smaller(start)
            else:
                entry = self._move(lib.BTGETLASTKEY if reverse else lib.BTGETFIRSTKEY)
            mark = _shared.moves
        last_key, same = None, 0
        while entry is not None:
            if entry[0] == last_key:
                same += 1
            else:
                last_key, same = entry[0], 1
            yield entry
            with _shared.lock:
                self._checked()
                if _shared.changes != changes:
                    raise RuntimeError("index changed during iteration")
                if _shared.moves != mark:
                    entry = self._resume(last_key, same, reverse)
                else:
                    entry = self._move(step)
                mark = _shared.moves

    def _resume(self, key, same, reverse):
        """After other calls moved the shared position: the entry that follows
        the `same`-th entry with `key` in the direction of the walk."""
        if b"\0" in key:
            raise KarvoError("cannot resume iteration at a key that holds a zero byte")
        lib = _lib()
        step = lib.BTGETPREVIOUSINDEX if reverse else lib.BTGETNEXTINDEX
        entry = self._not_greater(key) if reverse else self._not_smaller(key)
        for _ in range(same):
            if entry is None:
                break
            entry = self._move(step)
        return entry
