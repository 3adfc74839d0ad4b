"""The functions of the package, over the library's C interface.

The formats each family reads are listed once, in the package's own
docstring (``help(mirelune_id3)``); the docstrings here refer to it.
"""

import base64
import ctypes
import errno
import io
import json
import operator
import os
import re
import shutil
import tempfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

from ._errors import TagError, from_message
from ._library import READ_AT_FN as _READ_AT_FN, SIZE_FN as _SIZE_FN, Source as _Source
from ._library import lib as _lib, load_library
from ._types import Changes, Data, Document, PathArg, PictureChange, SixTags, Source, Values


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


def _error(path: Optional[PathArg], others: Sequence[PathArg] = ()) -> TagError:
    # The message (and the error number, where the library tells it)
    # belongs to this thread and lasts until its next call, so it is read
    # here, in the thread that made the failing call, at once.
    lib = _lib()
    message = lib.id3_last_error().decode("utf-8", "replace")
    number = lib.id3_last_errno() if hasattr(lib, "id3_last_errno") else None
    return from_message(message or "the call failed without a message", path, others, number)


def _text(result: Any, path: PathArg, others: Sequence[PathArg] = ()) -> str:
    """The text a reading call returned, freed; TagError for NULL."""
    data = result.value
    if data is None:
        raise _error(path, others)
    _lib().id3_free_string(result)
    return data.decode("utf-8", "replace")


def _check(rc: int, path: Optional[PathArg], others: Sequence[PathArg] = ()) -> None:
    if rc != 0:
        raise _error(path, others)


def _index(index: int) -> int:
    i = operator.index(index)
    if not -(2 ** 31) <= i < 2 ** 31:
        i = -1  # beyond any picture count, and beyond a C int
    return i


# The keys whose values are numbers: an int given for one of them is sent
# as its decimal text, which is how every format's text holds it.
_NUMBER_KEYS = frozenset({
    "tracknumber", "totaltracks", "discnumber", "totaldiscs", "movementnumber",
    "movementtotal", "bpm", "compilation", "showmovement", "gapless", "advisory", "rating",
    "originalyear"})


def _value(member: str, key: str, value: Any, number: bool) -> Any:
    # bool is an int to Python, yet True is no track number: whether it
    # meant "1" or "true" is the caller's to say.
    if isinstance(value, bool):
        raise TypeError("%s %r: %r is a bool; give a text%s" % (
            member, key, value, " or a number" if number else ""))
    if number and isinstance(value, int):
        if value < 0:
            raise ValueError("%s %r takes a number from 0, not %d" % (member, key, value))
        return str(int(value))
    return value  # anything else is the library's to judge, in its own words


def _values(member: str, key: Any, values: Any) -> Any:
    number = member == "tags" and key in _NUMBER_KEYS
    if isinstance(values, (list, tuple)):
        return [_value(member, key, v, number) for v in values]
    return _value(member, key, values, number)


def _picture(entry: Mapping[str, Any]) -> Dict[str, Any]:
    out = dict(entry)
    if "file" in out and out["file"] is not None:
        out["file"] = _json_path(out["file"], "picture file")
    data = out.get("data")
    if isinstance(data, (bytes, bytearray, memoryview)):
        out["data"] = base64.b64encode(bytes(data)).decode("ascii")
    return out


_MEMBERS = frozenset({"tags", "native", "pictures", "options", "chapters", "toc", "synced_lyrics"})


def _reporting() -> bool:
    return hasattr(_lib(), "id3_update_report")


@dataclass
class _Prepared:
    """One file's update, ready for the library: its arguments as the C
    interface takes them, and the other paths its message may name."""
    path: PathArg
    c_path: bytes
    c_changes: bytes
    others: Tuple[PathArg, ...]


