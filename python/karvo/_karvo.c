/* The karvo module's compiled part: Index and Cursor over the handle
 * interface of libkarvo (karvo.h). Errors are built by karvo/__init__.py
 * (its _error and _refuse_foreign helpers, handed over by _setup), which
 * owns the exception classes and their messages.
 *
 * Threads: each Index has one lock guarding its handle, its cursors and
 * their buffered entries. Two rules keep it free of deadlocks: nobody
 * blocks on an Index lock while holding the GIL (a busy lock is waited for
 * with the GIL released), and nobody calls into Python while holding an
 * Index lock (no allocation, so no garbage collection that could free a
 * Cursor of the same Index). The Index lock is held for one library call
 * alone, never while the GIL is taken back.
 *
 * The GIL is released for a call that may wait: create, open (a lock
 * wait), close, a walk's batch reads, ix[key] = record and del ix[key]
 * (as many deletes as the key has entries), update() and load(), commit()
 * and rollback(), and every change outside a transaction that durable=True
 * or KARVO_SYNC=1 flushes. A single-key call (add, delete, find, get,
 * ix[key], in, len, a walk's delete, begin) keeps it while its calls stay
 * short, unless the Index was opened with shared=True (whose calls may wait
 * for other processes); see KeepsGil and NoteCall. Releasing costs a
 * hand-over of the GIL per call when other threads want it, more than a
 * call of a few microseconds: threads sharing an Index, which the library
 * runs one call at a time, then spend more time passing the GIL than
 * adding, and threads on Index objects of their own more than twice as
 * long as one thread doing all their calls. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>
#include <stdint.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#endif

#include "karvo.h"

#ifndef Py_NewRef
static inline PyObject* KarvoNewRef(PyObject* o) {
  Py_INCREF(o);
  return o;
}
#define Py_NewRef(o) KarvoNewRef((PyObject*)(o))
#endif

/* The walk's first batch is one entry and each next doubles, up to this
 * many; a change of the index starts the count again. */
#define BATCH_MAX 256

/* The longest words on a failed call an exception carries. */
#define DETAIL_MAX 256

static PyObject* error_factory;  /* karvo._error(status, what, path) -> exception */
static PyObject* refuse_foreign; /* karvo._refuse_foreign(path): raises for a non-index */

/* ---- Index and Cursor objects ------------------------------------------- */

typedef struct CursorObject CursorObject;

typedef struct {
  PyObject_HEAD KarvoIndex* handle; /* NULL once closed; guarded by lock */
  PyThread_type_lock lock;
  PyObject* path; /* as given (str or bytes), for messages */
  int key_length;
  int unique;
  int read_only;
  int fit;
  CursorObject* cursors; /* the live cursors, a list through next/prev */
  PyObject* weakrefs;
  unsigned long generation; /* fork_generation when opened */
  int sync;        /* KARVO_SYNC=1 or durable=True: a change outside a transaction is flushed */
  int transaction; /* begun on the handle and not ended yet; guarded by lock */
  int shared;      /* opened with shared=True: other processes change the file between calls */
  int reading;     /* the transaction begun is a read transaction; guarded by lock */
  /* The library's words on the last failed call (karvo_error_detail), kept
   * under the lock for the exception raised after it. */
  char detail[DETAIL_MAX];
  /* Whether single-key calls keep the GIL: their calls have been short
   * (keep_gil, from the debt of long calls; NoteCall). Guarded by lock. */
  int keep_gil;
  int debt;
} IndexObject;

enum Yield { YIELD_ITEMS, YIELD_KEYS, YIELD_VALUES };

struct CursorObject {
  PyObject_HEAD IndexObject* index; /* a reference: the Index outlives its cursors */
  KarvoCursor* cursor;              /* NULL once the Index closed */
  CursorObject* next;
  CursorObject* prev;
  enum Yield yields;
  int reverse;
  /* The first move: a seek to start (padded) or to the first / last entry. */
  int started;
  KarvoMove first_move;
  char* seek;
  size_t seek_length;
  char* stop; /* padded, or NULL */
  char* prefix;
  size_t prefix_length;
  int has_prefix;
  /* Entries read ahead: count of them, pos the next to give, and ahead the
   * moves the library cursor made since the batch began, so that it stands
   * ahead - pos moves past the entry given last. */
  char* keys;
  int32_t* records;
  int count;
  int pos;
  int ahead;
  int batch;
  int capacity; /* entries the buffers hold */
  int ended;    /* the library cursor stopped: off the index or out of bounds */
  int finished; /* the walk raised StopIteration */
  int failed;   /* the status of a failed step back, KARVO_OK before */
  int given;    /* an entry was given */
  int on_entry; /* the entry given last is not deleted through this walk */
};

static PyTypeObject IndexType;
static PyTypeObject CursorType;

/* ---- Locks ------------------------------------------------------------- */

/* Counts the forks this process is a child of. An Index opened before a
 * fork is its parent's: in the child it takes no lock (a thread of the
 * parent may have held it, and no thread of the child will let it go) and
 * calls nothing, and its deallocation leaves handle and lock alone. */
static volatile unsigned long fork_generation;

#ifndef _WIN32
static void AfterForkInChild(void) { fork_generation++; }
#endif

static int Inherited(const IndexObject* ix) { return ix->generation != fork_generation; }

/* Takes the Index lock; the GIL is held before and after, released while
 * the lock is busy. 0 (nothing taken) for an Index a forked child inherited. */
static int LockIndex(IndexObject* ix) {
  if (Inherited(ix)) return 0;
  if (PyThread_acquire_lock(ix->lock, NOWAIT_LOCK)) return 1;
  PyThreadState* saved = PyEval_SaveThread();
  PyThread_acquire_lock(ix->lock, WAIT_LOCK);
  PyEval_RestoreThread(saved);
  return 1;
}

static void UnlockIndex(IndexObject* ix) { PyThread_release_lock(ix->lock); }

/* Waits for the Index lock with the GIL released. A holder keeps it for
 * one library call, a few microseconds, so a waiter first tries again for
 * about that long before it sleeps: threads sharing an Index then hand the
 * lock on without a system call or a wake-up each time. */
#define SPIN_TRIES 4000

static void AwaitLock(PyThread_type_lock lock) {
  for (int i = 0; i < SPIN_TRIES; ++i) {
    if (PyThread_acquire_lock(lock, NOWAIT_LOCK)) return;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_ia32_pause();
#elif defined(__GNUC__) && defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  }
  PyThread_acquire_lock(lock, WAIT_LOCK);
}

/* The status of a call on a closed Index, before any library call. */
#define STATUS_CLOSED INT32_MIN
/* The status when an exception is set. */
#define STATUS_RAISED (INT32_MIN + 1)

/* A call counts as short when it took at most SHORT_CALL_NS: a descent
 * through cached nodes and a write into the system's file cache take a
 * few microseconds; a read from the disk, a wait or a flush take longer.
 * 100 microseconds held is a fiftieth of the interpreter's own switch
 * interval (5 ms), so other threads hardly notice it. */
#define SHORT_CALL_NS 100000
/* Each long call adds LONG_CALL_DEBT to its Index's debt, each short one
 * takes one off: single-key calls keep the GIL once the debt is paid off
 * and release it again when it passes DEBT_LIMIT, the third long call
 * within about 64. So an Index keeps the GIL through a rare long call (a
 * cache that grows, a thread the system put aside) but releases it while
 * more than one call in 65 is long (a file larger than the cache, read at
 * random; a disk that makes writes wait). A new Index starts in debt: its
 * first calls read its nodes from the file. */
#define LONG_CALL_DEBT 64
#define DEBT_LIMIT 128
#define DEBT_MAX 4096

/* A monotonic clock in nanoseconds (a read of the time stamp counter
 * through the vDSO on Linux, well under a tenth of a call). */
static int64_t NowNs(void) {
#ifdef _WIN32
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return (int64_t)((double)count.QuadPart * 1e9 / (double)frequency.QuadPart);
#else
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
#endif
}

/* Notes how long a single-key call took, and so whether the next one keeps
 * the GIL.
 * REQUIRES: the Index lock held. */
static void NoteCall(IndexObject* ix, int64_t nanoseconds) {
  if (nanoseconds > SHORT_CALL_NS) {
    if (ix->debt < DEBT_MAX) ix->debt += LONG_CALL_DEBT;
    if (ix->debt > DEBT_LIMIT) ix->keep_gil = 0;
  } else if (ix->debt > 0 && --ix->debt == 0) {
    ix->keep_gil = 1;
  }
}

/* Whether a single-key call made now keeps the GIL: its Index's calls have
 * been short, and it is not opened with shared=True, where a call may wait
 * for other processes' locks up to its wait. Holding the GIL for a call of
 * a few microseconds costs other threads nothing they would notice (the
 * interpreter hands the GIL over at its switch interval, 5 ms unless
 * changed); handing it over around each call costs a wake-up of another
 * thread and a wait to take it back, more than the call itself.
 * REQUIRES: the Index lock held. */
static int KeepsGil(const IndexObject* ix) { return !ix->shared && ix->keep_gil; }

/* Keeps the library's words on a call that failed, for RaiseCall.
 * REQUIRES: the Index lock held. */
static void KeepDetail(IndexObject* ix, int status) {
  ix->detail[0] = 0;
  if (status >= 0 || status == STATUS_CLOSED || ix->handle == NULL) return;
  const char* detail = karvo_error_detail(ix->handle);
  if (detail == NULL) return;
  size_t n = strlen(detail);
  if (n >= DETAIL_MAX) n = DETAIL_MAX - 1;
  memcpy(ix->detail, detail, n);
  ix->detail[n] = 0;
}

/* Runs body under the Index lock when the Index is open; status is
 * STATUS_CLOSED when it is not (or is a forked child's inheritance). body
 * must not touch Python. The GIL is released for body unless single_key
 * (a nonzero int expression) and KeepsGil; a busy lock is always waited for
 * with the GIL released. */
#define UNDER_LOCK(ix, status, single_key, ...) \
  do { \
    if (Inherited(ix)) { \
      (status) = STATUS_CLOSED; \
      break; \
    } \
    PyThreadState* saved_ = NULL; \
    if (!PyThread_acquire_lock((ix)->lock, NOWAIT_LOCK)) { \
      saved_ = PyEval_SaveThread(); \
      AwaitLock((ix)->lock); \
    } \
    if ((ix)->handle == NULL) { \
      (status) = STATUS_CLOSED; \
    } else if (single_key) { \
      int64_t started_ = NowNs(); \
      if (!KeepsGil(ix) && saved_ == NULL) saved_ = PyEval_SaveThread(); \
      __VA_ARGS__ \
      NoteCall((ix), NowNs() - started_); \
    } else { \
      if (saved_ == NULL) saved_ = PyEval_SaveThread(); \
      __VA_ARGS__ \
    } \
    KeepDetail((ix), (status)); \
    PyThread_release_lock((ix)->lock); \
    if (saved_ != NULL) PyEval_RestoreThread(saved_); \
  } while (0)

/* ---- Errors ------------------------------------------------------------- */

/* Raises the exception of a status below zero. what says what failed
 * ("cannot add"); NULL for none. detail, when not NULL or empty, says more
 * (how long a call waited, and for whom). Returns NULL. */
static PyObject* RaiseStatusDetail(int status, const char* what, PyObject* path,
                                   const char* detail) {
  if (error_factory == NULL) {
    PyErr_Format(PyExc_RuntimeError, "karvo: %s", karvo_status_message((KarvoStatus)status));
    return NULL;
  }
  PyObject* error =
      PyObject_CallFunction(error_factory, "isOs", status, what, path != NULL ? path : Py_None,
                            detail != NULL && detail[0] != 0 ? detail : NULL);
  if (error != NULL) {
    PyErr_SetObject((PyObject*)Py_TYPE(error), error);
    Py_DECREF(error);
  }
  return NULL;
}

static PyObject* RaiseStatus(int status, const char* what, PyObject* path) {
  return RaiseStatusDetail(status, what, path, NULL);
}

/* The exception of a failed library call on the Index, with the words the
 * library kept on it. */
static PyObject* RaiseCall(IndexObject* ix, int status, const char* what) {
  return RaiseStatusDetail(status, what, ix->path, ix->detail);
}

static PyObject* RaiseClosed(IndexObject* ix) {
  return RaiseStatus(KARVO_ERR_BAD_HANDLE, Inherited(ix) ? "a forked child cannot use" : NULL,
                     ix->path);
}

static const char* ShortTypeName(PyObject* o) {
  const char* name = Py_TYPE(o)->tp_name;
  const char* dot = strrchr(name, '.');
  return dot != NULL ? dot + 1 : name;
}

/* ---- Arguments ---------------------------------------------------------- */

static int PositionalCount(const char* name, Py_ssize_t n, Py_ssize_t low, Py_ssize_t high) {
  if (n >= low && n <= high) return 1;
  if (low == high) {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd arguments (%zd given)", name, low, n);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd to %zd arguments (%zd given)", name, low, high,
                 n);
  }
  return 0;
}

