"""The shapes of what the package takes and gives, for type checkers.

Plain dicts at run time (TypedDict): the members the library writes today.
Members that only some formats have are optional (``total=False``); a
format may add members of its own, and a document read through
:func:`json.loads` is never checked against these.
"""

import os
from typing import BinaryIO, Dict, List, Literal, Mapping, Optional, Sequence, TypedDict, Union

PathArg = Union[str, bytes, os.PathLike]
"""A file name: text, bytes or a path object."""

Data = Union[bytes, bytearray, memoryview]
"""A whole file's bytes in memory."""

Source = Union[PathArg, Data, BinaryIO]
"""What a read takes: a path; a file's bytes (see :func:`read_all` for how
``bytes`` is told from a file name); an open binary file object; or a URL
(``"s3://bucket/song.flac"``, ``"https://..."``), read through fsspec."""

Value = Union[str, int]
"""One value of a key: a text, or for a key that holds a number
(``tracknumber``, ``bpm``...) an int, sent as its decimal text."""

Values = Union[Value, Sequence[Value], None]
"""The values of one key in a change: one value, a list, or None to remove it."""


# ---- the six-tag view ----------------------------------------------------------

class _SixTagsBase(TypedDict):
    title: str
    artist: str
    album: str
    genre: str
    date: str
    track: str
    format: str
    has_cover: bool


class SixTags(_SixTagsBase, total=False):
    """What :func:`read` returns: the six texts ("" when absent), the
    format ("mp3", "flac", "mp4") and the cover's presence and MIME type."""
    cover_mime: str


# ---- the document of read_all ----------------------------------------------------

class Tag(TypedDict, total=False):
    """The ``tag`` member of a :class:`Document`: what kind of tag the file
    carries and how it is laid out. ``kind`` ("id3v2.3", "id3v1", "none",
    "vorbis", "mp4", "apev2", "asf", "matroska"...), ``bytes`` (its size) and ``padding`` are there for
    every format; the others only where the format has them."""
    kind: str
    bytes: int
    padding: int
    damage: str               # what is cut or wrong, where the tag is damaged
    id3v1: bool               # MP3: an ID3v1 tag at the end
    apev2: bool               # MP3: an APEv2 tag
    lyrics3v2: bool           # MP3: a Lyrics3v2 tag
    plain_sizes: bool         # ID3v2.4 frames sized as ID3v2.3 ones
    vendor: str               # Vorbis comments: the vendor text
    blocks: int               # FLAC: metadata blocks
    id3: str                  # FLAC behind an ID3v2 tag: its kind
    id3_bytes: int            # ... and its size
    extra: int                # Ogg: bytes after the comments in their packet
    pages: int                # Ogg: pages of the header packets
    multiplexed: bool         # Ogg: other streams in the file
    container: str            # WAV/AIFF: "riff", "rf64", "aiff", "aifc"...
    chunk: str                # WAV/AIFF: the id of the ID3 chunk
    info: bool                # WAV: a LIST/INFO chunk
    brand: str                # MP4: the major brand of ftyp
    moov_before_mdat: bool    # MP4: the tag before the media data
    chapter_stores: str       # MP4: "chpl", "track" or "track+chpl"
    read_only: bool           # APEv2: the tag says it is read only
    objects: int              # ASF: header objects
    diin: bool                # DSDIFF: a DIIN chunk
    doctype: str              # Matroska: "matroska" or "webm"
    doctype_version: int      # ... and its version
    segment_title: str        # Matroska: the segment's title
    muxing_app: str           # Matroska: the muxing application
    writing_app: str          # Matroska: the writing application
    tracks: int               # Matroska: tracks in the file
    seekhead: bool            # Matroska: a SeekHead leads to the elements
    attachments: int          # Matroska: attached files
    chapters: bool            # Matroska: a Chapters element
    editions: int             # Matroska: chapter editions
    scanned: bool             # Matroska: the elements were found by a scan
    live: bool                # Matroska: elements of unknown size (a live stream)


class _BinaryFieldBase(TypedDict):
    binary: int


