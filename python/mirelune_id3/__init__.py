"""Read and write the tags of audio files with mirelune-id3.

A thin layer over the library's C interface through :mod:`ctypes`: no
compiler is needed, only ``libmirelune_id3.so.0`` (see :func:`load_library`
for where it is looked for).

Two families, as in the C interface:

- the six-tag view: :func:`read`, :func:`write`, :func:`set_cover`,
  :func:`extract_cover`, :func:`batch`;
- the lossless family: :func:`read_all`, :func:`update`,
  :func:`extract_picture`, :func:`recover`, which read every tag and keep
  every byte they are not told to change.

Paths may be :class:`str`, :class:`bytes` or any :class:`os.PathLike`; a
``str`` is encoded as :func:`os.fsencode` does, so names that are not UTF-8
round-trip. Every failure raises :class:`TagError` with the library's
message. The library is called without the GIL, so calls on different files
from a :class:`concurrent.futures.ThreadPoolExecutor` run in parallel.
"""

from __future__ import annotations

import base64
import ctypes
import json
import operator
import os
from typing import Any, Dict, Iterable, Mapping, Optional, Sequence, Union

from ._library import ENV_VAR, SONAME, LibraryNotFound, lib as _lib, load_library

__version__ = "0.2.0"

__all__ = [
    "TagError", "LibraryNotFound", "load_library", "library_path",
    "read", "write", "set_cover", "extract_cover", "batch",
    "read_all", "update", "extract_picture", "recover",
    "PathArg", "ENV_VAR", "SONAME", "__version__",
]

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
"""A file name: text, bytes or a path object."""

Values = Union[str, Sequence[str], None]
"""The values of one key in :func:`update`: one text, a list, or None to remove it."""


class TagError(Exception):
    """A call of the library failed.

    ``str(error)`` and :attr:`message` are the library's message for the
    failure (as ``id3_last_error()`` gives it); :attr:`path` is the file the
    call was about, as it was given.
    """

    def __init__(self, message: str, path: Optional[PathArg] = None) -> None:
        super().__init__(message)
        self.message: str = message
        self.path: Optional[PathArg] = path


def library_path() -> str:
    """The file the library was loaded from, loading it if need be."""
    return load_library()


# ---- conversions -------------------------------------------------------------

def _path(path: PathArg, what: str = "path") -> bytes:
    p = os.fspath(path)
    b = os.fsencode(p) if isinstance(p, str) else p
    if b"\0" in b:
        raise ValueError("embedded null byte in %s" % what)
    return b


def _json_path(path: PathArg, what: str) -> str:
    """A path as a JSON text can carry it: Unicode that is valid UTF-8."""
    p = os.fspath(path)
    try:
        text = p.decode("utf-8") if isinstance(p, bytes) else p
        text.encode("utf-8")
    except UnicodeError:
        raise ValueError("%s %r is not UTF-8, which a JSON text cannot carry" % (what, p)) from None
    if "\0" in text:
        raise ValueError("embedded null byte in %s" % what)
    return text


def _json(value: Any) -> bytes:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def _error(path: Optional[PathArg]) -> TagError:
    # The message belongs to this thread and lasts until its next call, so
    # it is read here, in the thread that made the failing call, at once.
    message = _lib().id3_last_error().decode("utf-8", "replace")
    return TagError(message or "the call failed without a message", path)


def _text(result: "ctypes.c_char_p", path: PathArg) -> str:
    """The text a reading call returned, freed; TagError for NULL."""
    data = result.value
    if data is None:
        raise _error(path)
    _lib().id3_free_string(result)
    return data.decode("utf-8", "replace")


def _check(rc: int, path: Optional[PathArg]) -> None:
    if rc != 0:
        raise _error(path)


# ---- the six-tag view --------------------------------------------------------

def read(path: PathArg) -> Dict[str, Any]:
    """The six tags of the file at ``path`` and what the file is.

    Returns the library's tags object as a dict, members in this order:
    ``title``, ``artist``, ``album``, ``genre``, ``date``, ``track`` (texts,
    "" when absent), ``format`` ("mp3", "flac", "mp4"), ``has_cover``
    (bool) and, when known, ``cover_mime``. Raises :class:`TagError` for a
    file that cannot be read or is of no known format.
    """
    return json.loads(_text(_lib().id3_read(_path(path)), path))


def write(path: PathArg, tags: Mapping[str, Optional[str]]) -> None:
    """Merges ``tags`` into the six tags of the MP3 or FLAC file at ``path``.

    ``tags`` maps any of ``title``, ``artist``, ``album``, ``genre``,
    ``date`` (or ``year``) and ``track`` to a text; "" stores an empty tag,
    and a key that is absent or None keeps the file's value. The whole tag is
    rebuilt from the six texts and the picture (other frames and comments are
    dropped; :func:`update` keeps them) and the file is replaced atomically.
    MP4 files are refused.
    """
    _check(_lib().id3_write(_path(path), _json(dict(tags))), path)