typedef struct {
  const char* data;
  Py_ssize_t length;
  Py_buffer view;
  int has_view;
} KeyArg;

static void ReleaseKey(KeyArg* key) {
  if (key->has_view) PyBuffer_Release(&key->view);
  key->has_view = 0;
}

/* A key as bytes: bytes-like objects as they are, str as UTF-8. No zero
 * byte: the older interface and the tool read keys as zero-terminated
 * text and could not name it. The buffer stays held until ReleaseKey, so a
 * bytearray cannot be resized under a call. */
static int ParseKey(PyObject* o, KeyArg* key) {
  key->has_view = 0;
  if (PyBytes_Check(o)) {
    key->data = PyBytes_AS_STRING(o);
    key->length = PyBytes_GET_SIZE(o);
  } else if (PyUnicode_Check(o)) {
    key->data = PyUnicode_AsUTF8AndSize(o, &key->length);
    if (key->data == NULL) return -1;
  } else {
    if (!PyObject_CheckBuffer(o) || PyObject_GetBuffer(o, &key->view, PyBUF_SIMPLE) < 0) {
      if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "keys are bytes or str, not %s", ShortTypeName(o));
      }
      return -1;
    }
    key->has_view = 1;
    key->data = key->view.buf;
    key->length = key->view.len;
  }
  if (memchr(key->data, 0, (size_t)key->length) != NULL) {
    ReleaseKey(key);
    PyErr_SetString(PyExc_ValueError, "key contains a zero byte");
    return -1;
  }
  return 0;
}

/* A key of this Index: cut to the key length when it was opened with fit. */
static int ParseIndexKey(IndexObject* ix, PyObject* o, KeyArg* key) {
  if (ParseKey(o, key) < 0) return -1;
  if (ix->fit && key->length > ix->key_length) key->length = ix->key_length;
  return 0;
}

static int ParseRecord(PyObject* o, int32_t* record) {
  if (PyBool_Check(o) || !PyLong_Check(o)) {
    PyErr_Format(PyExc_TypeError, "record numbers are int, not %s", ShortTypeName(o));
    return -1;
  }
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (value == -1 && PyErr_Occurred()) return -1;
  if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
    PyErr_Format(PyExc_ValueError, "record number %R is outside the 32-bit range", o);
    return -1;
  }
  *record = (int32_t)value;
  return 0;
}

/* An int argument that is not a bool, within [low, high]. */
static int ParseBoundedInt(PyObject* o, long long low, long long high, const char* type_error,
                           const char* range_error, long long* out) {
  if (PyBool_Check(o) || !PyLong_Check(o)) {
    PyErr_SetString(PyExc_TypeError, type_error);
    return -1;
  }
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (value == -1 && PyErr_Occurred()) return -1;
  if (overflow != 0 || value < low || value > high) {
    PyErr_Format(PyExc_ValueError, range_error, o);
    return -1;
  }
  *out = value;
  return 0;
}

// A key_length argument: an int from 0 to the longest key length.
static int ParseKeyLength(PyObject* length, long long* key_length) {
  return ParseBoundedInt(length, 0, KARVO_MAX_KEY_LENGTH, "key_length must be an int",
                         "key_length must be 0 to " Py_STRINGIFY(KARVO_MAX_KEY_LENGTH) ", not %R",
                         key_length);
}

/* The file name as the library takes it: the file system's encoding (the
 * code page on Windows), no zero byte. Returns a new bytes object; *shown
 * is os.fspath(path), a new reference. */
static PyObject* FileName(PyObject* path, PyObject** shown) {
  *shown = PyOS_FSPath(path);
  if (*shown == NULL) return NULL;
  PyObject* name;
  if (PyUnicode_Check(*shown)) {
#ifdef _WIN32
    name = PyUnicode_AsMBCSString(*shown);
#else
    name = PyUnicode_EncodeFSDefault(*shown);
#endif
  } else {
    name = *shown;
    Py_INCREF(name);
  }
  if (name != NULL && memchr(PyBytes_AS_STRING(name), 0, (size_t)PyBytes_GET_SIZE(name))) {
    Py_CLEAR(name);
    PyErr_SetString(PyExc_ValueError, "file name contains a zero byte");
  }
  if (name == NULL) Py_CLEAR(*shown);
  return name;
}

/* A start or stop key as the index compares it, padded with blanks into
 * out (key_length bytes); a longer one is refused. */
static int ParseBound(IndexObject* ix, PyObject* o, const char* what, char* out) {
  KeyArg key;
  if (ParseIndexKey(ix, o, &key) < 0) return -1;
  if (key.length > ix->key_length) {
    ReleaseKey(&key);
    RaiseStatus(KARVO_ERR_KEY_TOO_LONG, what, ix->path);
    return -1;
  }
  memcpy(out, key.data, (size_t)key.length);
  memset(out + key.length, KARVO_KEY_PAD, (size_t)(ix->key_length - key.length));
  ReleaseKey(&key);
  return 0;
}

/* ---- Cursors: reading ahead and giving entries back ------------------------ */

/* Moves a cursor that read ahead back onto the entry it gave last, and
 * forgets what it read: done before each change of its index, so that the
 * library carries the position through the change.
 * REQUIRES: the Index lock held; the handle open. */
static void RewindCursor(CursorObject* c) {
  if (c->finished) return;
  if (!c->given) {
    /* Nothing given yet: the first move is made again on the changed index. */
    c->started = 0;
  } else {
    KarvoMove back = c->reverse ? KARVO_MOVE_NEXT : KARVO_MOVE_PREVIOUS;
    for (int i = c->pos; i < c->ahead && c->failed == KARVO_OK; ++i) {
      /* A step back that fails leaves the walk without its place: its next
       * step raises rather than skip or repeat entries. */
      KarvoStatus status = karvo_cursor_move(c->cursor, back, NULL, 0);
      if (status != KARVO_OK) c->failed = status < 0 ? status : KARVO_ERR_DAMAGED;
    }
  }
  c->count = c->pos = c->ahead = 0;
  c->ended = 0;
  c->batch = 1;
}

/* REQUIRES: the Index lock held. */
static void RewindCursors(IndexObject* ix) {
  for (CursorObject* c = ix->cursors; c != NULL; c = c->next)
    if (c->cursor != NULL) RewindCursor(c);
}

/* Whether a key read lies past the walk's bounds. */
static int OutOfBounds(const CursorObject* c, const char* key, int key_length) {
  if (c->stop != NULL) {
    int order = memcmp(key, c->stop, (size_t)key_length);
    if (c->reverse ? order <= 0 : order >= 0) return 1;
  }
  return c->has_prefix && memcmp(key, c->prefix, c->prefix_length) != 0;
}

/* Reads up to c->batch entries ahead, in one library call once the walk has
 * begun. Returns a status below zero on error.
 * REQUIRES: the Index lock held, the GIL released; nothing buffered. */
