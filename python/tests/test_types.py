"""The package's namespace and its TypedDicts: only the public names, and
types that say what the library really gives for every format."""

from __future__ import annotations

import inspect
import re
import typing

import pytest

import mirelune_id3 as m

EVERY_FORMAT = ["six.mp3", "six.flac", "six.m4a", "six.ogg", "six.opus", "six.wav", "six.aiff",
                "plain.mp3"]


def test_the_namespace_holds_the_public_names_only():
    public = [n for n in dir(m) if not n.startswith("_")]
    assert sorted(public) == sorted(n for n in m.__all__ if not n.startswith("_"))
    for helper in ("Any", "Dict", "Optional", "Union", "json", "ctypes", "os", "base64",
                   "operator", "annotations", "tempfile"):
        assert helper not in dir(m), helper
    namespace: dict = {}
    exec("from mirelune_id3 import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(m.__all__)
    for name in m.__all__:
        obj = getattr(m, name)
        if isinstance(obj, type) or inspect.isfunction(obj):
            assert obj.__module__ == "mirelune_id3", name
            assert obj.__doc__, name


def test_the_typeddicts_are_importable_and_resolve():
    from mirelune_id3 import (Audio, BinaryField, ChangeOptions, Changes, Document, Picture,
                              PictureChange, SixTags, Tag)
    for t in (Audio, BinaryField, ChangeOptions, Changes, Document, Picture, PictureChange,
              SixTags, Tag):
        assert typing.get_type_hints(t), t
    for fn in (m.read, m.read_all, m.update, m.update_many, m.read_picture):
        typing.get_type_hints(fn)
    assert typing.get_type_hints(m.read_all)["return"] is Document


def _keys(t):
    return t.__required_keys__, t.__required_keys__ | t.__optional_keys__


def _conforms(doc):
    for value, t in [(doc, m.Document), (doc["tag"], m.Tag), (doc["audio"], m.Audio)] + [
            (p, m.Picture) for p in doc["pictures"]] + [
            (v, m.BinaryField) for v in doc["native"].values() if isinstance(v, dict)]:
        required, known = _keys(t)
        assert required <= set(value) <= known, (t.__name__, sorted(set(value) - known), sorted(required - set(value)))
    assert {"kind", "bytes", "padding"} <= set(doc["tag"])
    assert all(isinstance(v, list) for v in doc["tags"].values())


@pytest.mark.parametrize("name", EVERY_FORMAT)
def test_the_types_describe_every_formats_document(samples, name):
    _conforms(m.read_all(samples / name))


def test_the_types_describe_the_other_formats_documents(formats):
    for name, path in formats.items():
        try:
            _conforms(m.read_all(path))
        except AssertionError as e:
            raise AssertionError("%s: %s" % (name, e)) from None


@pytest.mark.parametrize("name", ["six.mp3", "six.flac", "six.m4a", "plain.mp3"])
def test_the_six_tag_type_describes_read(samples, name):
    required, known = _keys(m.SixTags)
    assert required <= set(m.read(samples / name)) <= known


def test_every_format_the_docstring_names_is_read(samples, formats):
    # The one list of formats, in the package's docstring, against a file
    # of each made by the format's own tools (or by mutagen over a built
    # stream where no Debian tool writes one).
    listed = m.__doc__[m.__doc__.index("The lossless family\nreads and updates"):m.__doc__.index("The six-tag view knows")]
    made = {"MP3": samples / "six.mp3", "FLAC": samples / "six.flac", "MP4/M4A/M4B": samples / "six.m4a",
            "Ogg Vorbis": samples / "six.ogg", "Ogg Opus": samples / "six.opus", "WAV": samples / "six.wav",
            "AIFF and AIFF-C": samples / "six.aiff", "Matroska and WebM": formats["Matroska"],
            **{k: v for k, v in formats.items() if k != "Matroska"}}
    named = [re.split(r"[:,]| \(", line[2:])[0] for line in listed.splitlines() if line.startswith("- ")]
    assert sorted(named) == sorted(made)
    for fmt, path in made.items():
        assert m.read_all(path)["tags"]["title"], fmt