def _encode(changes: Mapping[str, Any], dry_run: bool) -> Tuple[bytes, Tuple[PathArg, ...]]:
    """A change as the library takes it, checked and converted before any
    file is touched, and the picture files it names."""
    out = dict(changes)
    for member in ("tags", "native"):
        if isinstance(out.get(member), Mapping):
            out[member] = {k: _values(member, k, v) for k, v in out[member].items()}
    others: Tuple[PathArg, ...] = ()
    pictures = out.get("pictures")
    if pictures is not None and not isinstance(pictures, (str, bytes, Mapping)):
        pictures = list(pictures)
        others = tuple(p["file"] for p in pictures
                       if isinstance(p, Mapping) and p.get("file") is not None)
        out["pictures"] = [_picture(p) for p in pictures]
    chapters = out.get("chapters")
    if chapters is not None and not isinstance(chapters, (str, bytes, Mapping)):
        chapters = [dict(c) if isinstance(c, Mapping) else c for c in chapters]
        for c in chapters:
            if isinstance(c, dict) and isinstance(c.get("pictures"), (list, tuple)):
                others += tuple(p["file"] for p in c["pictures"]
                                if isinstance(p, Mapping) and p.get("file") is not None)
                c["pictures"] = [_picture(p) for p in c["pictures"]]
        out["chapters"] = chapters
    options = out.get("options")
    if dry_run:
        options = dict(options or {}, dry_run=True)
    if isinstance(options, Mapping) and "dry_run" in options and not _reporting():
        if options["dry_run"]:
            raise NotImplementedError("this library build has no dry run")
        # No dry run asked for: an update as ever, for a library that
        # would not know the option.
        options = {k: v for k, v in options.items() if k != "dry_run"}
    if options is not out.get("options"):
        out["options"] = options
    return _json(out), others


def _run(p: _Prepared) -> Optional[Dict[str, Any]]:
    """Updates one file; its report where the library gives one."""
    lib = _lib()
    if hasattr(lib, "id3_update_report"):
        return json.loads(_text(lib.id3_update_report(p.c_path, p.c_changes), p.path, p.others))
    _check(lib.id3_update(p.c_path, p.c_changes), p.path, p.others)
    return None


# ---- sources other than paths ------------------------------------------------

# A file name is at most this long (PATH_MAX) and never holds a NUL byte;
# a file's bytes nearly always do, within their first few bytes.
_PATH_MAX = 4096
_URL = re.compile(r"\A[A-Za-z][A-Za-z0-9+.-]*://")


def _is_data(source: Any) -> bool:
    """Whether ``source`` is a file's bytes rather than its name."""
    if isinstance(source, (bytearray, memoryview)):
        return True
    return isinstance(source, bytes) and (b"\0" in source or len(source) > _PATH_MAX)


def _is_url(source: Any) -> bool:
    return isinstance(source, str) and bool(_URL.match(source)) and not os.path.exists(source)


def _shown(source: Any) -> Any:
    """What a failure names as the source: the path or URL as given, else
    "memory" or the file object's name."""
    if _is_data(source):
        return "memory"
    if hasattr(source, "read"):
        name = getattr(source, "name", None)
        return name if isinstance(name, (str, bytes)) else "file object"
    return source


def _need(lib: Any, name: str) -> Any:
    fn = getattr(lib, name, None)
    if fn is None:
        raise NotImplementedError("this library build cannot read %s (no %s)" % (
            "memory" if "mem" in name else "other sources", name))
    return fn


class _Buffer:
    """The address and length of a file's bytes, for the length of a call:
    without a copy where the buffer lets itself be pointed at (bytes,
    bytearray, a writable contiguous memoryview), else a copy."""

    def __init__(self, data: Any) -> None:
        if isinstance(data, bytes):
            self.keep: Any = data
            self.pointer: Any = data
            self.length = len(data)
            return
        view = memoryview(data)
        self.length = view.nbytes
        if not view.readonly and view.c_contiguous:
            self.keep = (ctypes.c_char * self.length).from_buffer(view)
        else:
            self.keep = view.tobytes()
        self.pointer = self.keep