static int ReadAhead(CursorObject* c, int key_length) {
  c->count = c->pos = c->ahead = 0;
  /* A walk of a shared Index reads ahead only inside a read transaction,
   * where nobody changes what it reads. Outside one, another process may
   * commit between two calls, and the entries read ahead would be of the
   * file as it was: a step back over them before a change would then count
   * moves over entries that are no longer there, or miss new ones. */
  if (c->index->shared && !c->index->reading) c->batch = 1;
  size_t width = (size_t)key_length;
  int status;
  if (c->capacity < c->batch) {
    /* The buffers grow with the batch: a short walk (records(), a prefix
     * query) holds a few entries, not the largest batch. */
    char* keys = PyMem_RawRealloc(c->keys, (size_t)c->batch * (width > 0 ? width : 1));
    if (keys == NULL) return KARVO_ERR_NO_MEMORY;
    c->keys = keys;
    int32_t* records = PyMem_RawRealloc(c->records, (size_t)c->batch * sizeof(int32_t));
    if (records == NULL) return KARVO_ERR_NO_MEMORY;
    c->records = records;
    c->capacity = c->batch;
  }
  if (!c->started) {
    /* The first move lands on the walk's first entry, read like the rest. */
    status = karvo_cursor_move(c->cursor, c->first_move, c->seek, c->seek_length);
    if (status < 0) return status;
    c->started = 1;
    c->ahead = 1;
    if (status == KARVO_NOT_FOUND) {
      c->ended = 1;
      return KARVO_OK;
    }
    status = karvo_cursor_entry(c->cursor, c->keys, width > 0 ? width : 1, &c->records[0]);
    if (status < 0) return status;
    c->count = 1;
  }
  if (c->count < c->batch) {
    size_t got = 0;
    status = karvo_cursor_read(c->cursor, c->reverse ? KARVO_MOVE_PREVIOUS : KARVO_MOVE_NEXT,
                               c->keys + (size_t)c->count * width, c->records + c->count,
                               (size_t)(c->batch - c->count), &got);
    if (status < 0) return status;
    if (status == KARVO_NOT_FOUND) {
      /* Nothing more: the cursor went off the index, one move past. */
      c->ended = 1;
      c->ahead++;
    } else if ((int)got < c->batch - c->count) {
      /* The end came first: the cursor is on the last entry read. */
      c->ended = 1;
    }
    c->count += (int)got;
    c->ahead += (int)got;
  }
  /* Entries past the walk's bounds are not given; the cursor stays where
   * the read left it, so stepping back counts every entry read. */
  for (int i = 0; i < c->count; ++i) {
    if (OutOfBounds(c, c->keys + (size_t)i * width, key_length)) {
      c->count = i;
      c->ended = 1;
      break;
    }
  }
  if (c->batch < BATCH_MAX) c->batch *= 2;
  return KARVO_OK;
}

static PyObject* MakeEntry(enum Yield yields, const char* key, int key_length, int32_t record) {
  switch (yields) {
    case YIELD_KEYS: return PyBytes_FromStringAndSize(key, key_length);
    case YIELD_VALUES: return PyLong_FromLong(record);
    case YIELD_ITEMS: break;
  }
  PyObject* k = PyBytes_FromStringAndSize(key, key_length);
  if (k == NULL) return NULL;
  PyObject* r = PyLong_FromLong(record);
  if (r == NULL) {
    Py_DECREF(k);
    return NULL;
  }
  PyObject* pair = PyTuple_New(2);
  if (pair == NULL) {
    Py_DECREF(k);
    Py_DECREF(r);
    return NULL;
  }
  PyTuple_SET_ITEM(pair, 0, k);
  PyTuple_SET_ITEM(pair, 1, r);
  return pair;
}

/* Gives the next entry read ahead into key and record: 1, or 0
 * when there is none left (the walk is then finished).
 * REQUIRES: the Index lock held. */
static int TakeEntry(CursorObject* c, int key_length, char* key, int32_t* record) {
  if (c->pos == c->count) {
    c->finished = 1;
    c->on_entry = 0;
    return 0;
  }
  memcpy(key, c->keys + (size_t)c->pos * (size_t)key_length, (size_t)key_length);
  *record = c->records[c->pos];
  c->pos++;
  c->given = c->on_entry = 1;
  return 1;
}

/* The walk's next entry; NULL without an exception at its end. */
static PyObject* CursorNext(CursorObject* c) {
  IndexObject* ix = c->index;
  if (c->finished) return NULL;
  int status = KARVO_OK, have = 0;
  /* The entry is copied here, so that two threads stepping one walk each
   * make their own. */
  char key[KARVO_MAX_KEY_LENGTH + 1];
  int32_t record = 0;
  /* An entry read ahead is given with the GIL held and the lock free; reading
   * more releases the GIL. Either way the entry is copied out under the
   * lock and its Python objects are made after. */
  if (!Inherited(ix) && PyThread_acquire_lock(ix->lock, NOWAIT_LOCK)) {
    int ready = ix->handle != NULL && c->cursor != NULL && c->pos < c->count;
    if (ready) have = TakeEntry(c, ix->key_length, key, &record);
    UnlockIndex(ix);
    if (ready) return MakeEntry(c->yields, key, ix->key_length, record);
  }
  UNDER_LOCK(ix, status, 0, {
    if (c->cursor == NULL) {
      status = STATUS_CLOSED;
    } else if (c->failed != KARVO_OK) {
      status = c->failed;
    } else {
      if (c->pos == c->count && !c->ended) status = ReadAhead(c, ix->key_length);
      if (status >= 0) have = TakeEntry(c, ix->key_length, key, &record);
    }
  });
  if (status == STATUS_CLOSED) return RaiseClosed(ix);
  if (status < 0) return RaiseCall(ix, status, "walking");
  if (!have) return NULL;
  return MakeEntry(c->yields, key, ix->key_length, record);
}

/* ---- Index ---------------------------------------------------------------- */

static PyObject* Index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  (void)type;
  (void)args;
  (void)kwargs;
  PyErr_SetString(PyExc_TypeError, "use Index.open(path) (and Index.create() for a new file)");
  return NULL;
}

/* Closes the handle and ends the cursors. Returns the library's status. */
static int CloseIndex(IndexObject* ix) {
  int status = KARVO_OK;
  UNDER_LOCK(ix, status, 0, {
    for (CursorObject* c = ix->cursors; c != NULL; c = c->next) {
      if (c->cursor != NULL) karvo_cursor_close(c->cursor);
      c->cursor = NULL;
      c->count = c->pos = 0;
    }
    status = karvo_close(ix->handle);
    ix->handle = NULL;
    ix->transaction = ix->reading = 0;
  });
  return status == STATUS_CLOSED ? KARVO_OK : status;
}

static void Index_dealloc(IndexObject* ix) {
  if (ix->weakrefs != NULL) PyObject_ClearWeakRefs((PyObject*)ix);
  if (ix->lock != NULL && !Inherited(ix)) {
    CloseIndex(ix);
    PyThread_free_lock(ix->lock);
  }
  Py_XDECREF(ix->path);
  Py_TYPE(ix)->tp_free((PyObject*)ix);
}

static PyObject* Index_create(PyObject* cls, PyObject* args, PyObject* kwargs) {
  (void)cls;
  static char* names[] = {"path", "key_length", "unique", "overwrite", NULL};
  PyObject *path, *length;
  int unique = 0, overwrite = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|pp:create", names, &path, &length, &unique,
                                   &overwrite))
    return NULL;
  long long key_length;
  if (ParseKeyLength(length, &key_length) < 0) return NULL;
  PyObject* shown;
  PyObject* name = FileName(path, &shown);
  if (name == NULL) return NULL;
  PyObject* result = NULL;
  if (!overwrite) {
    PyObject* refused = PyObject_CallOneArg(refuse_foreign, shown);
    if (refused == NULL) goto done;
    Py_DECREF(refused);
  }
  KarvoStatus status;
  PyThreadState* saved = PyEval_SaveThread();
  status = karvo_create(PyBytes_AS_STRING(name), (int)key_length, unique ? 1 : 0);
  PyEval_RestoreThread(saved);
  if (status < 0) {
    RaiseStatus(status, "cannot create", shown);
  } else {
    result = Py_NewRef(Py_None);
  }
done:
  Py_DECREF(name);
  Py_DECREF(shown);
  return result;
}

static PyObject* Index_open(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static char* names[] = {"path",    "read_only",          "wait",   "fit",
                          "durable", "transaction_budget", "shared", NULL};
  PyObject* path;
  PyObject* wait_arg = NULL;
  PyObject* budget_arg = NULL;
  int read_only = 0, fit = 0, durable = 0, shared = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|pOppOp:open", names, &path, &read_only,
                                   &wait_arg, &fit, &durable, &budget_arg, &shared))
    return NULL;
  long long wait = 0, budget = 0;
  if (wait_arg != NULL &&
      ParseBoundedInt(wait_arg, 0, INT32_MAX, "wait is a number of milliseconds (int)",
                      "wait must be 0 to 2147483647 milliseconds, not %R", &wait) < 0)
    return NULL;
  if (budget_arg != NULL && budget_arg != Py_None &&
      ParseBoundedInt(budget_arg, 0, PY_SSIZE_T_MAX,
                      "transaction_budget is a number of bytes (int)",
                      "transaction_budget must be 0 or more bytes, not %R", &budget) < 0)
    return NULL;
  PyObject* shown;
  PyObject* name = FileName(path, &shown);
  if (name == NULL) return NULL;
  KarvoIndex* handle = NULL;
  int key_length = 0, unique = 0;
  KarvoStatus status;
  PyThreadState* saved = PyEval_SaveThread();
  unsigned flags = (read_only ? KARVO_OPEN_READ_ONLY : 0u) | (durable ? KARVO_OPEN_DURABLE : 0u) |
                   (shared ? KARVO_OPEN_SHARED : 0u);
  status = karvo_open(PyBytes_AS_STRING(name), flags, (int)wait, &handle);
  /* A lock in the way: how long the open waited for it, in the library's
   * words (kept by this thread until its next open). */
  char waited[DETAIL_MAX] = "";
  if (status == KARVO_ERR_LOCKED) {
    const char* words = karvo_error_detail(NULL);
    snprintf(waited, sizeof waited, "%s",
             words != NULL && words[0] != 0 ? words : "did not wait: wait=ms waits for it");
  }
  if (status >= 0) {
    status = karvo_info(handle, &key_length, &unique, NULL);
    if (status >= 0 && budget > 0) status = karvo_set_transaction_budget(handle, (size_t)budget);
    if (status < 0) karvo_close(handle);
  }
  PyEval_RestoreThread(saved);
  Py_DECREF(name);
  if (status < 0) {
    RaiseStatusDetail(status, "cannot open", shown, waited);
    Py_DECREF(shown);
    return NULL;
  }
  IndexObject* ix = (IndexObject*)((PyTypeObject*)cls)->tp_alloc((PyTypeObject*)cls, 0);
  PyThread_type_lock lock = ix != NULL ? PyThread_allocate_lock() : NULL;
  if (lock == NULL) {
    karvo_close(handle);
    Py_DECREF(shown);
    Py_XDECREF(ix);
    return PyErr_Occurred() ? NULL : PyErr_NoMemory();
  }
  ix->handle = handle;
  ix->lock = lock;
  ix->generation = fork_generation;
  ix->path = shown;
  ix->key_length = key_length;
  ix->unique = unique != 0;
  ix->read_only = read_only != 0;
  ix->fit = fit != 0;
  ix->shared = shared != 0;
  /* The library reads KARVO_SYNC as it opens, the same way. */
  const char* sync = getenv("KARVO_SYNC");
  ix->sync = durable || (sync != NULL && strcmp(sync, "1") == 0);
  ix->debt = LONG_CALL_DEBT;
  return (PyObject*)ix;
}

