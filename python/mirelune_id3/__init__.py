"""Read and write the tags of audio files with mirelune-id3.

A thin layer over the library's C interface through :mod:`ctypes`: no
compiler is needed, only ``libmirelune_id3.so.0`` (see :func:`load_library`
for where it is looked for).

Two families, as in the C interface:

- the lossless family: :func:`read_all`, :func:`update`,
  :func:`update_many`, :func:`update_bytes`, :func:`read_picture`,
  :func:`extract_picture`, :func:`recover`, which read every tag and keep
  every byte they are not told to change; :func:`scan` reads many files
  at once, on threads or over the workers of a Dask cluster;
- the six-tag view: :func:`read`, :func:`write`, :func:`set_cover`,
  :func:`extract_cover`, :func:`batch`.

Formats (the one list the other docstrings refer to). The lossless family
reads and updates:

- MP3: ID3v2.2, 2.3 and 2.4 tags, ID3v1, APEv2 and Lyrics3v2 at the end
- FLAC, also behind an ID3v2 tag
- MP4/M4A/M4B
- Ogg Vorbis
- Ogg Opus
- Ogg FLAC
- Ogg Speex
- WAV (RIFF; RF64 read only)
- AIFF and AIFF-C
- DSF: the ID3v2 tag at its end
- DSDIFF: its ID3 chunk, and DIIN's title and artist
- raw AAC (ADTS; ADIF read only), with an MP3's tags around it
- ASF (WMA, and the audio of WMV)
- Matroska and WebM
- Monkey's Audio: an APEv2 tag, as for the four below
- WavPack
- Musepack (SV7 and SV8; SV4 to SV6 read only)
- TrueAudio
- OptimFROG

The six-tag view knows MP3 and FLAC, and MP4/M4A read only.

Paths may be :class:`str`, :class:`bytes` or any :class:`os.PathLike`; a
``str`` is encoded as :func:`os.fsencode` does, so names that are not UTF-8
round-trip. :func:`read_all` (and :func:`read`) also read a file's bytes in
memory, an open binary file object and, with fsspec, a URL. Every failure raises :class:`TagError` with the library's
message; one caused by an error number of a file is also the matching
:class:`OSError` (:class:`FileNotFound` is a :class:`FileNotFoundError`,
:class:`PermissionDenied` a :class:`PermissionError`...), with ``errno``
and ``filename``. The library is called without the GIL, so calls on
different files from threads (:func:`update_many`, or a
:class:`concurrent.futures.ThreadPoolExecutor`) run in parallel.
:class:`Document`, :class:`Changes` and the other TypedDicts describe what
the functions take and give.
"""

from ._api import (
    UpdateResult, batch, extract_cover, extract_picture, library_path, read, read_all,
    read_picture, recover, set_cover, update, update_bytes, update_many, write)
from ._scan import ScanResult, scan
from ._errors import (
    FileError, FileNotFound, IsADirectory, NoSpace, NotADirectory, PermissionDenied, TagError)
from ._library import ENV_VAR, SONAME, LibraryNotFound, load_library
from ._types import (
    Audio, BinaryField, ChangeOptions, Changes, Data, Document, PathArg, Picture, PictureChange,
    SixTags, Source, Tag, Value, Values)

__version__ = "0.2.0"

__all__ = [
    # the lossless family
    "read_all", "update", "update_many", "UpdateResult", "update_bytes", "read_picture",
    "extract_picture", "recover",
    # many files, on threads or a cluster
    "scan", "ScanResult",
    # the six-tag view
    "read", "write", "set_cover", "extract_cover", "batch",
    # failures
    "TagError", "FileError", "FileNotFound", "PermissionDenied", "IsADirectory",
    "NotADirectory", "NoSpace", "LibraryNotFound",
    # the library
    "load_library", "library_path", "ENV_VAR", "SONAME", "__version__",
    # types
    "PathArg", "Data", "Source", "Value", "Values", "Document", "Tag", "Picture", "BinaryField", "Audio",
    "SixTags", "Changes", "ChangeOptions", "PictureChange",
]

# Everything is shown, pickled and documented as the package's own, not
# as the private module it is written in.
for _name in __all__:
    _obj = globals()[_name]
    if isinstance(_obj, type) or hasattr(_obj, "__code__"):
        _obj.__module__ = __name__
del _name, _obj