def _read_memory(name: str, data: Any, shown: Any) -> str:
    lib = _lib()
    buf = _Buffer(data)
    return _text(_need(lib, name)(buf.pointer, buf.length), shown)


class _Served:
    """A binary file object served to the library through struct
    id3_source. Only the callbacks take the GIL; the library runs without
    it. An exception in the file object is kept, the read fails, and the
    exception is raised as the cause of the TagError."""

    def __init__(self, f: Any) -> None:
        self.f = f
        self.error: Optional[BaseException] = None
        self.start = f.tell()
        end = f.seek(0, os.SEEK_END)
        self.size = end if isinstance(end, int) else f.tell()
        readinto = getattr(f, "readinto", None)

        def size(_ctx: Any) -> int:
            return self.size

        def read_at(_ctx: Any, off: int, buf: int, n: int) -> int:
            try:
                f.seek(off)
                if readinto is not None:
                    got = readinto((ctypes.c_ubyte * n).from_address(buf))
                    return got or 0
                data = f.read(n)
                ctypes.memmove(buf, data, len(data))
                return len(data)
            except BaseException as e:  # KeyboardInterrupt too: it is raised again below
                self.error = e
                return -1

        self.callbacks = _Source(None, _SIZE_FN(size), _READ_AT_FN(read_at))

    def read_all(self, shown: Any) -> str:
        lib = _lib()
        try:
            result = _need(lib, "id3_read_all_source")(ctypes.byref(self.callbacks))
            if result.value is None and self.error is not None:
                raise _error(shown) from self.error
            return _text(result, shown)
        finally:
            self.f.seek(self.start)


def _read_file_object(f: Any, shown: Any) -> str:
    if isinstance(f, io.TextIOBase):
        raise TypeError("read_all needs a binary file object (open(..., \"rb\")), not a text one")
    seekable = getattr(f, "seekable", None)
    if seekable is not None and not seekable():
        # A stream is read once, whole: nothing else tells its end.
        return _read_memory("id3_read_all_mem", f.read(), shown)
    return _Served(f).read_all(shown)


def _open_url(url: str) -> Any:
    try:
        import fsspec.core
    except ImportError:
        raise TagError("reading %s needs fsspec (the Debian package python3-fsspec)" % url,
                       url) from None
    try:
        fs, path = fsspec.core.url_to_fs(url)
        # Without a cache of its own, the file asks its store for exactly
        # the ranges the library reads: a few KiB in a few requests, not a
        # block of megabytes each.
        try:
            return fs.open(path, "rb", cache_type="none")
        except TypeError:
            return fs.open(path, "rb")
    except Exception as e:
        # The store's own failure, in the words of the library's.
        number = e.errno if isinstance(e, OSError) and e.errno else \
            errno.ENOENT if isinstance(e, FileNotFoundError) else 0
        why = os.strerror(number) if number else "%s: %s" % (type(e).__name__, e)
        raise from_message("cannot open: %s (%s)" % (url, why), url, (), number) from e


# ---- the six-tag view --------------------------------------------------------

def read(path: Union[PathArg, bytearray, memoryview]) -> SixTags:
    """The six tags of the file at ``path`` (or of a file's bytes in a
    :class:`bytearray` or :class:`memoryview`; :class:`bytes` are always a
    name here) and what the file is.

    Returns the library's tags object as a dict, members in this order:
    ``title``, ``artist``, ``album``, ``genre``, ``date``, ``track`` (texts,
    "" when absent), ``format`` ("mp3", "flac", "mp4"), ``has_cover``
    (bool) and, when known, ``cover_mime``. The six-tag view knows MP3, FLAC
    and MP4/M4A; other formats raise :class:`TagError` ("unsupported or
    unrecognized format"): :func:`read_all` reads them. Raises
    :class:`TagError` for a file that cannot be read (a :class:`FileError`,
    such as :class:`FileNotFoundError`, where an error number is the cause).
    """
    if isinstance(path, (bytearray, memoryview)):
        return json.loads(_read_memory("id3_read_mem", path, "memory"))
    return json.loads(_text(_lib().id3_read(_path(path)), path))