static PyObject* Index_close(IndexObject* ix, PyObject* unused) {
  (void)unused;
  int status = CloseIndex(ix);
  if (status < 0) return RaiseStatus(status, "closing", ix->path);
  Py_RETURN_NONE;
}

static PyObject* Index_enter(IndexObject* ix, PyObject* unused) {
  (void)unused;
  return Py_NewRef(ix);
}

/* The end of a with block closes the Index. One that raised rolls back a
 * transaction left open without saying so again: the block's exception
 * goes on. */
static PyObject* Index_exit(IndexObject* ix, PyObject* args) {
  int status = CloseIndex(ix);
  PyObject* type = PyTuple_Size(args) > 0 ? PyTuple_GET_ITEM(args, 0) : Py_None;
  if (status == KARVO_ERR_ROLLED_BACK && type != Py_None) status = KARVO_OK;
  if (status < 0) return RaiseStatus(status, "closing", ix->path);
  Py_RETURN_NONE;
}

static PyObject* Index_repr(IndexObject* ix) {
  const char* state = ix->handle == NULL || Inherited(ix) ? "closed"
                      : ix->read_only                     ? "read-only"
                                                          : "open";
  return PyUnicode_FromFormat("<karvo.Index %R key_length=%d %s>", ix->path, ix->key_length, state);
}

static PyObject* Index_fit(IndexObject* ix, PyObject* o) {
  KeyArg key;
  if (ParseKey(o, &key) < 0) return NULL;
  Py_ssize_t n = key.length < ix->key_length ? key.length : ix->key_length;
  PyObject* out = PyBytes_FromStringAndSize(NULL, ix->key_length);
  if (out != NULL) {
    memcpy(PyBytes_AS_STRING(out), key.data, (size_t)n);
    memset(PyBytes_AS_STRING(out) + n, KARVO_KEY_PAD, (size_t)(ix->key_length - n));
  }
  ReleaseKey(&key);
  return out;
}

/* add and delete: a change, made after the walks that read ahead stepped
 * back onto their entries. */
static int Change(IndexObject* ix, PyObject* key_arg, PyObject* record_arg, int adding) {
  KeyArg key;
  int32_t record;
  if (ParseIndexKey(ix, key_arg, &key) < 0) return STATUS_RAISED;
  if (ParseRecord(record_arg, &record) < 0) {
    ReleaseKey(&key);
    return STATUS_RAISED;
  }
  int status;
  UNDER_LOCK(ix, status, !ix->sync || ix->transaction, {
    RewindCursors(ix);
    status = adding ? karvo_add(ix->handle, key.data, (size_t)key.length, record)
                    : karvo_delete(ix->handle, key.data, (size_t)key.length, record);
  });
  ReleaseKey(&key);
  if (status == STATUS_CLOSED) {
    RaiseClosed(ix);
    return STATUS_RAISED;
  }
  if (status < 0) {
    RaiseCall(ix, status, adding ? "cannot add" : "cannot delete");
    return STATUS_RAISED;
  }
  return status;
}

static PyObject* Index_add(IndexObject* ix, PyObject* const* args, Py_ssize_t nargs) {
  if (!PositionalCount("add", nargs, 2, 2)) return NULL;
  int status = Change(ix, args[0], args[1], 1);
  if (status == STATUS_RAISED) return NULL;
  return PyBool_FromLong(status == KARVO_OK);
}

static PyObject* Index_delete(IndexObject* ix, PyObject* const* args, Py_ssize_t nargs) {
  if (!PositionalCount("delete", nargs, 2, 2)) return NULL;
  int status = Change(ix, args[0], args[1], 0);
  if (status == STATUS_RAISED) return NULL;
  return PyBool_FromLong(status == KARVO_OK);
}

/* The record of the first entry with the key: KARVO_OK or KARVO_NOT_FOUND,
 * STATUS_RAISED with an exception. */
static int Find(IndexObject* ix, PyObject* key_arg, int32_t* record) {
  KeyArg key;
  if (ParseIndexKey(ix, key_arg, &key) < 0) return STATUS_RAISED;
  int status;
  UNDER_LOCK(ix, status, 1, status = karvo_find(ix->handle, key.data, (size_t)key.length, record););
  ReleaseKey(&key);
  if (status == STATUS_CLOSED) {
    RaiseClosed(ix);
    return STATUS_RAISED;
  }
  if (status < 0) {
    RaiseCall(ix, status, NULL);
    return STATUS_RAISED;
  }
  return status;
}

static PyObject* Index_find(IndexObject* ix, PyObject* key) {
  int32_t record = 0;
  int status = Find(ix, key, &record);
  if (status == STATUS_RAISED) return NULL;
  if (status != KARVO_OK) Py_RETURN_NONE;
  return PyLong_FromLong(record);
}

static PyObject* Index_get(IndexObject* ix, PyObject* const* args, Py_ssize_t nargs) {
  if (!PositionalCount("get", nargs, 1, 2)) return NULL;
  int32_t record = 0;
  int status = Find(ix, args[0], &record);
  if (status == STATUS_RAISED) return NULL;
  if (status != KARVO_OK) return Py_NewRef(nargs > 1 ? args[1] : Py_None);
  return PyLong_FromLong(record);
}

static PyObject* Index_getitem(IndexObject* ix, PyObject* key) {
  int32_t record = 0;
  int status = Find(ix, key, &record);
  if (status == STATUS_RAISED) return NULL;
  if (status != KARVO_OK) {
    PyErr_SetObject(PyExc_KeyError, key);
    return NULL;
  }
  return PyLong_FromLong(record);
}

/* ---- Transactions ------------------------------------------------------- */

/* The result of begin(), commit() or rollback(). */
static PyObject* TransactionResult(IndexObject* ix, int status, const char* what) {
  if (status == STATUS_CLOSED) return RaiseClosed(ix);
  if (status < 0) return RaiseCall(ix, status, what);
  Py_RETURN_NONE;
}

static PyObject* Index_begin(IndexObject* ix, PyObject* unused) {
  (void)unused;
  int status;
  UNDER_LOCK(ix, status, 1, {
    status = karvo_begin(ix->handle);
    if (status == KARVO_OK) ix->transaction = 1;
  });
  return TransactionResult(ix, status, "cannot begin a transaction on");
}

/* A read transaction: one view of the file across calls until commit() or
 * rollback(). It may wait for another process's commit, so the GIL is
 * released. */
static PyObject* Index_begin_read(IndexObject* ix, PyObject* unused) {
  (void)unused;
  int status;
  UNDER_LOCK(ix, status, 0, {
    status = karvo_begin_read(ix->handle);
    if (status == KARVO_OK) ix->transaction = ix->reading = 1;
  });
  return TransactionResult(ix, status, "cannot begin a read transaction on");
}

/* commit() and rollback(): karvo_commit or karvo_rollback. Walks that read
 * ahead step back onto their entries first: a commit keeps the library
 * cursors' places, and when the changes are gone the walks raise
 * RolledBackError rather than give entries read from them. The GIL is
 * released while a commit writes and while a rollback lets go of what
 * the transaction held. */
static PyObject* EndTransaction(IndexObject* ix, KarvoStatus (*end)(KarvoIndex*),
                                const char* what) {
  int status;
  UNDER_LOCK(ix, status, 0, {
    RewindCursors(ix);
    status = end(ix->handle);
    if (status != KARVO_ERR_NO_TRANSACTION) ix->transaction = ix->reading = 0;
  });
  return TransactionResult(ix, status, what);
}

static PyObject* Index_commit(IndexObject* ix, PyObject* unused) {
  (void)unused;
  return EndTransaction(ix, karvo_commit, "cannot commit");
}

static PyObject* Index_rollback(IndexObject* ix, PyObject* unused) {
  (void)unused;
  return EndTransaction(ix, karvo_rollback, "cannot roll back");
}

/* What ix.transaction() gives: a context manager whose block is one
 * transaction of its Index. */
typedef struct {
  PyObject_HEAD IndexObject* index;
  int reading; /* ix.read_transaction(): ends with a commit either way */
} TransactionObject;

static PyTypeObject TransactionType;

static PyObject* NewTransaction(IndexObject* ix, int reading) {
  TransactionObject* t = PyObject_New(TransactionObject, &TransactionType);
  if (t == NULL) return NULL;
  t->index = (IndexObject*)Py_NewRef(ix);
  t->reading = reading;
  return (PyObject*)t;
}

static PyObject* Index_transaction(IndexObject* ix, PyObject* unused) {
  (void)unused;
  return NewTransaction(ix, 0);
}