class BinaryField(_BinaryFieldBase, total=False):
    """A native field that holds no text, shown by its size in bytes (an
    MP4 item adds the ``type`` of its data)."""
    type: int


class _PictureBase(TypedDict):
    type: int
    mime: str
    description: str
    bytes: int


class Picture(_PictureBase, total=False):
    """One entry of ``pictures`` in a :class:`Document`: the picture type
    (3 the front cover), MIME type, description and size, and the
    dimensions where the image header tells them. Never the bytes: see
    :func:`read_picture`."""
    width: int
    height: int


class Audio(TypedDict):
    """The ``audio`` member of a :class:`Document`: the stream's properties
    from its own headers; every member is there, None where the file does
    not tell."""
    codec: Optional[str]
    duration_ms: Optional[int]
    sample_rate: Optional[int]
    channels: Optional[int]
    bits_per_sample: Optional[int]
    bitrate_kbps: Optional[int]
    bitrate_mode: Optional[str]      # "cbr", "vbr", "abr", "unknown"
    samples: Optional[int]
    encoder: Optional[str]
    profile: Optional[str]
    channel_mode: Optional[str]
    md5: Optional[str]


class _DocumentExtras(TypedDict, total=False):
    """Members only a file with chapters or synced lyrics has: ``chapters``
    (each ``id``, ``start_ms``, ``end_ms``, ``title``, ``url``, and
    ``pictures`` where it has some), ``toc`` (each ``id``, ``top_level``,
    ``ordered``, ``children``) and ``synced_lyrics`` (each ``lang``,
    ``description``, ``content_type``, ``timestamp_format`` and ``lines``
    of ``time_ms`` and ``text``)."""
    chapters: List[Dict[str, object]]
    toc: List[Dict[str, object]]
    synced_lyrics: List[Dict[str, object]]


class Document(_DocumentExtras):
    """What :func:`read_all` returns: every tag of a file.

    ``tags`` maps each key of the common vocabulary to its values, always
    a list of texts; ``native`` every other field by its native name, a
    list of texts or a :class:`BinaryField`."""
    format: str
    tag: Tag
    tags: Dict[str, List[str]]
    native: Dict[str, Union[List[str], BinaryField]]
    pictures: List[Picture]
    audio: Audio


# ---- changes -------------------------------------------------------------------

class PictureChange(TypedDict, total=False):
    """One entry of the new picture list of a change: ``keep`` (the index
    of a picture the file has), or a new picture from ``file`` or ``data``
    (bytes, or their base64 text), with optional ``type`` (3 unless given),
    ``mime`` (from the first bytes unless given) and ``description``."""
    keep: int
    file: PathArg
    data: Union[bytes, bytearray, memoryview, str]
    type: int
    mime: str
    description: str


class ChangeOptions(TypedDict, total=False):
    """The ``options`` of a change. ``dry_run`` needs a library that has
    dry runs (see :func:`update`)."""
    keep_mtime: bool
    id3_version: Literal["2.3", "2.4"]
    strip: bool                      # remove every tag the changes do not set
    strip_id3: bool                  # MP3: remove the ID3 tags, keep the others
    id3v1: Literal["keep", "remove", "add"]
    padding: int                     # the room to leave after the tag, in bytes
    latin1_as: str                   # the code page of texts stored as Latin-1
    id3v1_encoding: str              # ... of the ID3v1 tag apart
    reencode: bool                   # write those texts again as Unicode
    lock_timeout_ms: int             # how long to wait for another writer
    durability: Literal["full", "process"]  # "process": no syncs, not safe against power loss
    dry_run: bool


class Changes(TypedDict, total=False):
    """A change of one file, as :func:`update_many` takes it and as the
    library's ``id3_update`` reads it: ``tags`` and ``native`` map keys to
    :data:`Values`, ``pictures`` is the new picture list when given."""
    tags: Mapping[str, Values]
    native: Mapping[str, Values]
    pictures: Sequence[PictureChange]
    options: ChangeOptions


__all__ = ["PathArg", "Data", "Source", "Value", "Values", "SixTags", "Tag", "BinaryField", "Picture", "Audio",
           "Document", "PictureChange", "ChangeOptions", "Changes"]