def write(path: PathArg, tags: Mapping[str, Optional[str]]) -> None:
    """Merges ``tags`` into the six tags of the MP3 or FLAC file at ``path``.

    ``tags`` maps any of ``title``, ``artist``, ``album``, ``genre``,
    ``date`` (or ``year``) and ``track`` to a text; "" stores an empty tag,
    and a key that is absent or None keeps the file's value. The whole tag is
    rebuilt from the six texts and the picture (other frames and comments are
    dropped; :func:`update` keeps them) and the file is replaced atomically.
    Other formats are refused: :func:`update` writes them.
    """
    _check(_lib().id3_write(_path(path), _json(dict(tags))), path)


def set_cover(path: PathArg, image: PathArg) -> None:
    """Embeds the image file ``image`` as the picture of the MP3 or FLAC file
    at ``path`` (labelled PNG or JPEG by its first bytes); tags are kept."""
    _check(_lib().id3_set_cover(_path(path), _path(image, "image path")), path, (image,))


def extract_cover(path: PathArg, out: PathArg) -> None:
    """Writes the picture embedded in the MP3, FLAC or MP4/M4A file at
    ``path`` to ``out``, byte for byte. Raises :class:`TagError` ("no cover
    art") when there is none."""
    _check(_lib().id3_extract_cover(_path(path), _path(out, "output path")), path, (out,))


def batch(paths: Iterable[PathArg], tags: Mapping[str, Optional[str]]) -> int:
    """Calls :func:`write` with ``tags`` for each of ``paths`` in order, in
    the library (``id3_batch``), and returns how many succeeded.

    The paths travel as a JSON array, so each must be valid UTF-8 (a
    :class:`ValueError` otherwise, before any file is touched); failures of
    single files are only counted. :func:`update_many` is the lossless
    counterpart, with a result for each file.
    """
    names = [_json_path(p, "path") for p in paths]
    n = _lib().id3_batch(_json(names), _json(dict(tags)))
    if n < 0:
        raise _error(None)
    return n


# ---- the lossless family -----------------------------------------------------

def read_all(path: Source, options: Optional[Mapping[str, Any]] = None) -> Document:
    """Every tag of a file, as the library's document.

    The file is, by what ``path`` is:

    - a path (:class:`str`, :class:`bytes`, :class:`os.PathLike`);
    - a file's bytes: a :class:`bytearray` or :class:`memoryview`, or
      :class:`bytes` that hold a NUL byte or are longer than 4096 bytes
      (which no file name is, and which every audio file is); wrap shorter
      bytes without a NUL in ``memoryview()`` to read them as data. Read
      in place, without a copy (a read-only memoryview of another buffer is
      copied);
    - an open binary file object (``open(..., "rb")``, :class:`io.BytesIO`,
      an archive member, a file of fsspec): one that can seek is read
      through ``seek``/``readinto`` (or ``read``), only the few ranges the
      library needs, and left at the position it had; one that cannot is
      read whole, once;
    - a URL (a :class:`str` such as ``"s3://bucket/song.flac"`` or
      ``"https://host/song.mp3"`` that names no local file) when fsspec is
      installed (Debian: python3-fsspec, with the package of the protocol's
      own file system): opened with ``fsspec``, without its cache, so that
      each range the library reads is one request.

    The same bytes give the same document whichever way they come; only a
    path is journalled: a read of a path first rolls back what an
    interrupted update left (see :func:`recover`), a read of anything else
    takes the bytes as they are.

    A dict with ``format``, ``tag`` (the tag's kind, size and padding),
    ``tags`` (the common vocabulary: key -> list of texts), ``native`` (every
    other field under its native name: a list of texts, or
    ``{"binary": N}``), ``pictures`` (type, MIME type, description, size and
    dimensions of each, never the bytes: see :func:`read_picture`) and
    ``audio`` (duration, sample rate, channels, bitrate...). Every format of
    the lossless family is read (the package's docstring lists them);
    picture bytes never are. A file with chapters or synced lyrics also has
    ``chapters`` (and ``toc``) and ``synced_lyrics``. :class:`Document`
    describes the members.

    ``options`` are read options: ``{"latin1_as": "cp1251"}`` reads the
    texts the file stores as Latin-1 (ID3v1, ID3v2 texts of encoding 0,
    RIFF INFO) in that code page, any iconv name; ``"id3v1_encoding"`` one
    for ID3v1 apart. They need a library that has them
    (``id3_read_all_with``); with any other, :class:`NotImplementedError`.
    """
    if options:
        # Read options are for files named by a path (id3_read_all_with).
        lib = _lib()
        if not hasattr(lib, "id3_read_all_with"):
            raise NotImplementedError("this library build has no read options")
        if _is_data(path) or hasattr(path, "read") or _is_url(path):
            raise TypeError("read options take a path")
        return json.loads(_text(lib.id3_read_all_with(_path(path), _json(dict(options))), path))
    return json.loads(_read_all_text(path))