static PyObject* Index_read_transaction(IndexObject* ix, PyObject* unused) {
  (void)unused;
  return NewTransaction(ix, 1);
}

static void Transaction_dealloc(TransactionObject* t) {
  Py_DECREF(t->index);
  PyObject_Free(t);
}

static PyObject* Transaction_enter(TransactionObject* t, PyObject* unused) {
  (void)unused;
  PyObject* begun = t->reading ? Index_begin_read(t->index, NULL) : Index_begin(t->index, NULL);
  if (begun == NULL) return NULL;
  Py_DECREF(begun);
  return Py_NewRef(t->index);
}

/* Commits at the end of a block that raised nothing (raising why the
 * commit failed); rolls back at the end of one that raised, which goes on
 * raising: a block that ended the transaction itself (commit(), close())
 * left nothing to roll back. */
static PyObject* Transaction_exit(TransactionObject* t, PyObject* args) {
  PyObject* type = PyTuple_Size(args) > 0 ? PyTuple_GET_ITEM(args, 0) : Py_None;
  if (type == Py_None || t->reading) {
    /* A read transaction changed nothing: its end is a commit either way,
     * and a block that raised goes on raising its own exception. */
    PyObject* committed = Index_commit(t->index, NULL);
    if (committed == NULL) {
      if (type == Py_None) return NULL;
      PyErr_Clear();
    }
    Py_XDECREF(committed);
    Py_RETURN_FALSE;
  }
  /* A rollback fails only when there is nothing to roll back. */
  PyObject* rolled = Index_rollback(t->index, NULL);
  if (rolled == NULL) PyErr_Clear();
  Py_XDECREF(rolled);
  Py_RETURN_FALSE;
}

/* ---- Changes of many entries in one transaction -------------------------- */

/* What a change of Pairs does with each pair: add it as add() does, leave
 * its key with this one entry as ix[key] = record does, or delete every
 * entry of its key as del ix[key] does. */
enum PairChange { PAIRS_ADD, PAIRS_SET, PAIRS_DELETE };

/* Entries to change, parsed before the first change so that a bad one
 * changes nothing: count keys of `width` bytes each, padded with blanks
 * as the index pads them, so that they sort as the index orders them. */
typedef struct {
  char* keys;
  int32_t* records;
  Py_ssize_t count;
  Py_ssize_t capacity;
  size_t width;
} Pairs;

static void FreePairs(Pairs* pairs) {
  PyMem_RawFree(pairs->keys);
  PyMem_RawFree(pairs->records);
  memset(pairs, 0, sizeof *pairs);
}

static const char* PairKey(const Pairs* pairs, Py_ssize_t i) {
  return pairs->keys + (size_t)i * pairs->width;
}

/* Appends one pair, its key already parsed. Returns -1 with MemoryError. */
static int PushPair(Pairs* pairs, const KeyArg* key, int32_t record) {
  if (pairs->count == pairs->capacity) {
    Py_ssize_t capacity = pairs->capacity == 0 ? 1 : pairs->capacity * 2;
    if ((size_t)capacity > PY_SSIZE_T_MAX / (pairs->width + sizeof(int32_t) + sizeof(Py_ssize_t)))
      goto no_memory;
    char* keys = PyMem_RawRealloc(pairs->keys, (size_t)capacity * pairs->width + 1);
    if (keys == NULL) goto no_memory;
    pairs->keys = keys;
    int32_t* records = PyMem_RawRealloc(pairs->records, (size_t)capacity * sizeof(int32_t));
    if (records == NULL) goto no_memory;
    pairs->records = records;
    pairs->capacity = capacity;
  }
  char* out = pairs->keys + (size_t)pairs->count * pairs->width;
  memcpy(out, key->data, (size_t)key->length);
  memset(out + key->length, KARVO_KEY_PAD, pairs->width - (size_t)key->length);
  pairs->records[pairs->count++] = record;
  return 0;
no_memory:
  PyErr_NoMemory();
  return -1;
}

/* What the keys of pairs are fitted to and checked against: an Index's
 * (RulesOf), or those of a new index that build() writes. */
typedef struct {
  int key_length;
  int fit;            /* longer keys are cut to key_length */
  PyObject* path;     /* named in errors */
  const char* adding; /* what a pair refused says ("cannot add") */
} KeyRules;

static KeyRules RulesOf(const IndexObject* ix) {
  return (KeyRules){ix->key_length, ix->fit, ix->path, "cannot add"};
}

/* Appends the entry of a key and a record (NULL for a delete), refusing
 * what the library would refuse for it. */
static int ParseEntry(const KeyRules* rules, PyObject* key_arg, PyObject* record_arg,
                      Pairs* pairs) {
  KeyArg key;
  int32_t record = 0;
  if (ParseKey(key_arg, &key) < 0) return -1;
  if (rules->fit && key.length > rules->key_length) key.length = rules->key_length;
  int result = -1;
  if (key.length > rules->key_length) {
    RaiseStatus(KARVO_ERR_KEY_TOO_LONG, record_arg == NULL ? "cannot delete" : rules->adding,
                rules->path);
  } else if (record_arg == NULL || ParseRecord(record_arg, &record) == 0) {
    result = PushPair(pairs, &key, record);
  }
  ReleaseKey(&key);
  return result;
}

/* One (key, record) pair of update() or load(); a key alone for a delete. */
static int ParsePair(const KeyRules* rules, PyObject* item, Py_ssize_t number,
                     enum PairChange change, Pairs* pairs) {
  if (change == PAIRS_DELETE) return ParseEntry(rules, item, NULL, pairs);
  PyObject* seq = PySequence_Fast(item, "");
  if (seq == NULL || PySequence_Fast_GET_SIZE(seq) != 2) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "pair #%zd is a %s, not a (key, record) pair", number,
                 ShortTypeName(item));
    Py_XDECREF(seq);
    return -1;
  }
  int result =
      ParseEntry(rules, PySequence_Fast_GET_ITEM(seq, 0), PySequence_Fast_GET_ITEM(seq, 1), pairs);
  Py_DECREF(seq);
  return result;
}

/* Reads every pair of `source`: an iterable of (key, record) pairs, or,
 * as dict.update() takes it, an object with keys(), whose items() are
 * taken. Nothing is changed yet. */
static int ParsePairs(const KeyRules* rules, PyObject* source, enum PairChange change,
                      Pairs* pairs) {
  memset(pairs, 0, sizeof *pairs);
  pairs->width = (size_t)rules->key_length;
  PyObject* items = NULL;
  if (change != PAIRS_DELETE && PyObject_HasAttrString(source, "keys")) {
    items = PyObject_CallMethod(source, "items", NULL);
    if (items == NULL) return -1;
    source = items;
  }
  PyObject* iterator = PyObject_GetIter(source);
  Py_XDECREF(items);
  if (iterator == NULL) return -1;
  PyObject* item;
  while ((item = PyIter_Next(iterator)) != NULL) {
    int parsed = ParsePair(rules, item, pairs->count, change, pairs);
    Py_DECREF(item);
    if (parsed < 0) break;
  }
  Py_DECREF(iterator);
  if (PyErr_Occurred()) {
    FreePairs(pairs);
    return -1;
  }
  return 0;
}

/* Merges the sorted runs [low, mid) and [mid, high) of `from` into `to`,
 * items of `size` bytes whose first `width` are the key; on equal keys the
 * left run's item comes first. */
static void MergeRuns(const char* from, char* to, size_t size, size_t width, Py_ssize_t low,
                      Py_ssize_t mid, Py_ssize_t high) {
  const char* a = from + (size_t)low * size;
  const char* a_end = from + (size_t)mid * size;
  const char* b = a_end;
  const char* b_end = from + (size_t)high * size;
  char* out = to + (size_t)low * size;
  while (a < a_end && b < b_end) {
    const char** next = memcmp(b, a, width) < 0 ? &b : &a;
    memcpy(out, *next, size);
    *next += size;
    out += size;
  }
  memcpy(out, a, (size_t)(a_end - a));
  memcpy(out + (a_end - a), b, (size_t)(b_end - b));
}

/* Sorts the pairs by key, equal keys kept in the order given, unless they
 * are in order already: changes in key order find the nodes they change
 * in the cache, one after the other. A merge sort of the pairs copied
 * together (key, then record), so that each pass reads and writes memory
 * in order; runs of SORT_RUN are sorted by insertion first. */
#define SORT_RUN 8

static int SortPairs(Pairs* pairs) {
  Py_ssize_t n = pairs->count;
  size_t width = pairs->width;
  Py_ssize_t i = 1;
  while (i < n && memcmp(PairKey(pairs, i - 1), PairKey(pairs, i), width) <= 0) ++i;
  if (i >= n) return 0;
  size_t size = width + sizeof(int32_t);
  char* items = PyMem_RawMalloc((size_t)n * size);
  char* other = PyMem_RawMalloc((size_t)n * size + size); /* and one item held aside */
  if (items == NULL || other == NULL) {
    PyMem_RawFree(items);
    PyMem_RawFree(other);
    PyErr_NoMemory();
    return -1;
  }
  for (i = 0; i < n; ++i) {
    memcpy(items + (size_t)i * size, PairKey(pairs, i), width);
    memcpy(items + (size_t)i * size + width, &pairs->records[i], sizeof(int32_t));
  }
  char* held = other + (size_t)n * size;
  for (Py_ssize_t low = 0; low < n; low += SORT_RUN) {
    Py_ssize_t high = low + SORT_RUN < n ? low + SORT_RUN : n;
    for (Py_ssize_t j = low + 1; j < high; ++j) {
      Py_ssize_t k = j;
      memcpy(held, items + (size_t)j * size, size);
      for (; k > low && memcmp(items + (size_t)(k - 1) * size, held, width) > 0; --k)
        memcpy(items + (size_t)k * size, items + (size_t)(k - 1) * size, size);
      memcpy(items + (size_t)k * size, held, size);
    }
  }
  for (Py_ssize_t run = SORT_RUN; run < n; run *= 2) {
    for (Py_ssize_t low = 0; low < n; low += 2 * run) {
      Py_ssize_t mid = low + run < n ? low + run : n;
      Py_ssize_t high = low + 2 * run < n ? low + 2 * run : n;
      MergeRuns(items, other, size, width, low, mid, high);
    }
    char* swap = items;
    items = other;
    other = swap;
  }
  for (i = 0; i < n; ++i) {
    memcpy(pairs->keys + (size_t)i * width, items + (size_t)i * size, width);
    memcpy(&pairs->records[i], items + (size_t)i * size + width, sizeof(int32_t));
  }
  PyMem_RawFree(items);
  PyMem_RawFree(other);
  return 0;
}

