"""Finding and loading libmirelune_id3.so.0, and the C prototypes.

The library is looked for, in this order:

1. the path given to :func:`mirelune_id3.load_library`, or else the
   environment variable ``MIRELUNE_ID3_LIBRARY`` (a file, or a directory
   holding ``libmirelune_id3.so.0``), meant for build trees;
2. the library installed beside this package by ``cmake --install``, whose
   place the install wrote into ``_installed.py``;
3. ``libmirelune_id3.so.0`` through the dynamic loader's own search
   (``LD_LIBRARY_PATH``, the loader cache, the system directories).

A path named in (1) that cannot be loaded is an error: a build tree that
asks for its own library must never test another one.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Optional, Union

SONAME = "libmirelune_id3.so.0"
ENV_VAR = "MIRELUNE_ID3_LIBRARY"

_lock = threading.Lock()
_lib: Optional[Library] = None
_lib_path: Optional[str] = None


class LibraryNotFound(OSError):
    """libmirelune_id3.so.0 could not be found or loaded."""


def _installed_candidate() -> Optional[str]:
    try:
        from . import _installed  # written by cmake --install only
    except ImportError:
        return None
    where = _installed.LIBRARY
    if not os.path.isabs(where):
        where = os.path.join(os.path.dirname(os.path.abspath(__file__)), where)
    where = os.path.normpath(where)
    return where if os.path.exists(where) else None


class OwnedText(ctypes.c_char_p):
    """A text the library hands over, still to be freed.

    ctypes turns a plain c_char_p result into bytes and drops the pointer,
    which then could never be freed; a subclass is returned as it is:
    ``.value`` copies the text, and the object itself goes back to
    ``id3_free_string``.
    """


# struct id3_source: the caller's file, served through two callbacks.
SIZE_FN = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p)
READ_AT_FN = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p,
                              ctypes.c_size_t)


class Source(ctypes.Structure):
    _fields_ = [("ctx", ctypes.c_void_p), ("size", SIZE_FN), ("read_at", READ_AT_FN)]


class Library:
    """The functions the package calls, with their C prototypes.

    The calls that touch files go through a CDLL handle, so ctypes releases
    the GIL while they run. Those that only free a block or read the
    thread's message go through a PyDLL handle of the same library, which
    keeps the GIL: handing it over costs more than they do, and every hand-
    over is one more wait for a thread while others are reading.
    """

    def __init__(self, path: str) -> None:
        self.cdll = ctypes.CDLL(path)
        quick = ctypes.PyDLL(path)
        c_char_p, c_int = ctypes.c_char_p, ctypes.c_int
        protos = {
            "id3_read": (OwnedText, [c_char_p]),
            "id3_read_all": (OwnedText, [c_char_p]),
            "id3_write": (c_int, [c_char_p, c_char_p]),
            "id3_update": (c_int, [c_char_p, c_char_p]),
            "id3_set_cover": (c_int, [c_char_p, c_char_p]),
            "id3_extract_cover": (c_int, [c_char_p, c_char_p]),
            "id3_extract_picture": (c_int, [c_char_p, c_int, c_char_p]),
            "id3_batch": (c_int, [c_char_p, c_char_p]),
            "id3_recover": (c_int, [c_char_p]),
        }
        for name, (restype, argtypes) in protos.items():
            fn = getattr(self.cdll, name)
            fn.restype, fn.argtypes = restype, argtypes
            setattr(self, name, fn)
        self.id3_free_string = quick.id3_free_string
        self.id3_free_string.restype, self.id3_free_string.argtypes = None, [OwnedText]
        self.id3_last_error = quick.id3_last_error
        self.id3_last_error.restype, self.id3_last_error.argtypes = c_char_p, []
        # Calls that newer builds of the library add. An attribute only
        # where the library has the symbol, so that the package asks
        # hasattr(lib(), NAME) and uses them where they are.
        c_void_p, c_size_t = ctypes.c_void_p, ctypes.c_size_t
        optional = {
            "id3_update_report": (self.cdll, OwnedText, [c_char_p, c_char_p]),
            "id3_read_all_with": (self.cdll, OwnedText, [c_char_p, c_char_p]),
            "id3_update_many": (self.cdll, OwnedText, [c_char_p, c_char_p, c_char_p]),
            "id3_last_errno": (quick, c_int, []),
            # The sources that are not paths.
            "id3_read_all_mem": (self.cdll, OwnedText, [c_void_p, c_size_t]),
            "id3_read_mem": (self.cdll, OwnedText, [c_void_p, c_size_t]),
            "id3_read_all_fd": (self.cdll, OwnedText, [c_int]),
            "id3_read_all_source": (self.cdll, OwnedText, [ctypes.POINTER(Source)]),
            "id3_update_mem": (self.cdll, c_int, [c_void_p, c_size_t, c_char_p,
                                                  ctypes.POINTER(c_void_p), ctypes.POINTER(c_size_t)]),
            "id3_detect_fmt": (quick, c_int, [c_void_p, ctypes.c_uint64]),
        }
        for name, (handle, restype, argtypes) in optional.items():
            if hasattr(handle, name):
                fn = getattr(handle, name)
                fn.restype, fn.argtypes = restype, argtypes
                setattr(self, name, fn)
        # The C library's free, for the blocks id3_update_mem hands over.
        self.free = ctypes.PyDLL(None).free
        self.free.restype, self.free.argtypes = None, [c_void_p]


def _open(path: str) -> Library:
    try:
        return Library(path)
    except OSError as e:
        raise LibraryNotFound("cannot load %s: %s" % (path, e)) from None
    except AttributeError as e:
        raise LibraryNotFound("%s is not a mirelune-id3 0.2 library: %s" % (path, e)) from None


def load_library(path: Union[str, "os.PathLike[str]", None] = None) -> str:
    """Loads the library now and returns the path it was loaded from.

    With ``path`` (the library file, or a directory holding
    ``libmirelune_id3.so.0``) exactly that file is used; without it the
    search order of this module applies. Once a library is loaded it stays:
    a second call with another path raises :class:`LibraryNotFound`.
    """
    global _lib, _lib_path
    with _lock:
        wanted = os.fspath(path) if path is not None else os.environ.get(ENV_VAR) or None
        if wanted is not None and os.path.isdir(wanted):
            wanted = os.path.join(wanted, SONAME)
        if _lib is not None:
            if path is not None and os.path.realpath(wanted) != os.path.realpath(_lib_path):
                raise LibraryNotFound("%s is already loaded from %s" % (SONAME, _lib_path))
            return _lib_path
        if wanted is not None:
            lib, where = _open(wanted), wanted
        else:
            where = _installed_candidate()
            if where is not None:
                lib = _open(where)
            else:
                where = SONAME
                try:
                    lib = _open(SONAME)
                except LibraryNotFound as e:
                    raise LibraryNotFound(
                        "%s; install mirelune-id3, or name the library file in %s"
                        % (e, ENV_VAR)) from None
        _lib, _lib_path = lib, _file_of(lib, where)
        return _lib_path


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _file_of(lib: Library, fallback: str) -> str:
    """The file the loader took the library from, asked of the loader."""
    try:
        dladdr = ctypes.CDLL(None).dladdr
        dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
        info = _DlInfo()
        addr = ctypes.cast(lib.cdll.id3_read, ctypes.c_void_p)
        if dladdr(addr, ctypes.byref(info)) and info.dli_fname:
            return os.path.abspath(os.fsdecode(info.dli_fname))
    except (AttributeError, OSError):
        pass
    return os.path.abspath(fallback) if os.sep in fallback else fallback


def lib() -> Library:
    """The loaded library, loading it on first use."""
    if _lib is None:
        load_library()
    return _lib  # type: ignore[return-value]