def _read_all_text(source: Any) -> str:
    """The document of :func:`read_all` as the library's text."""
    if _is_data(source):
        return _read_memory("id3_read_all_mem", source, "memory")
    if hasattr(source, "read"):
        return _read_file_object(source, _shown(source))
    if _is_url(source):
        with _open_url(source) as f:
            return _read_file_object(f, source)
    return _text(_lib().id3_read_all(_path(source)), source)


def update(path: PathArg,
           tags: Optional[Mapping[str, Values]] = None,
           native: Optional[Mapping[str, Values]] = None,
           pictures: Optional[Iterable[PictureChange]] = None,
           *,
           dry_run: bool = False,
           chapters: Optional[Iterable[Mapping[str, Any]]] = None,
           toc: Optional[Iterable[Mapping[str, Any]]] = None,
           synced_lyrics: Optional[Iterable[Mapping[str, Any]]] = None,
           **options: Any) -> Optional[Dict[str, Any]]:
    """Changes the file at ``path`` and keeps every other byte.

    Every format of the lossless family is updated (the package's
    docstring lists them; a few read only).

    - ``tags``: common keys (``title``, ``albumartist``, ``comment:DESC``
      ...) to a text or a list of texts, which replaces every value of the
      key, or None, which removes it. Keys not named are kept. A key that
      holds a number (``tracknumber``, ``totaltracks``, ``discnumber``,
      ``bpm``...) also takes an int or a list of ints, stored as decimal
      text; a bool is refused (:class:`TypeError`).
    - ``native``: native fields (``TXXX:NAME``, a Vorbis field) likewise,
      texts only.
    - ``pictures``: when given, the new list of pictures: ``{"keep": i}``
      keeps picture ``i`` of :func:`read_all`; ``{"file": PATH}`` or
      ``{"data": BYTES}`` adds one (bytes, bytearray or memoryview, sent as
      base64), with optional ``type``, ``mime`` and ``description``.
    - ``options``: ``keep_mtime=True``, ``id3_version="2.3"|"2.4"``,
      ``strip_id3=True``, ``strip=True`` (every tag goes first),
      ``id3v1="keep"|"remove"|"add"``, ``padding=N`` (bytes of room),
      ``dry_run=True`` (everything but the write: refused as the update
      would be, nothing written), ``lock_timeout_ms=N`` (the longest wait
      for another writer of the file, default 5000; 0 does not wait).
    - ``chapters``: when given, the new chapter list (``[]`` removes
      them), each as :func:`read_all` shows one (``start_ms``, ``end_ms``,
      ``title``, ``url``, ``id``, ``pictures``); a member left out keeps
      what the file's chapter of that id holds. ``toc``: the new table of
      contents (ID3). ``synced_lyrics``: the new SYLT frames (ID3).
    - ``dry_run=True``: checks the update as it would be made and writes
      nothing. Needs a library that has dry runs (``id3_update_report``);
      with any other, :class:`NotImplementedError`, before any file is
      touched.

    Changes that leave the file as it is write nothing. The update is
    written in place under a rollback journal where the new tag fits, else
    the file is replaced atomically. Returns the library's report of the
    update (what changed, how it was written, notes) where the library
    gives one, else None. Raises :class:`TagError` (the file untouched) for
    invalid changes, unknown keys, damaged tags and layouts that cannot be
    changed safely; a :class:`FileError` (:class:`FileNotFoundError`,
    :class:`PermissionError`...) where an error number is the cause.
    """
    changes: Dict[str, Any] = {}
    if tags is not None:
        changes["tags"] = dict(tags)
    if native is not None:
        changes["native"] = dict(native)
    if pictures is not None:
        changes["pictures"] = list(pictures)
    for name, value in (("chapters", chapters), ("toc", toc), ("synced_lyrics", synced_lyrics)):
        if value is not None:
            changes[name] = list(value)
    if options:
        changes["options"] = options
    c_changes, others = _encode(changes, dry_run)
    return _run(_Prepared(path, _path(path), c_changes, others))


