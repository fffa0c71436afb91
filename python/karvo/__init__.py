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
        len(ix), b"smith" in ix
        for key, record in ix.items(start=b"s", stop=b"t"):
            ...
    with karvo.Index.open("people.idx", read_only=True, wait=500) as reader:
        ...

This module calls the shared library (libkarvo.so, Karvo.dll) through ctypes.
It looks for the library, in this order, at the path in the environment
variable KARVO_LIBRARY, next to this file, and through the system loader.

Rules worth knowing:

- Any number of Index objects may be open at once, each with its own handle
  and lock. A writer (the default) holds its file alone; read_only=True
  shares it with other readers and refuses changes (ReadOnlyError). wait=ms
  waits up to that long for a lock another holder has; without it an open
  of a held file raises IndexLockedError at once.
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
  IndexClosedError. add() returning False means a refused duplicate in an
  index with unique keys; delete() returning False means the pair is not
  there.
- items() walks with a cursor of its own: the index may change while it
  walks (through this Index or its other walks), and it goes on from the
  entry it was on, never skipping or repeating one.

Calls on one Index are serialised by its own lock, so several threads may
share an Index; different Index objects work independently.
"""

import ctypes
import ctypes.util
import errno
import os
import threading

__all__ = [
    "Index", "KarvoError", "MAX_KEY_LENGTH",
    "NoSuchIndexError", "CannotOpenError", "NotAnIndexError", "IndexLockedError",
    "IndexDamagedError", "IndexIOError", "ReadOnlyError", "NeedsWriterError",
    "KeyTooLongError", "IndexClosedError",
]

# These repeat the named values of include/karvo.h (KARVO_MAX_KEY_LENGTH,
# KARVO_SIGNATURE, KARVO_SIGNATURE_OFFSET, KARVO_KEY_PAD), which a module
# over ctypes cannot include; python/tests checks that they agree with it.
MAX_KEY_LENGTH = 501
SIGNATURE = b"ZEB Btree Ver 01"
_SIGNATURE_OFFSET = 26
_KEY_PAD = b" "

_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1

# The library's statuses (KarvoStatus in karvo.h).
_OK, _NOT_FOUND, _KEY_PRESENT = 0, 1, 2
_NO_SUCH_FILE, _LOCKED, _NOT_AN_INDEX, _DAMAGED, _IO = -1, -2, -3, -4, -5
_BAD_ARGUMENT, _KEY_TOO_LONG, _READ_ONLY, _NEEDS_WRITER = -6, -7, -8, -9
_CANNOT_OPEN, _NO_MEMORY, _BAD_HANDLE = -10, -11, -12
_OPEN_READ_ONLY = 1
# Cursor moves (KarvoMove).
_FIRST, _LAST, _NEXT, _PREVIOUS = 0, 1, 2, 3
_SEEK_GE, _SEEK_GT, _SEEK_LE, _SEEK_LT = 4, 5, 6, 7

_LIBRARY_NAMES = {
    "nt": ["Karvo.dll"],
    "posix": ["libkarvo.so.1", "libkarvo.so", "libkarvo.1.dylib", "libkarvo.dylib"],
}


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
    """Another process or handle holds the index."""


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
}


class _Library:
    lock = threading.Lock()
    lib = None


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
    i32, status, handle, text = ctypes.c_int32, ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p
    c_int_p, size = ctypes.POINTER(ctypes.c_int), ctypes.c_size_t
    signatures = {
        "karvo_create": ([text, ctypes.c_int, ctypes.c_int], status),
        "karvo_open": ([text, ctypes.c_uint, ctypes.c_int, ctypes.POINTER(handle)], status),
        "karvo_close": ([handle], status),
        "karvo_add": ([handle, text, size, i32], status),
        "karvo_delete": ([handle, text, size, i32], status),
        "karvo_find": ([handle, text, size, ctypes.POINTER(i32)], status),
        "karvo_info": ([handle, c_int_p, c_int_p, ctypes.POINTER(ctypes.c_int64)], status),
        "karvo_status_message": ([status], text),
        "karvo_cursor_open": ([handle, ctypes.POINTER(handle)], status),
        "karvo_cursor_close": ([handle], status),
        "karvo_cursor_move": ([handle, ctypes.c_int, text, size], status),
        "karvo_cursor_entry": ([handle, ctypes.c_char_p, size, ctypes.POINTER(i32)], status),
    }
    for name, (arguments, result) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = arguments
        function.restype = result
    return lib


def _lib():
    with _Library.lock:
        if _Library.lib is None:
            _Library.lib = _declare(_load_library())
        return _Library.lib


def _raise(status, what, path=None):
    """Raises the error of a status below zero; returns others."""
    if status >= 0:
        return status
    reason = _lib().karvo_status_message(status).decode("ascii", "replace")
    message = f"{what}: {reason}" if what else reason
    raise _ERRORS.get(status, KarvoError)(message, status, path)


def _file_name(path):
    path = os.fspath(path)
    if isinstance(path, str):
        # The library takes file names in the system's code page on Windows.
        path = path.encode("mbcs") if os.name == "nt" else os.fsencode(path)
    if b"\0" in path:
        raise ValueError("file name contains a zero byte")
    return path


def _key_bytes(key):
    if isinstance(key, str):
        key = key.encode("utf-8")
    else:
        try:
            key = memoryview(key).tobytes()  # bytes-like only: bytes(5) would be five zero bytes
        except TypeError:
            raise TypeError(f"keys are bytes or str, not {type(key).__name__}") from None
    if b"\0" in key:
        raise ValueError("key contains a zero byte")
    return key


def _record_number(record):
    if isinstance(record, bool) or not isinstance(record, int):
        raise TypeError(f"record numbers are int, not {type(record).__name__}")
    if not _INT32_MIN <= record <= _INT32_MAX:
        raise ValueError(f"record number {record} is outside the 32-bit range")
    return record


def _is_index_file(path):
    """Whether the file at path carries the signature of an index. It must
    agree with the library's own signature check (storage::SignatureAccepted,
    which karvo_open applies); python/tests checks them on a table of
    headers."""
    with open(path, "rb") as f:
        head = f.read(_SIGNATURE_OFFSET + len(SIGNATURE))
    return head[_SIGNATURE_OFFSET:] == SIGNATURE


class Index:
    """One open index file. Made by Index.open(); use it in a ``with`` block
    or call close()."""

    __slots__ = ("_path", "_key_length", "_unique", "_read_only", "_fit", "_handle", "_lock",
                 "__weakref__")

    def __init__(self, *_args, **_kwargs):
        raise TypeError("use Index.open(path) (and Index.create() for a new file)")

    @classmethod
    def create(cls, path, key_length, unique=False, overwrite=False):
        """Creates path as a new, empty index and leaves it closed. key_length
        is 0 to 501; with unique=True, add() refuses a key already present.
        An existing index file is emptied; an existing file that is not an
        index is refused (NotAnIndexError) unless overwrite=True. A file
        another Index or process holds is refused (IndexLockedError)."""
        if isinstance(key_length, bool) or not isinstance(key_length, int):
            raise TypeError("key_length must be an int")
        if not 0 <= key_length <= MAX_KEY_LENGTH:
            raise ValueError(f"key_length must be 0 to {MAX_KEY_LENGTH}, not {key_length}")
        name = _file_name(path)
        shown = os.fspath(path)
        if not overwrite and os.path.isfile(path) and not _is_index_file(path):
            raise NotAnIndexError(
                f"cannot create {shown!r}: the file exists and is not an index "
                "(pass overwrite=True to replace it)", _NOT_AN_INDEX, shown)
        _raise(_lib().karvo_create(name, key_length, 1 if unique else 0),
               f"cannot create {shown!r}", shown)

    @classmethod
    def open(cls, path, read_only=False, wait=0, fit=False):
        """Opens an existing index file: a writer, or with read_only=True a
        reader that shares the file with other readers. wait is how many
        milliseconds to wait for a lock another holder has (0: fail at once).
        With fit=True, keys longer than the key length are cut instead of
        refused. Raises a KarvoError subclass saying why it cannot."""
        if isinstance(wait, bool) or not isinstance(wait, int):
            raise TypeError("wait is a number of milliseconds (int)")
        if not 0 <= wait <= _INT32_MAX:
            raise ValueError(f"wait must be 0 to {_INT32_MAX} milliseconds, not {wait}")
        name = _file_name(path)
        shown = os.fspath(path)
        lib = _lib()
        handle = ctypes.c_void_p()
        _raise(lib.karvo_open(name, _OPEN_READ_ONLY if read_only else 0, wait,
                              ctypes.byref(handle)), f"cannot open {shown!r}", shown)
        key_length, unique = ctypes.c_int(), ctypes.c_int()
        try:
            _raise(lib.karvo_info(handle, ctypes.byref(key_length), ctypes.byref(unique), None),
                   shown, shown)
        except BaseException:
            lib.karvo_close(handle)
            raise
        ix = object.__new__(cls)
        ix._path = shown
        ix._key_length = key_length.value
        ix._unique = unique.value != 0
        ix._read_only = bool(read_only)
        ix._fit = bool(fit)
        ix._handle = handle
        ix._lock = threading.RLock()
        return ix

    # -- life ---------------------------------------------------------------

    def close(self):
        """Writes the header (a writer) and closes the file; nothing when
        closed. Walks of this Index raise IndexClosedError afterwards."""
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                _raise(_lib().karvo_close(handle), f"closing {self._path!r}", self._path)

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
        state = "closed" if self._handle is None else ("read-only" if self._read_only else "open")
        return f"<karvo.Index {self._path!r} key_length={self._key_length} {state}>"

    @property
    def closed(self):
        return self._handle is None

    @property
    def path(self):
        return self._path

    @property
    def key_length(self):
        return self._key_length

    @property
    def unique(self):
        return self._unique

    @property
    def read_only(self):
        return self._read_only

    def fit(self, key):
        """The key as the index stores it: cut or blank-padded to key_length."""
        key = _key_bytes(key)[: self._key_length]
        return key + _KEY_PAD * (self._key_length - len(key))

    # -- changes ------------------------------------------------------------

    def add(self, key, record):
        """Adds key/record. True when added; False when the index has unique
        keys and the key is present."""
        text, record = self._key(key), _record_number(record)
        with self._lock:
            status = self._lib_call("karvo_add", text, len(text), record, what="cannot add")
        return status == _OK

    def delete(self, key, record):
        """Removes the first entry with this key and record number. True when
        removed, False when there is none."""
        text, record = self._key(key), _record_number(record)
        with self._lock:
            status = self._lib_call("karvo_delete", text, len(text), record,
                                    what="cannot delete")
        return status == _OK

    # -- reads --------------------------------------------------------------

    def find(self, key):
        """The record number of the first entry with the key, or None."""
        text = self._key(key)
        record = ctypes.c_int32()
        with self._lock:
            status = self._lib_call("karvo_find", text, len(text), ctypes.byref(record))
        return record.value if status == _OK else None

    def __getitem__(self, key):
        """The record number of the first entry with the key; KeyError when
        there is none."""
        record = self.find(key)
        if record is None:
            raise KeyError(key)
        return record

    def __contains__(self, key):
        return self.find(key) is not None

    def __len__(self):
        entries = ctypes.c_int64()
        with self._lock:
            self._lib_call("karvo_info", None, None, ctypes.byref(entries))
        return entries.value

    def records(self, key):
        """Every record number stored with the key, in the order added."""
        fitted = self.fit(self._key(key))
        return [record for _, record in self.items(start=key, prefix=fitted)]

    def items(self, start=None, stop=None, prefix=None, reverse=False):
        """The entries as (key, record) pairs in key order (equal keys in the
        order they were added), or backwards with reverse=True.

        start is where the walk starts, inclusive: forwards the first entry
        whose key is not smaller than start, backwards the last whose key is
        not greater. stop is where it ends, exclusive: forwards it ends before
        the first key not smaller than stop, backwards after the last key not
        greater. start and stop are padded like every key. prefix keeps the
        keys that begin with those bytes (not padded).

        The walk has a cursor of its own: the index may change between its
        steps, and it goes on from the entry it was on."""
        start, stop = self._bound(start, "start"), self._bound(stop, "stop")
        prefix = None if prefix is None else _key_bytes(prefix)
        self._checked()
        if prefix is not None and len(prefix) > self._key_length:
            return iter(())  # no key is that long
        return self._walk(start, stop, prefix, bool(reverse))

    def __iter__(self):
        return self.items()

    # -- inside -------------------------------------------------------------

    def _key(self, key):
        key = _key_bytes(key)
        if self._fit:
            key = key[: self._key_length]
        return key

    def _bound(self, key, what):
        """start or stop as the index compares it: padded; too long refused."""
        if key is None:
            return None
        key = self._key(key)
        if len(key) > self._key_length:
            _raise(_KEY_TOO_LONG, f"{what} key for {self._path!r}", self._path)
        return key + _KEY_PAD * (self._key_length - len(key))

    def _checked(self):
        if self._handle is None:
            raise IndexClosedError(f"{self._path!r} is closed", _BAD_HANDLE, self._path)
        return self._handle

    def _lib_call(self, name, *arguments, what=None):
        """One call on the handle. REQUIRES: self._lock held."""
        handle = self._checked()
        context = f"{what} {self._path!r}" if what else repr(self._path)
        return _raise(getattr(_lib(), name)(handle, *arguments), context, self._path)

    def _walk(self, start, stop, prefix, reverse):
        lib = _lib()
        buffer = ctypes.create_string_buffer(max(self._key_length, 1))
        record = ctypes.c_int32()
        cursor = ctypes.c_void_p()
        with self._lock:
            self._lib_call("karvo_cursor_open", ctypes.byref(cursor))
        try:
            where = f"walking {self._path!r}"
            # The first move: the start, the prefix's first (or last) possible
            # key, whichever comes later in the walk.
            seek = start
            if prefix is not None:
                low = self._key_length - len(prefix)
                bound = prefix + (b"\xff" if reverse else b"\0") * low
                if seek is None or (seek > bound if reverse else seek < bound):
                    seek = bound
            if seek is None:
                move, seek = (_LAST if reverse else _FIRST), b""
            else:
                move = _SEEK_LE if reverse else _SEEK_GE
            step = _PREVIOUS if reverse else _NEXT
            while True:
                with self._lock:
                    self._checked()
                    status = _raise(lib.karvo_cursor_move(cursor, move, seek, len(seek)),
                                    where, self._path)
                    if status == _NOT_FOUND:
                        return
                    _raise(lib.karvo_cursor_entry(cursor, buffer, len(buffer),
                                                  ctypes.byref(record)), where, self._path)
                    key = buffer.raw[: self._key_length]
                    value = record.value
                if stop is not None and (key <= stop if reverse else key >= stop):
                    return
                if prefix is not None and not key.startswith(prefix):
                    return
                yield (key, value)
                move, seek = step, b""
        finally:
            with self._lock:
                lib.karvo_cursor_close(cursor)
