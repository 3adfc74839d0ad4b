"""Failures: TagError with the library's own message and the path it was
about, the file left as it was; arguments the C interface cannot carry are
refused in Python before any call."""

from __future__ import annotations

import os

import pytest

import mirelune_id3 as m

# (what is called, on which sample, the library's message). "OUT" stands
# for a fresh output path, "SELF" for the file itself.
LIBRARY_FAILURES = [
    ("read", "missing.mp3", None, "cannot open: {f} (No such file or directory)"),
    ("read", "notes.txt", None, "unsupported or unrecognized format"),
    ("read_all", "notes.txt", None, "unsupported or unrecognized format"),
    ("read_all", "missing.flac", None, "cannot open: {f} (No such file or directory)"),
    ("write", "six.m4a", {"title": "x"}, "MP4/m4a write unsupported (read-only)"),
    ("write", "notes.txt", {"title": "x"}, "unsupported format for write"),
    ("set_cover", "six.m4a", "cover.png", "cover set unsupported for this format"),
    ("set_cover", "six.mp3", "missing.png", "cannot open: {a} (No such file or directory)"),
    ("extract_cover", "plain.mp3", "OUT", "no cover art"),
    ("extract_cover", "six.mp3", "SELF", "cannot write cover: output is the source file"),
    ("extract_picture", "six.flac", (1, "OUT"), "no such picture"),
    ("extract_picture", "six.flac", (-1, "OUT"), "no such picture"),
    ("extract_picture", "six.flac", (2 ** 40, "OUT"), "no such picture"),
    ("update", "six.m4a", {"tags": {"title": "x"}}, "MP4/m4a write unsupported (read-only)"),
    ("update", "notes.txt", {"tags": {"title": "x"}}, "unsupported format for write"),
    ("update", "six.mp3", {"tags": {"colour": "red"}},
     "unknown tag key 'colour' (use \"native\" for format fields)"),
    ("update", "six.mp3", {"tags": {"title": 7}},
     "'title' takes an array of strings, one string or null"),
    ("update", "six.flac", {"colour": True}, "unknown option 'colour'"),
    ("update", "six.flac", {"id3_version": "2.5"}, "option 'id3_version' takes \"2.3\" or \"2.4\""),
    ("update", "six.flac", {"pictures": [{"keep": 3}]},
     "picture 0: no picture 3 to keep (the file has 1)"),
    ("update", "six.flac", {"pictures": [{"file": "missing.png"}]},
     "cannot read picture: {a} (No such file or directory)"),
    ("recover", "missing.mp3", None, "cannot open: {f} (No such file or directory)"),
]


def _call(fn, f, arg, tmp_path, samples):
    out = str(tmp_path / "out.bin")
    if fn in ("read", "read_all", "recover"):
        return getattr(m, fn)(f)
    if fn == "write":
        return m.write(f, arg)
    if fn == "set_cover":
        return m.set_cover(f, samples / arg if arg != "missing.png" else tmp_path / arg)
    if fn == "extract_cover":
        return m.extract_cover(f, f if arg == "SELF" else out)
    if fn == "extract_picture":
        return m.extract_picture(f, arg[0], out)
    kwargs = dict(arg)
    pictures = kwargs.pop("pictures", None)
    if pictures and "file" in pictures[0]:
        pictures = [{"file": tmp_path / pictures[0]["file"]}]
    return m.update(f, tags=kwargs.pop("tags", None), pictures=pictures, **kwargs)


@pytest.mark.parametrize("fn,name,arg,message", LIBRARY_FAILURES)
def test_failures_carry_the_library_message(samples, tmp_path, fn, name, arg, message):
    f = tmp_path / name
    if (samples / name).exists():
        f.write_bytes((samples / name).read_bytes())
    before = f.read_bytes() if f.exists() else None
    with pytest.raises(m.TagError) as e:
        _call(fn, f, arg, tmp_path, samples)
    a = tmp_path / "missing.png"
    assert str(e.value) == e.value.message == message.format(f=f, a=a)
    assert e.value.path == f
    assert (f.read_bytes() if f.exists() else None) == before
    assert not (tmp_path / "out.bin").exists()


def test_the_message_of_a_bytes_path_names_it_as_given(tmp_path):
    raw = os.fsencode(tmp_path) + b"/gone \xff.mp3"
    with pytest.raises(m.TagError) as e:
        m.read(raw)
    # Shown with U+FFFD for the byte that is not UTF-8.
    assert e.value.message == "cannot open: %s (No such file or directory)" % raw.decode(
        "utf-8", "replace")
    assert e.value.path == raw


def test_a_success_after_a_failure_raises_nothing(samples, tmp_path):
    with pytest.raises(m.TagError):
        m.read(tmp_path / "missing.mp3")
    assert m.read(samples / "six.mp3")["format"] == "mp3"
    assert m.batch([tmp_path / "missing.mp3"], {"title": "x"}) == 0


@pytest.mark.parametrize("call,error", [
    (lambda s, t: m.read(str(s / "six.mp3") + "\0.flac"), ValueError),
    (lambda s, t: m.read(b"six\0.mp3"), ValueError),
    (lambda s, t: m.extract_cover(s / "six.mp3", "out\0"), ValueError),
    (lambda s, t: m.read(None), TypeError),
    (lambda s, t: m.read(42), TypeError),
    (lambda s, t: m.extract_picture(s / "six.mp3", 0.5, t / "o"), TypeError),
    (lambda s, t: m.extract_picture(s / "six.mp3", "0", t / "o"), TypeError),
    # A JSON text holds Unicode only: names that are not UTF-8 and lone
    # surrogates cannot travel in one.
    (lambda s, t: m.batch([b"caf\xe9.mp3"], {"title": "x"}), ValueError),
    (lambda s, t: m.batch([os.fsdecode(b"caf\xe9.mp3")], {"title": "x"}), ValueError),
    (lambda s, t: m.update(s / "six.mp3", pictures=[{"file": b"caf\xe9.png"}]), ValueError),
    (lambda s, t: m.update(s / "six.mp3", tags={"title": "\udcff"}), ValueError),
])
def test_arguments_the_interface_cannot_carry_are_refused_before_the_call(samples, tmp_path,
                                                                          call, error):
    before = (samples / "six.mp3").read_bytes()
    with pytest.raises(error):
        call(samples, tmp_path)
    assert (samples / "six.mp3").read_bytes() == before
    assert not (tmp_path / "o").exists()