def update_bytes(data: Data, changes: Changes) -> bytes:
    """The bytes of the file ``data`` holds, changed by ``changes``: the
    file :func:`update` would write, byte for byte, made in memory.

    ``data`` is the whole file (:class:`bytes`, :class:`bytearray` or
    :class:`memoryview`, read in place); ``changes`` one change as
    :func:`update_many` takes it (:class:`Changes`: ``tags``, ``native``,
    ``pictures``, ``options``). Changes that leave the file as it is give
    its bytes back; nothing is locked or journalled, so the options
    ``keep_mtime`` and ``lock_timeout_ms`` change nothing, and
    ``dry_run`` gives the bytes the update would give. (On a file system
    that shares blocks, btrfs or XFS, :func:`update` may give a rewritten
    tag more padding than this, so that the audio's blocks are shared.)
    Raises :class:`TagError` as :func:`update` would, naming the file
    "memory".
    """
    if isinstance(data, (str, os.PathLike)) or not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError("update_bytes takes a file's bytes, not %s (update takes a path)"
                        % type(data).__name__)
    c_changes, others = _encode(changes, False)
    lib = _lib()
    buf = _Buffer(data)
    out, out_len = ctypes.c_void_p(), ctypes.c_size_t()
    rc = _need(lib, "id3_update_mem")(buf.pointer, buf.length, c_changes, ctypes.byref(out),
                                       ctypes.byref(out_len))
    _check(rc, "memory", others)
    try:
        return ctypes.string_at(out, out_len.value)
    finally:
        lib.free(out)


@dataclass(frozen=True)
class UpdateResult:
    """What :func:`update_many` did with one file.

    :attr:`path` is the path as given; :attr:`ok` whether the update
    succeeded; :attr:`error` the :class:`TagError` (or :class:`FileError`)
    it raised, or None; :attr:`report` the library's report of the update
    where the library gives one (as :func:`update` returns it), else None.
    """
    path: Any
    ok: bool
    error: Optional[TagError] = None
    report: Optional[Dict[str, Any]] = None


