"""The build backend of the karvo package (PEP 517), for `pip install ./python`.

It compiles karvo/_karvo.c with setuptools' compiler support and writes the
wheel itself, so that it needs neither the wheel package (Debian's
python3-setuptools without python3-wheel has no bdist_wheel) nor a build
folder in the source tree: everything it makes goes to a temporary folder.

What it compiles against:
  karvo.h    KARVO_INCLUDE_DIR, else include/ beside pyproject.toml (an
             sdist), else ../include (the repository), else the compiler's
             own paths (Debian: libkarvo-dev)
  libkarvo   KARVO_LIBRARY (the library file, as at run time), else -lkarvo
             through the linker's paths (Debian: libkarvo-dev)
The module finds the library at run time through KARVO_LIBRARY, beside
itself, or the system loader.
"""

import base64
import hashlib
import io
import os
import re
import shutil
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

NAME = "karvo"
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE_FILES = ["__init__.py", "__init__.pyi", "py.typed"]


def _project():
    with open(os.path.join(HERE, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    fields = {}
    for field in ["version", "description", "requires-python"]:
        found = re.search(rf'^{field} = "([^"]*)"', text, re.M)
        fields[field] = found.group(1) if found else ""
    return fields


def _include_dir():
    explicit = os.environ.get("KARVO_INCLUDE_DIR")
    if explicit:
        return [explicit]
    for candidate in [os.path.join(HERE, "include"), os.path.join(HERE, os.pardir, "include")]:
        if os.path.isfile(os.path.join(candidate, "karvo.h")):
            return [os.path.abspath(candidate)]
    return []


def _compile(work):
    """Builds karvo/_karvo*.so (.pyd) in work; returns its path."""
    from setuptools import Distribution, Extension

    library = os.environ.get("KARVO_LIBRARY")
    link = {"extra_objects": [library]} if library else {"libraries": [NAME]}
    extra_link = ["-Wl,-rpath,$ORIGIN"] if os.name == "posix" and sys.platform != "darwin" else []
    extension = Extension(
        "karvo._karvo", [os.path.join(HERE, "karvo", "_karvo.c")],
        include_dirs=_include_dir(), extra_link_args=extra_link, **link)
    distribution = Distribution({"name": NAME, "ext_modules": [extension]})
    command = distribution.get_command_obj("build_ext")
    command.build_lib = os.path.join(work, "lib")
    command.build_temp = os.path.join(work, "temp")
    command.ensure_finalized()
    command.run()
    return command.get_ext_fullpath("karvo._karvo")


def _tag():
    interpreter = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{interpreter}-{interpreter}-{platform}"


def _metadata(fields):
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {fields['version']}\n"
            f"Summary: {fields['description']}\nRequires-Python: {fields['requires-python']}\n")


def _digest(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return f"sha256={digest.decode('ascii')},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    fields = _project()
    work = tempfile.mkdtemp(prefix="karvo-build-")
    try:
        module = _compile(work)
        info = f"{NAME}-{fields['version']}.dist-info"
        files = [(f"karvo/{name}", os.path.join(HERE, "karvo", name)) for name in PACKAGE_FILES]
        files.append((f"karvo/{os.path.basename(module)}", module))
        contents = []
        for arcname, path in files:
            with open(path, "rb") as f:
                contents.append((arcname, f.read()))
        contents += [
            (f"{info}/METADATA", _metadata(fields).encode("utf-8")),
            (f"{info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: karvo_build\n"
                               f"Root-Is-Purelib: false\nTag: {_tag()}\n").encode("ascii")),
            (f"{info}/top_level.txt", b"karvo\n"),
        ]
        record = "".join(f"{name},{_digest(data)}\n" for name, data in contents)
        record += f"{info}/RECORD,,\n"
        contents.append((f"{info}/RECORD", record.encode("utf-8")))
        wheel_name = f"{NAME}-{fields['version']}-{_tag()}.whl"
        with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                             zipfile.ZIP_DEFLATED) as wheel:
            for arcname, data in contents:
                wheel.writestr(arcname, data)
        return wheel_name
    finally:
        shutil.rmtree(work, ignore_errors=True)


def build_sdist(sdist_directory, config_settings=None):
    """The source with karvo.h in include/, so that it builds on its own."""
    fields = _project()
    base = f"{NAME}-{fields['version']}"
    members = [("pyproject.toml", "pyproject.toml"), ("backend/karvo_build.py",
                                                        "backend/karvo_build.py"),
               ("karvo/_karvo.c", "karvo/_karvo.c")]
    members += [(f"karvo/{name}", f"karvo/{name}") for name in PACKAGE_FILES]
    header = _include_dir()
    if header:
        members.append((os.path.join(header[0], "karvo.h"), "include/karvo.h"))
    name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for source, arcname in members:
            tar.add(os.path.join(HERE, source), arcname=f"{base}/{arcname}")
        data = _metadata(fields).encode("utf-8")
        entry = tarfile.TarInfo(f"{base}/PKG-INFO")
        entry.size = len(data)
        tar.addfile(entry, io.BytesIO(data))
    return name
