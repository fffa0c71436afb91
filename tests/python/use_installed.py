"""Run by pip_install_test.cmake with the virtual environment's interpreter:
the module imported must be the one pip installed there, and it must work
over the library KARVO_LIBRARY names."""

import os
import sys

venv, work = sys.argv[1:3]
import karvo  # noqa: E402

where = os.path.realpath(karvo.__file__)
assert where.startswith(os.path.realpath(venv) + os.sep), where
a, b = os.path.join(work, "a.idx"), os.path.join(work, "b.idx")
karvo.Index.create(a, 8)
karvo.Index.create(b, 4, unique=True)
with karvo.Index.open(a) as ix, karvo.Index.open(b) as other:
    ix.add(b"smith", 17)
    ix.add("jones", 4)
    other.add(b"k", 1)
    assert not other.add(b"k", 2)
    assert (ix[b"smith"], len(ix), b"k" in other) == (17, 2, True)
    assert [r for _, r in ix.items()] == [4, 17]
    try:
        other.add(b"longer", 3)
        raise AssertionError("an overlong key was taken")
    except ValueError:
        pass
with karvo.Index.open(a, read_only=True) as reader:
    try:
        reader.add(b"x", 1)
        raise AssertionError("a reader added")
    except karvo.ReadOnlyError:
        pass
library = os.environ["KARVO_LIBRARY"]
assert os.path.isfile(library), library
if os.path.exists("/proc/self/maps"):
    with open("/proc/self/maps") as maps:
        mapped = {line.split()[-1] for line in maps if "libkarvo" in line}
    assert mapped == {os.path.realpath(library)}, (mapped, library)
print("installed karvo from", where[len(os.path.realpath(venv)) + 1:], "works")