/* Leaves the key with the one entry (key, record) when adding, with none
 * otherwise; *removed counts the entries deleted.
 * REQUIRES: the Index lock held, the GIL released. */
static int ReplaceKey(KarvoIndex* handle, const char* key, size_t length, int adding,
                      int32_t record, Py_ssize_t* removed) {
  int32_t found;
  int status;
  while ((status = karvo_find(handle, key, length, &found)) == KARVO_OK) {
    status = karvo_delete(handle, key, length, found);
    if (status < 0) return status;
    ++*removed;
  }
  if (status < 0) return status;
  return adding ? karvo_add(handle, key, length, record) : KARVO_OK;
}

/* Makes the changes of every pair as one transaction: the handle's open
 * one, or one of their own that commits at the end, so that they reach
 * the file all together or not at all. *done counts the entries added
 * (PAIRS_ADD; a duplicate an index of unique keys refuses is not) or
 * deleted. Returns the first error, or the commit's.
 * REQUIRES: the Index lock held, the GIL released. */
static int ChangePairs(IndexObject* ix, const Pairs* pairs, enum PairChange change,
                       Py_ssize_t* done) {
  KarvoIndex* handle = ix->handle;
  int own = !ix->transaction && pairs->count > 0;
  int status = own ? karvo_begin(handle) : KARVO_OK;
  *done = 0;
  for (Py_ssize_t i = 0; i < pairs->count && status >= 0; ++i) {
    const char* key = PairKey(pairs, i);
    if (change == PAIRS_SET && i + 1 < pairs->count &&
        memcmp(key, PairKey(pairs, i + 1), pairs->width) == 0)
      continue; /* the key's next pair replaces this one's entry */
    if (change == PAIRS_ADD) {
      status = karvo_add(handle, key, pairs->width, pairs->records[i]);
      if (status == KARVO_OK) ++*done;
    } else {
      status = ReplaceKey(handle, key, pairs->width, change == PAIRS_SET, pairs->records[i], done);
    }
  }
  if (own && status < 0) {
    karvo_rollback(handle);
  } else if (own) {
    status = karvo_commit(handle);
  }
  return status < 0 ? status : KARVO_OK;
}

/* Sorts and changes the pairs (see ChangePairs), and frees them:
 * STATUS_RAISED with an exception, otherwise the status. */
static int ApplyPairs(IndexObject* ix, Pairs* pairs, enum PairChange change, Py_ssize_t* done) {
  if (SortPairs(pairs) < 0) {
    FreePairs(pairs);
    return STATUS_RAISED;
  }
  int status;
  UNDER_LOCK(ix, status, 0, {
    RewindCursors(ix);
    status = ChangePairs(ix, pairs, change, done);
  });
  FreePairs(pairs);
  if (status == STATUS_CLOSED) {
    RaiseClosed(ix);
    return STATUS_RAISED;
  }
  if (status < 0) {
    RaiseCall(ix, status, change == PAIRS_DELETE ? "cannot delete" : "cannot add");
    return STATUS_RAISED;
  }
  return status;
}

static int ChangeAll(IndexObject* ix, PyObject* source, enum PairChange change, Py_ssize_t* done) {
  Pairs pairs;
  const KeyRules rules = RulesOf(ix);
  if (ParsePairs(&rules, source, change, &pairs) < 0) return STATUS_RAISED;
  return ApplyPairs(ix, &pairs, change, done);
}

/* ix[key] = record leaves the key with this one entry; del ix[key] removes
 * every entry of the key. Both are one transaction, as update() is, so no
 * other thread's call comes between the deletes and the add, and a failed
 * add leaves the entries that were there. */
static int Index_setitem(IndexObject* ix, PyObject* key_arg, PyObject* value) {
  Pairs pairs = {.width = (size_t)ix->key_length};
  const KeyRules rules = RulesOf(ix);
  if (ParseEntry(&rules, key_arg, value, &pairs) < 0) {
    FreePairs(&pairs);
    return -1;
  }
  Py_ssize_t removed = 0;
  if (ApplyPairs(ix, &pairs, value != NULL ? PAIRS_SET : PAIRS_DELETE, &removed) == STATUS_RAISED)
    return -1;
  if (value == NULL && removed == 0) {
    PyErr_SetObject(PyExc_KeyError, key_arg);
    return -1;
  }
  return 0;
}

static PyObject* Index_update(IndexObject* ix, PyObject* pairs) {
  Py_ssize_t done = 0;
  if (ChangeAll(ix, pairs, PAIRS_SET, &done) == STATUS_RAISED) return NULL;
  Py_RETURN_NONE;
}

static PyObject* Index_load(IndexObject* ix, PyObject* pairs) {
  Py_ssize_t added = 0;
  if (ChangeAll(ix, pairs, PAIRS_ADD, &added) == STATUS_RAISED) return NULL;
  return PyLong_FromSsize_t(added);
}

static int Index_contains(IndexObject* ix, PyObject* key) {
  int32_t record;
  int status = Find(ix, key, &record);
  if (status == STATUS_RAISED) return -1;
  return status == KARVO_OK;
}

static Py_ssize_t Index_length(IndexObject* ix) {
  int64_t entries = 0;
  int status;
  UNDER_LOCK(ix, status, 1, status = karvo_info(ix->handle, NULL, NULL, &entries););
  if (status == STATUS_CLOSED) {
    RaiseClosed(ix);
    return -1;
  }
  if (status < 0) {
    RaiseCall(ix, status, NULL);
    return -1;
  }
  return (Py_ssize_t)entries;
}

/* ---- Walks ------------------------------------------------------------------ */

static void Cursor_dealloc(CursorObject* c) {
  IndexObject* ix = c->index;
  if (ix != NULL) {
    if (LockIndex(ix)) {
      if (c->cursor != NULL) karvo_cursor_close(c->cursor);
      if (c->prev != NULL)
        c->prev->next = c->next;
      else if (ix->cursors == c)
        ix->cursors = c->next;
      if (c->next != NULL) c->next->prev = c->prev;
      UnlockIndex(ix);
    }
    Py_DECREF(ix);
  }
  PyMem_Free(c->seek);
  PyMem_Free(c->stop);
  PyMem_Free(c->prefix);
  PyMem_RawFree(c->keys);
  PyMem_RawFree(c->records);
  Py_TYPE(c)->tp_free((PyObject*)c);
}

static PyObject* Cursor_iter(PyObject* c) { return Py_NewRef(c); }

/* Makes a walk. prefix_arg and the bounds may be NULL or None. */
static PyObject* NewWalk(IndexObject* ix, enum Yield yields, PyObject* start, PyObject* stop,
                         PyObject* prefix_arg, int reverse) {
  size_t width = (size_t)ix->key_length;
  CursorObject* c = PyObject_New(CursorObject, &CursorType);
  if (c == NULL) return NULL;
  memset((char*)c + sizeof(PyObject), 0, sizeof *c - sizeof(PyObject));
  c->yields = yields;
  c->reverse = reverse;
  c->batch = 1;
  char* start_key = PyMem_Malloc(width + 1);
  if (start_key == NULL) {
    PyMem_Free(start_key);
    Py_DECREF(c);
    return PyErr_NoMemory();
  }
  int has_start = start != NULL && start != Py_None;
  if (has_start && ParseBound(ix, start, "start key for", start_key) < 0) goto fail;
  if (stop != NULL && stop != Py_None) {
    c->stop = PyMem_Malloc(width + 1);
    if (c->stop == NULL) {
      PyErr_NoMemory();
      goto fail;
    }
    if (ParseBound(ix, stop, "stop key for", c->stop) < 0) goto fail;
  }
  KeyArg prefix = {0};
  if (prefix_arg != NULL && prefix_arg != Py_None) {
    if (ParseKey(prefix_arg, &prefix) < 0) goto fail;
    c->has_prefix = 1;
    c->prefix_length = (size_t)prefix.length;
    c->prefix = PyMem_Malloc(c->prefix_length + 1);
    if (c->prefix != NULL) memcpy(c->prefix, prefix.data, c->prefix_length);
    ReleaseKey(&prefix);
    if (c->prefix == NULL) {
      PyErr_NoMemory();
      goto fail;
    }
  }
  /* The first move: the start, or the prefix's first (last) possible key,
   * whichever comes later in the walk. */
  if (c->has_prefix && c->prefix_length <= width) {
    char* bound = PyMem_Malloc(width + 1);
    if (bound == NULL) {
      PyErr_NoMemory();
      goto fail;
    }
    memcpy(bound, c->prefix, c->prefix_length);
    memset(bound + c->prefix_length, reverse ? 0xff : 0, width - c->prefix_length);
    int order = has_start ? memcmp(start_key, bound, width) : 0;
    if (!has_start || (reverse ? order > 0 : order < 0)) memcpy(start_key, bound, width);
    PyMem_Free(bound);
    has_start = 1;
  }
  if (has_start) {
    c->first_move = reverse ? KARVO_MOVE_SEEK_LE : KARVO_MOVE_SEEK_GE;
    c->seek = start_key;
    c->seek_length = width;
  } else {
    c->first_move = reverse ? KARVO_MOVE_LAST : KARVO_MOVE_FIRST;
    PyMem_Free(start_key);
  }
  start_key = NULL;

  if (!LockIndex(ix)) {
    RaiseClosed(ix);
    goto fail;
  }
  if (ix->handle == NULL) {
    UnlockIndex(ix);
    RaiseClosed(ix);
    goto fail;
  }
  KarvoStatus status = karvo_cursor_open(ix->handle, &c->cursor);
  if (status >= 0) {
    c->index = ix;
    Py_INCREF(ix);
    c->next = ix->cursors;
    if (ix->cursors != NULL) ix->cursors->prev = c;
    ix->cursors = c;
  }
  UnlockIndex(ix);
  if (status < 0) {
    RaiseStatus(status, "walking", ix->path);
    goto fail;
  }
  /* No key is longer than the key length. */
  if (c->has_prefix && c->prefix_length > width) c->finished = 1;
  return (PyObject*)c;
fail:
  PyMem_Free(start_key);
  Py_DECREF(c);
  return NULL;
}