def _changes_for(paths: List[PathArg],
                 changes: Union[Changes, Mapping[Any, Changes], Sequence[Changes]]
                 ) -> List[Mapping[str, Any]]:
    if isinstance(changes, Mapping):
        if all(isinstance(k, str) and k in _MEMBERS for k in changes):
            return [changes] * len(paths)  # one change for every file
        # Keyed by the paths: a key matches a path given as it is, or
        # naming the same text ("a.mp3" and Path("a.mp3")).
        by_text = {os.fspath(k): v for k, v in changes.items()
                   if isinstance(k, (str, bytes, os.PathLike))}
        each = []
        for p in paths:
            if p in changes:
                each.append(changes[p])
            elif os.fspath(p) in by_text:
                each.append(by_text[os.fspath(p)])
            else:
                raise ValueError("changes hold no change for %r" % (p,))
        return each
    if isinstance(changes, (str, bytes)) or not isinstance(changes, Sequence):
        raise TypeError("changes is a mapping of changes, or one change per path, not %s"
                        % type(changes).__name__)
    if len(changes) != len(paths):
        raise ValueError("%d changes for %d paths" % (len(changes), len(paths)))
    return list(changes)


def _same_file_units(work: List[_Prepared]) -> List[List[int]]:
    """The indices of the work, grouped so that every name of one file is
    in one group, in order: updates of one file are made one after the
    other, in the order given, and the groups run side by side."""
    units: List[List[int]] = []
    unit_of: Dict[Any, int] = {}
    for i, p in enumerate(work):
        try:
            st = os.stat(p.c_path)
            key: Any = (st.st_dev, st.st_ino)
        except (OSError, ValueError):
            key = os.path.realpath(p.c_path)
        if key not in unit_of:
            unit_of[key] = len(units)
            units.append([])
        units[unit_of[key]].append(i)
    return units


# As many files as the library writes as one group; a call gets at most
# this many, so that every thread gets work and results come in steadily.
_GROUP = 64