def set_cover(path: PathArg, image: PathArg) -> None:
    """Embeds the image file ``image`` as the picture of the MP3 or FLAC file
    at ``path`` (labelled PNG or JPEG by its first bytes); tags are kept."""
    _check(_lib().id3_set_cover(_path(path), _path(image, "image path")), path)


def extract_cover(path: PathArg, out: PathArg) -> None:
    """Writes the picture embedded in the file at ``path`` to ``out``, byte
    for byte. Raises :class:`TagError` ("no cover art") when there is none."""
    _check(_lib().id3_extract_cover(_path(path), _path(out, "output path")), path)


def batch(paths: Iterable[PathArg], tags: Mapping[str, Optional[str]]) -> int:
    """Calls :func:`write` with ``tags`` for each of ``paths`` in order, in
    the library (``id3_batch``), and returns how many succeeded.

    The paths travel as a JSON array, so each must be valid UTF-8 (a
    :class:`ValueError` otherwise, before any file is touched); failures of
    single files are only counted.
    """
    names = [_json_path(p, "path") for p in paths]
    n = _lib().id3_batch(_json(names), _json(dict(tags)))
    if n < 0:
        raise _error(None)
    return n


# ---- the lossless family -----------------------------------------------------

def read_all(path: PathArg) -> Dict[str, Any]:
    """Every tag of the file at ``path``, as the library's document.

    A dict with ``format``, ``tag`` (the tag's kind, size and padding),
    ``tags`` (the common vocabulary: key -> list of texts), ``native`` (every
    other field under its native name: a list of texts, or
    ``{"binary": N}``), ``pictures`` (type, MIME type, description, size and
    dimensions of each, never the bytes: see :func:`extract_picture`) and
    ``audio`` (duration, sample rate, channels, bitrate...). MP3, FLAC and
    MP4/M4A are read; picture bytes never are.
    """
    return json.loads(_text(_lib().id3_read_all(_path(path)), path))


def _picture(entry: Mapping[str, Any]) -> Dict[str, Any]:
    out = dict(entry)
    if "file" in out and out["file"] is not None:
        out["file"] = _json_path(out["file"], "picture file")
    data = out.get("data")
    if isinstance(data, (bytes, bytearray, memoryview)):
        out["data"] = base64.b64encode(bytes(data)).decode("ascii")
    return out


def update(path: PathArg,
           tags: Optional[Mapping[str, Values]] = None,
           native: Optional[Mapping[str, Values]] = None,
           pictures: Optional[Iterable[Mapping[str, Any]]] = None,
           **options: Any) -> None:
    """Changes the MP3 or FLAC file at ``path`` and keeps every other byte.

    - ``tags``: common keys (``title``, ``albumartist``, ``comment:DESC``
      ...) to a text or a list of texts, which replaces every value of the
      key, or None, which removes it. Keys not named are kept.
    - ``native``: native fields (``TXXX:NAME``, a Vorbis field) likewise.
    - ``pictures``: when given, the new list of pictures: ``{"keep": i}``
      keeps picture ``i`` of :func:`read_all`; ``{"file": PATH}`` or
      ``{"data": BYTES}`` adds one (bytes are sent as base64), with optional
      ``type``, ``mime`` and ``description``.
    - ``options``: ``keep_mtime=True``, ``id3_version="2.3"|"2.4"``,
      ``strip_id3=True``, ``strip=True`` (every tag goes first),
      ``id3v1="keep"|"remove"|"add"``, ``padding=N`` (bytes of room),
      ``dry_run=True`` (everything but the write: refused as the update
      would be, nothing written).

    Changes that leave the file as it is write nothing. The update is
    written in place under a rollback journal where the new tag fits, else
    the file is replaced atomically. Raises :class:`TagError` (the file
    untouched) for invalid changes, unknown keys, damaged tags and MP4.
    """
    changes: Dict[str, Any] = {}
    if tags is not None:
        changes["tags"] = dict(tags)
    if native is not None:
        changes["native"] = dict(native)
    if pictures is not None:
        changes["pictures"] = [_picture(p) for p in pictures]
    if options:
        changes["options"] = options
    _check(_lib().id3_update(_path(path), _json(changes)), path)


def extract_picture(path: PathArg, index: int, out: PathArg) -> None:
    """Writes the bytes of picture ``index`` (the order of ``pictures`` in
    :func:`read_all`, from 0) of the file at ``path`` to ``out``. Raises
    :class:`TagError` ("no such picture") when the file has fewer."""
    i = operator.index(index)
    if not -(2 ** 31) <= i < 2 ** 31:
        i = -1  # beyond any picture count, and beyond a C int
    _check(_lib().id3_extract_picture(_path(path), i, _path(out, "output path")), path)


def recover(path: PathArg) -> None:
    """Rolls back what an interrupted update of the file at ``path`` left
    (its journal ``PATH.mirelune-journal``); nothing to do is no error.
    Every other call does this first on its own."""
    _check(_lib().id3_recover(_path(path)), path)