static PyObject* Walk(IndexObject* ix, enum Yield yields, PyObject* args, PyObject* kwargs) {
  static char* names[] = {"start", "stop", "prefix", "reverse", NULL};
  PyObject *start = NULL, *stop = NULL, *prefix = NULL;
  int reverse = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOp", names, &start, &stop, &prefix, &reverse))
    return NULL;
  return NewWalk(ix, yields, start, stop, prefix, reverse);
}

static PyObject* Index_items(IndexObject* ix, PyObject* args, PyObject* kwargs) {
  return Walk(ix, YIELD_ITEMS, args, kwargs);
}

static PyObject* Index_keys(IndexObject* ix, PyObject* args, PyObject* kwargs) {
  return Walk(ix, YIELD_KEYS, args, kwargs);
}

static PyObject* Index_values(IndexObject* ix, PyObject* args, PyObject* kwargs) {
  return Walk(ix, YIELD_VALUES, args, kwargs);
}

static PyObject* Index_iter(IndexObject* ix) {
  return NewWalk(ix, YIELD_ITEMS, NULL, NULL, NULL, 0);
}

static PyObject* Index_records(IndexObject* ix, PyObject* key) {
  PyObject* prefix = Index_fit(ix, key);
  if (prefix == NULL) return NULL;
  PyObject* walk = NewWalk(ix, YIELD_VALUES, key, NULL, prefix, 0);
  Py_DECREF(prefix);
  if (walk == NULL) return NULL;
  PyObject* records = PySequence_List(walk);
  Py_DECREF(walk);
  return records;
}

/* Deletes the entry the walk gave last. */
static PyObject* Cursor_delete(CursorObject* c, PyObject* unused) {
  (void)unused;
  IndexObject* ix = c->index;
  int status = KARVO_NOT_FOUND;
  UNDER_LOCK(ix, status, !ix->sync || ix->transaction, {
    if (c->cursor == NULL) {
      status = STATUS_CLOSED;
    } else if (!c->on_entry) {
      status = KARVO_NOT_FOUND;
    } else {
      RewindCursors(ix);
      status = karvo_cursor_delete(c->cursor);
      if (status == KARVO_OK) c->on_entry = 0;
    }
  });
  if (status == STATUS_CLOSED) return RaiseClosed(ix);
  if (status < 0) return RaiseCall(ix, status, "cannot delete");
  return PyBool_FromLong(status == KARVO_OK);
}

static PyObject* Cursor_repr(CursorObject* c) {
  return PyUnicode_FromFormat("<karvo.Cursor of %R>", c->index);
}

/* ---- Tables ----------------------------------------------------------------- */

static PyMethodDef Index_methods[] = {
    {"create", (PyCFunction)(void (*)(void))Index_create, METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     PyDoc_STR(
         "create(path, key_length, unique=False, overwrite=False)\n--\n\nCreates path as a new, "
         "empty index and leaves it closed. key_length\nis 0 to 501; with unique=True, add() "
         "refuses a key already present.\nAn existing index file is emptied; an existing file that "
         "is not an\nindex is refused (NotAnIndexError) unless overwrite=True. A file\nanother "
         "Index or process holds is refused (IndexLockedError).")},
    {"open", (PyCFunction)(void (*)(void))Index_open, METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     PyDoc_STR("open(path, read_only=False, wait=0, fit=False, durable=False,\n"
               "     transaction_budget=None, shared=False)\n--\n\nOpens an existing index "
               "file: a writer, or with read_only=True a\nreader that shares the file with other "
               "readers. wait is how many\nmilliseconds to wait for a lock another holder has (0: "
               "fail at once).\nWith fit=True, keys longer than the key length are cut instead "
               "of\nrefused. With durable=True a commit (and a change outside a\ntransaction) "
               "is on the disk when it returns. transaction_budget is\nthe bytes of changed blocks "
               "a transaction keeps in memory before it\nwrites them out (0 or None: 64 MiB). "
               "With shared=True the file is held\nonly while a call or a transaction runs "
               "(shared to read, alone to\nchange), so that other processes' shared Index "
               "objects read and\nchange it in between; wait is then also how long each call "
               "waits for\nthem. Raises a KarvoError subclass saying why it cannot.")},
    {"close", (PyCFunction)Index_close, METH_NOARGS,
     PyDoc_STR("Writes the header (a writer) and closes the file; nothing when\nclosed. It waits "
               "for a call another thread is making on this Index;\nlater calls and walks raise "
               "IndexClosedError. A transaction left open\nis rolled back: RolledBackError, the "
               "Index closed all the same.")},
    {"__enter__", (PyCFunction)Index_enter, METH_NOARGS, NULL},
    {"__exit__", (PyCFunction)Index_exit, METH_VARARGS, NULL},
    {"fit", (PyCFunction)Index_fit, METH_O,
     PyDoc_STR("The key as the index stores it: cut or blank-padded to key_length.")},
    {"add", (PyCFunction)(void (*)(void))Index_add, METH_FASTCALL,
     PyDoc_STR("add(key, record)\n--\n\nAdds key/record. True when added; False when the index has "
               "unique\nkeys and the key is present.")},
    {"delete", (PyCFunction)(void (*)(void))Index_delete, METH_FASTCALL,
     PyDoc_STR("delete(key, record)\n--\n\nRemoves the first entry with this key and record "
               "number. True when\nremoved, False when there is none.")},
    {"find", (PyCFunction)Index_find, METH_O,
     PyDoc_STR("The record number of the first entry with the key, or None.")},
    {"get", (PyCFunction)(void (*)(void))Index_get, METH_FASTCALL,
     PyDoc_STR("get(key, default=None)\n--\n\nThe record number of the first entry with the key, "
               "or default.")},
    {"records", (PyCFunction)Index_records, METH_O,
     PyDoc_STR("Every record number stored with the key, in the order added.")},
    {"items", (PyCFunction)(void (*)(void))Index_items, METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR(
         "items(start=None, stop=None, prefix=None, reverse=False)\n--\n\nThe entries as (key, "
         "record) pairs in key order (equal keys in the\norder they were added), or backwards with "
         "reverse=True, as a Cursor.\n\nstart is where the walk starts, inclusive: forwards the "
         "first entry\nwhose key is not smaller than start, backwards the last whose key is\nnot "
         "greater. stop is where it ends, exclusive: forwards it ends before\nthe first key not "
         "smaller than stop, backwards after the last key not\ngreater. start and stop are padded "
         "like every key. prefix keeps the\nkeys that begin with those bytes (not padded).\n\nThe "
         "walk has a cursor of its own: the index may change between its\nsteps, and it goes on "
         "from the entry it was on, never skipping or\nrepeating one.")},
    {"keys", (PyCFunction)(void (*)(void))Index_keys, METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("keys(start=None, stop=None, prefix=None, reverse=False)\n--\n\nThe keys of items() "
               "with the same arguments, as a Cursor.")},
    {"values", (PyCFunction)(void (*)(void))Index_values, METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("values(start=None, stop=None, prefix=None, reverse=False)\n--\n\nThe record "
               "numbers of items() with the same arguments, as a Cursor.")},
    {"update", (PyCFunction)Index_update, METH_O,
     PyDoc_STR("update(pairs)\n--\n\nix[key] = record for each (key, record) pair (or each item "
               "of a\nmapping), as one transaction: all of them or, when one is refused\nor a "
               "change fails, none. A key given twice keeps the record given\nlast. Joins the "
               "transaction open on the Index, if any.")},
    {"load", (PyCFunction)Index_load, METH_O,
     PyDoc_STR("load(pairs)\n--\n\nadd(key, record) for each (key, record) pair, as one "
               "transaction:\nall of them or none, as update(). Equal keys are kept in the "
               "order\ngiven; in an index of unique keys a key present already (or given\n"
               "twice) is refused as add() refuses it. The pairs are sorted by key\nfirst unless "
               "they are in order. Returns the number of entries added.")},
    {"begin", (PyCFunction)Index_begin, METH_NOARGS,
     PyDoc_STR("Begins a transaction on the Index (InTransactionError when one is\nopen): "
               "the changes until commit() reach the file all together or\nnot at all. Finds and "
               "walks of this Index see them at once.")},
    {"commit", (PyCFunction)Index_commit, METH_NOARGS,
     PyDoc_STR("Writes every change of the transaction to the file (to the disk with\n"
               "durable=True) and ends it. When it cannot, none of them is written\nand it "
               "raises why (RolledBackError when a change inside failed).\nNoTransactionError "
               "when none is open.")},
    {"rollback", (PyCFunction)Index_rollback, METH_NOARGS,
     PyDoc_STR("Ends the transaction with none of its changes: the index is as it\nwas at "
               "begin(). NoTransactionError when none is open.")},
    {"begin_read", (PyCFunction)Index_begin_read, METH_NOARGS,
     PyDoc_STR(
         "Begins a read transaction (InTransactionError when a transaction is\nopen): "
         "until commit() or rollback() ends it, the finds and walks\nof this Index see one "
         "state of the file, whatever other processes\ncommit meanwhile (their commits wait "
         "for its end, up to their wait).\nA change inside it raises KarvoError (status -19). "
         "On an Index opened\nwithout shared=True it holds nothing more than the open "
         "does.")},
    {"read_transaction", (PyCFunction)Index_read_transaction, METH_NOARGS,
     PyDoc_STR("A context manager whose block is one read transaction:\n\n"
               "    with ix.read_transaction():\n        ...\n\nbegins at the start of the "
               "block and ends with a commit at its end,\nwhether it raised or not (it changed "
               "nothing).")},
    {"transaction", (PyCFunction)Index_transaction, METH_NOARGS,
     PyDoc_STR("A context manager whose block is one transaction:\n\n    with ix.transaction():\n"
               "        ...\n\nbegins at the start of the block, commits at its end, and rolls "
               "back\nwhen the block raises (the exception goes on). A nested one raises\n"
               "InTransactionError.")},
    {NULL, NULL, 0, NULL},
};