def _groups(units: List[List[int]], jobs: int) -> List[List[int]]:
    """The units gathered into groups of consecutive units, each updated by
    one call of the library (``id3_update_many``): large enough to share the
    syncs of a group, small enough that every thread gets groups (one
    thread takes groups as large as the library's). The names
    of one file stay in one group, in order."""
    files = sum(len(u) for u in units)
    want = _GROUP if jobs == 1 else max(1, min(_GROUP, files // (jobs * 2)))
    groups: List[List[int]] = []
    for unit in units:
        if not groups or len(groups[-1]) >= want:
            groups.append([])
        groups[-1].extend(unit)
    return groups


def _json_ok(path: PathArg) -> Optional[str]:
    """The path as a JSON text carries it, or None where it cannot."""
    try:
        return _json_path(path, "path")
    except ValueError:
        return None


def _run_group(work: List[_Prepared], group: List[int],
               results: List[Optional["UpdateResult"]]) -> None:
    """Updates the files of `group` as one call of ``id3_update_many`` and
    puts a result for each; where the library has no such call, a path
    cannot travel as JSON, or the library refuses the batch as a whole, the
    files go one by one, each with its own message."""
    lib = _lib()

    def one(i: int) -> None:
        p = work[i]
        try:
            results[i] = UpdateResult(p.path, True, None, _run(p))
        except TagError as e:
            results[i] = UpdateResult(p.path, False, e, None)

    texts = {i: _json_ok(work[i].path) for i in group} if hasattr(lib, "id3_update_many") else {}
    batch = [i for i in group if texts.get(i) is not None]
    for i in group:
        if i not in batch:
            one(i)
    if not batch:
        return
    paths = _json([texts[i] for i in batch])
    changes = b"[" + b",".join(work[i].c_changes for i in batch) + b"]"
    out = lib.id3_update_many(paths, changes, None)
    if out.value is None:
        for i in batch:
            one(i)
        return
    reports = json.loads(_text(out, None))
    for i, report in zip(batch, reports):
        p = work[i]
        report.pop("path", None)
        error = report.pop("error", None)
        if error is None:
            results[i] = UpdateResult(p.path, True, None, report)
        else:
            results[i] = UpdateResult(p.path, False, from_message(error, p.path, p.others), None)


def update_many(paths: Iterable[PathArg],
                changes: Union[Changes, Mapping[Any, Changes], Sequence[Changes]],
                jobs: Optional[int] = None,
                *,
                dry_run: bool = False) -> List[UpdateResult]:
    """Updates many files at once, on ``jobs`` threads (default: one per
    processor), each as :func:`update` would; returns an
    :class:`UpdateResult` for each path, in the order of ``paths``.

    ``changes`` is one change for every file, as the library takes it:
    ``{"tags": ..., "native": ..., "pictures": ..., "options": {...}}``
    (:class:`Changes`; the members are those of :func:`update`, the options
    inside ``options``); or a change per file: a mapping from each path to
    its change, or a sequence of changes in the order of ``paths``.
    ``dry_run=True`` checks every update and writes nothing, as
    :func:`update` does.

    Every change is checked before any file is touched (a
    :class:`TypeError`, :class:`ValueError` or :class:`NotImplementedError`
    then). A file that fails is told in its result, and the others are
    still updated. The files go to the library in groups
    (``id3_update_many``), each written as one batch whose syncs are
    shared, every file as crash-safe as on its own (a path that is not
    UTF-8, which the library's JSON cannot carry, goes alone). The library
    runs without the GIL; updates of one file given under several names are
    made one after the other, in order.
    """
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("paths is a list of paths, not one path")
    paths = list(paths)
    # A change given for many files is converted once.
    encoded: Dict[int, Tuple[bytes, Tuple[PathArg, ...]]] = {}
    work = []
    for p, c in zip(paths, _changes_for(paths, changes)):
        if id(c) not in encoded:
            encoded[id(c)] = _encode(c, dry_run)
        work.append(_Prepared(p, _path(p), *encoded[id(c)]))
    n = (os.cpu_count() or 1) if jobs is None else operator.index(jobs)
    if n < 1:
        raise ValueError("jobs takes a number from 1, not %d" % n)
    results: List[Optional[UpdateResult]] = [None] * len(work)
    groups = _groups(_same_file_units(work), n)
    if n == 1 or len(groups) <= 1:
        for group in groups:
            _run_group(work, group, results)
    else:
        with ThreadPoolExecutor(max_workers=min(n, len(groups)),
                                thread_name_prefix="mirelune-id3") as pool:
            for done in [pool.submit(_run_group, work, group, results) for group in groups]:
                done.result()
    return results  # type: ignore[return-value]


def extract_picture(path: PathArg, index: int, out: PathArg) -> None:
    """Writes the bytes of picture ``index`` (the order of ``pictures`` in
    :func:`read_all`, from 0) of the file at ``path`` to ``out``. Raises
    :class:`TagError` ("no such picture") when the file has fewer."""
    i = _index(index)
    _check(_lib().id3_extract_picture(_path(path), i, _path(out, "output path")), path, (out,))


def read_picture(path: PathArg, index: int) -> bytes:
    """The bytes of picture ``index`` (the order of ``pictures`` in
    :func:`read_all`, from 0) of the file at ``path``, as
    :func:`extract_picture` would write them. Raises :class:`TagError` ("no
    such picture") when the file has fewer."""
    i = _index(index)
    c_path = _path(path)
    # The library hands pictures over as files: this one goes into a
    # directory of its own that only this user may enter (mkdtemp makes it
    # 0700), so no one else can watch, swap or read it, and is gone before
    # the bytes are returned.
    where = tempfile.mkdtemp(prefix="mirelune-id3-")
    try:
        out = os.path.join(os.fsencode(where), b"picture")
        _check(_lib().id3_extract_picture(c_path, i, out), path)
        with open(out, "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(where, ignore_errors=True)


def recover(path: PathArg) -> None:
    """Rolls back what an interrupted update of the file at ``path`` left
    (its journal ``PATH.mirelune-journal``); nothing to do is no error.
    Every other call does this first on its own."""
    _check(_lib().id3_recover(_path(path)), path)
