"""A raw ctypes host of the handle interface's transactions, as a Python
program uses the library without the karvo module: it commits one
transaction, rolls one back, checks the statuses of misuse, and leaves the
interpreter with a third transaction open. Before all that it opens the index
for sharing and reads in a read transaction. The interpreter must exit cleanly
(status 0) and the index must hold exactly the committed keys."""
import ctypes
import sys

OK, NOT_FOUND, BAD_HANDLE = 0, 1, -12
IN_TRANSACTION, NO_TRANSACTION, ROLLED_BACK, READ_TRANSACTION = -16, -17, -18, -19
SHARED = 4

lib = ctypes.CDLL(sys.argv[1])
handle = ctypes.c_void_p
lib.karvo_create.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
lib.karvo_open.argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.c_int,
                           ctypes.POINTER(handle)]
lib.karvo_close.argtypes = [handle]
for name in ("karvo_begin", "karvo_commit", "karvo_rollback"):
    getattr(lib, name).argtypes = [handle]
lib.karvo_set_transaction_budget.argtypes = [handle, ctypes.c_size_t]
lib.karvo_add.argtypes = [handle, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int32]
lib.karvo_find.argtypes = [handle, ctypes.c_char_p, ctypes.c_size_t,
                           ctypes.POINTER(ctypes.c_int32)]
lib.karvo_status_message.argtypes = [ctypes.c_int]
lib.karvo_status_message.restype = ctypes.c_char_p
lib.karvo_begin_read.argtypes = [handle]
lib.karvo_error_detail.argtypes = [handle]
lib.karvo_error_detail.restype = ctypes.c_char_p

index = sys.argv[2].encode()
assert lib.karvo_create(index, 12, 1) == OK
shared = handle()
assert lib.karvo_open(index, SHARED, 1000, ctypes.byref(shared)) == OK
assert lib.karvo_begin_read(shared) == OK
assert lib.karvo_add(shared, b"x", 1, 1) == READ_TRANSACTION
assert lib.karvo_error_detail(shared) == b""
assert lib.karvo_commit(shared) == OK
assert lib.karvo_close(shared) == OK
assert lib.karvo_error_detail(None) == b""
ix = handle()
assert lib.karvo_open(index, 2, 0, ctypes.byref(ix)) == OK  # durable commits
assert lib.karvo_set_transaction_budget(ix, 4096) == OK
assert lib.karvo_commit(ix) == NO_TRANSACTION
assert lib.karvo_rollback(ix) == NO_TRANSACTION
assert lib.karvo_begin(None) == BAD_HANDLE


def add(first, last):
    for i in range(first, last):
        key = b"k%06d" % i
        assert lib.karvo_add(ix, key, len(key), i) == OK, i


def find(i):
    record = ctypes.c_int32(-1)
    key = b"k%06d" % i
    status = lib.karvo_find(ix, key, len(key), ctypes.byref(record))
    return record.value if status == OK else status


assert lib.karvo_begin(ix) == OK
add(0, 250)
assert lib.karvo_begin(ix) == IN_TRANSACTION
assert lib.karvo_commit(ix) == OK
assert lib.karvo_begin(ix) == OK
add(250, 900)
assert find(800) == 800
assert lib.karvo_rollback(ix) == OK
assert find(800) == NOT_FOUND and find(249) == 249
assert lib.karvo_status_message(ROLLED_BACK).startswith(b"the transaction was rolled back")
assert lib.karvo_begin(ix) == OK
add(250, 1200)
print("ctypes host: leaving with a transaction open")