static PyObject* Index_get_closed(IndexObject* ix, void* unused) {
  (void)unused;
  return PyBool_FromLong(ix->handle == NULL || Inherited(ix));
}
static PyObject* Index_get_path(IndexObject* ix, void* unused) {
  (void)unused;
  return Py_NewRef(ix->path);
}
static PyObject* Index_get_key_length(IndexObject* ix, void* unused) {
  (void)unused;
  return PyLong_FromLong(ix->key_length);
}
static PyObject* Index_get_unique(IndexObject* ix, void* unused) {
  (void)unused;
  return PyBool_FromLong(ix->unique);
}
static PyObject* Index_get_read_only(IndexObject* ix, void* unused) {
  (void)unused;
  return PyBool_FromLong(ix->read_only);
}

static PyObject* Index_get_shared(IndexObject* ix, void* unused) {
  (void)unused;
  return PyBool_FromLong(ix->shared);
}

static PyObject* Index_get_in_transaction(IndexObject* ix, void* unused) {
  (void)unused;
  int open = 0;
  if (LockIndex(ix)) {
    open = ix->handle != NULL && ix->transaction;
    UnlockIndex(ix);
  }
  return PyBool_FromLong(open);
}

static PyGetSetDef Index_getset[] = {
    {"in_transaction", (getter)Index_get_in_transaction, NULL, NULL, NULL},
    {"closed", (getter)Index_get_closed, NULL, NULL, NULL},
    {"path", (getter)Index_get_path, NULL, NULL, NULL},
    {"key_length", (getter)Index_get_key_length, NULL, NULL, NULL},
    {"unique", (getter)Index_get_unique, NULL, NULL, NULL},
    {"read_only", (getter)Index_get_read_only, NULL, NULL, NULL},
    {"shared", (getter)Index_get_shared, NULL, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PySequenceMethods Index_as_sequence = {
    .sq_contains = (objobjproc)Index_contains,
};

static PyMappingMethods Index_as_mapping = {
    .mp_length = (lenfunc)Index_length,
    .mp_subscript = (binaryfunc)Index_getitem,
    .mp_ass_subscript = (objobjargproc)Index_setitem,
};

static PyTypeObject IndexType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "karvo.Index",
    .tp_basicsize = sizeof(IndexObject),
    .tp_dealloc = (destructor)Index_dealloc,
    .tp_repr = (reprfunc)Index_repr,
    .tp_as_sequence = &Index_as_sequence,
    .tp_as_mapping = &Index_as_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = PyDoc_STR("One open index file. Made by Index.open(); use it in a ``with``\n"
                        "block or call close()."),
    .tp_weaklistoffset = offsetof(IndexObject, weakrefs),
    .tp_iter = (getiterfunc)Index_iter,
    .tp_methods = Index_methods,
    .tp_getset = Index_getset,
    .tp_new = Index_new,
};

static PyMethodDef Cursor_methods[] = {
    {"delete", (PyCFunction)Cursor_delete, METH_NOARGS,
     PyDoc_STR("Deletes the entry the walk gave last; the walk goes on with the one\n"
               "after it. True when deleted; False when the walk stands on no entry\n"
               "(before its first, at its end, or its entry already deleted).")},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject CursorType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "karvo.Cursor",
    .tp_basicsize = sizeof(CursorObject),
    .tp_dealloc = (destructor)Cursor_dealloc,
    .tp_repr = (reprfunc)Cursor_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = PyDoc_STR("A walk over an Index, made by items(), keys(), values() or\n"
                        "iter(index); delete() deletes the entry it gave last."),
    .tp_iter = Cursor_iter,
    .tp_iternext = (iternextfunc)CursorNext,
    .tp_methods = Cursor_methods,
};

static PyMethodDef Transaction_methods[] = {
    {"__enter__", (PyCFunction)Transaction_enter, METH_NOARGS, NULL},
    {"__exit__", (PyCFunction)Transaction_exit, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject TransactionType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "karvo.Transaction",
    .tp_basicsize = sizeof(TransactionObject),
    .tp_dealloc = (destructor)Transaction_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = PyDoc_STR("The block of a with statement as one transaction of an Index,\n"
                        "made by Index.transaction()."),
    .tp_methods = Transaction_methods,
};

/* ---- Module ----------------------------------------------------------------- */

static PyObject* Setup(PyObject* module, PyObject* args) {
  (void)module;
  PyObject *factory, *refuse;
  if (!PyArg_ParseTuple(args, "OO:_setup", &factory, &refuse)) return NULL;
  Py_XSETREF(error_factory, Py_NewRef(factory));
  Py_XSETREF(refuse_foreign, Py_NewRef(refuse));
  Py_RETURN_NONE;
}

static PyObject* StatusMessage(PyObject* module, PyObject* status) {
  (void)module;
  long value = PyLong_AsLong(status);
  if (value == -1 && PyErr_Occurred()) return NULL;
  return PyUnicode_DecodeASCII(karvo_status_message((KarvoStatus)value),
                               (Py_ssize_t)strlen(karvo_status_message((KarvoStatus)value)),
                               "replace");
}

/* ---- Bulk build --------------------------------------------------------- */

/* build(path, pairs, key_length, unique=False, durable=False): a new index
 * at path written bottom-up from the pairs, sorted first (equal keys in the
 * order given), with the GIL released while the library writes it.
 * Returns the number of entries. */
static PyObject* Build(PyObject* module, PyObject* args, PyObject* kwargs) {
  (void)module;
  static char* names[] = {"path", "pairs", "key_length", "unique", "durable", NULL};
  PyObject *path, *source, *length;
  int unique = 0, durable = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|pp:build", names, &path, &source, &length,
                                   &unique, &durable))
    return NULL;
  long long key_length;
  if (ParseKeyLength(length, &key_length) < 0) return NULL;
  PyObject* shown;
  PyObject* name = FileName(path, &shown);
  if (name == NULL) return NULL;
  PyObject* result = NULL;
  Pairs pairs;
  const KeyRules rules = {(int)key_length, 0, shown, "cannot build"};
  if (ParsePairs(&rules, source, PAIRS_ADD, &pairs) < 0) goto done;
  if (SortPairs(&pairs) < 0) goto free_pairs;
  if (unique) {
    /* Sorted, a repeated key stands next to its first entry. */
    for (Py_ssize_t i = 1; i < pairs.count; ++i) {
      if (memcmp(PairKey(&pairs, i - 1), PairKey(&pairs, i), pairs.width) != 0) continue;
      size_t end = pairs.width;
      while (end > 0 && PairKey(&pairs, i)[end - 1] == KARVO_KEY_PAD) --end;
      PyObject* key = PyBytes_FromStringAndSize(PairKey(&pairs, i), (Py_ssize_t)end);
      if (key != NULL)
        PyErr_Format(PyExc_ValueError,
                     "cannot build %R: key %R is repeated and the keys are unique", shown, key);
      Py_XDECREF(key);
      goto free_pairs;
    }
  }
  KarvoStatus status;
  PyThreadState* saved = PyEval_SaveThread();
  status =
      karvo_bulk_build(PyBytes_AS_STRING(name), (int)key_length, unique, pairs.keys, pairs.width,
                       pairs.records, (size_t)pairs.count, durable ? KARVO_OPEN_DURABLE : 0u);
  PyEval_RestoreThread(saved);
  if (status < 0) {
    RaiseStatus(status, "cannot build", shown);
  } else {
    result = PyLong_FromSsize_t(pairs.count);
  }
free_pairs:
  FreePairs(&pairs);
done:
  Py_DECREF(name);
  Py_DECREF(shown);
  return result;
}

static PyMethodDef module_methods[] = {
    {"_setup", Setup, METH_VARARGS, NULL},
    {"build", (PyCFunction)(void (*)(void))Build, METH_VARARGS | METH_KEYWORDS, NULL},
    {"status_message", StatusMessage, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    .m_name = "karvo._karvo",
    .m_size = -1,
    .m_methods = module_methods,
};

PyMODINIT_FUNC PyInit__karvo(void) {
  if (PyType_Ready(&IndexType) < 0 || PyType_Ready(&CursorType) < 0 ||
      PyType_Ready(&TransactionType) < 0)
    return NULL;
#ifndef _WIN32
  if (pthread_atfork(NULL, NULL, AfterForkInChild) != 0) {
    PyErr_SetString(PyExc_ImportError, "karvo: cannot register its fork handler");
    return NULL;
  }
#endif
  PyObject* m = PyModule_Create(&module_def);
  if (m == NULL) return NULL;
  if (PyModule_AddObject(m, "Index", Py_NewRef(&IndexType)) < 0 ||
      PyModule_AddObject(m, "Cursor", Py_NewRef(&CursorType)) < 0 ||
      PyModule_AddObject(m, "Transaction", Py_NewRef(&TransactionType)) < 0 ||
      PyModule_AddIntConstant(m, "MAX_KEY_LENGTH", KARVO_MAX_KEY_LENGTH) < 0 ||
      PyModule_AddIntConstant(m, "BLOCK_SIZE", KARVO_BLOCK_SIZE) < 0 ||
      PyModule_AddIntConstant(m, "SIGNATURE_OFFSET", KARVO_SIGNATURE_OFFSET) < 0 ||
      PyModule_AddObject(m, "SIGNATURE",
                         PyBytes_FromStringAndSize(KARVO_SIGNATURE, KARVO_SIGNATURE_LENGTH)) < 0 ||
      PyModule_AddObject(m, "KEY_PAD", PyBytes_FromStringAndSize("\x20", 1)) < 0) {
    Py_DECREF(m);
    return NULL;
  }
  return m;
}
