"""The library's lossless calls through ctypes, for the bench scripts that
time them beside mutagen and TagLib."""

import ctypes
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT = os.path.join(ROOT, "build", "libmirelune_id3.so.0")


def load(path: str = DEFAULT) -> ctypes.CDLL:
    """The library at `path` with id3_read_all, id3_free_string,
    id3_update and id3_last_error typed."""
    lib = ctypes.CDLL(path)
    lib.id3_read_all.restype = ctypes.c_void_p
    lib.id3_read_all.argtypes = [ctypes.c_char_p]
    lib.id3_free_string.argtypes = [ctypes.c_void_p]
    lib.id3_update.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.id3_last_error.restype = ctypes.c_char_p
    return lib
