"""A raw ctypes host, as a Python program uses the library without the karvo
module: it loads the library, opens an index, adds and finds, and ends with
the index still open. The interpreter must exit cleanly (status 0) and the
index must hold every key it added."""
import ctypes
import sys

lib = ctypes.CDLL(sys.argv[1])
index = sys.argv[2].encode()
assert lib.BTCREATE(index, 12, 0) == -1
assert lib.BTOPENINDEX(index) == -1
for i in range(400):
    assert lib.BTADDKEY(b"k%06d" % i, i) == -1
assert lib.BTFINDKEY(b"k000123") == 123
print("ctypes host: leaving with the index open")
