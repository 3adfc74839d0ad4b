"""Every function of the package on files made by ffmpeg; what the writers
leave is read back by mutagen."""

from __future__ import annotations

import json
import os
import pathlib
import tempfile

import pytest

import mirelune_id3 as m
from conftest import SIX, mutagen_view

# ffmpeg's names for what it made: (file, format, cover MIME type).
KINDS = [("six.mp3", "mp3", "image/jpeg"), ("six.flac", "flac", "image/png"),
         ("six.m4a", "mp4", "image/jpeg")]

# The three kinds of path every function takes.
PATH_KINDS = {
    "str": lambda p: str(p),
    "bytes": lambda p: os.fsencode(p),
    "PathLike": lambda p: pathlib.Path(p),
}


@pytest.mark.parametrize("name,fmt,mime", KINDS)
def test_read_gives_the_six_tags_and_the_cover(samples, name, fmt, mime):
    got = m.read(samples / name)
    want = dict(SIX, format=fmt, has_cover=True, cover_mime=mime)
    if fmt == "mp4":
        want["date"] = ""  # the six-tag MP4 reader reads no date
    assert got == want
    assert list(got) == list(want)  # the library's member order


@pytest.mark.parametrize("name,fmt,mime", KINDS)
def test_read_all_gives_the_whole_document(samples, name, fmt, mime):
    doc = m.read_all(samples / name)
    assert list(doc)[:5] == ["format", "tag", "tags", "native", "pictures"]
    assert doc["format"] == fmt
    for key in ("title", "artist", "album", "genre"):
        assert doc["tags"][key] == [SIX[key]], key
    assert doc["tags"]["tracknumber"] == ["3"] and doc["tags"]["totaltracks"] == ["12"]
    assert [(p["mime"], p["width"], p["height"]) for p in doc["pictures"]] == [(mime, 32, 24)]
    assert doc["audio"]["sample_rate"] == 44100 and doc["audio"]["channels"] == 1
    assert 450 <= doc["audio"]["duration_ms"] <= 600


@pytest.mark.parametrize("name,cover", [("six.mp3", "cover.jpg"), ("six.flac", "cover.png"),
                                        ("six.m4a", "cover.jpg")])
def test_extract_cover_and_picture_give_the_embedded_bytes(samples, tmp_path, name, cover):
    want = (samples / cover).read_bytes()
    m.extract_cover(samples / name, tmp_path / "cover.out")
    assert (tmp_path / "cover.out").read_bytes() == want
    m.extract_picture(samples / name, 0, tmp_path / "picture.out")
    assert (tmp_path / "picture.out").read_bytes() == want


@pytest.mark.parametrize("name", ["six.mp3", "six.flac"])
def test_write_merges_into_the_six_tags(copy, name):
    f = copy(name)
    assert m.write(f, {"title": "New", "album": "", "artist": None}) is None
    seen = mutagen_view(f)
    assert (seen["title"], seen["artist"]) == ("New", SIX["artist"])
    assert len(seen["pictures"]) == 1
    got = m.read(f)
    assert (got["title"], got["artist"], got["album"]) == ("New", SIX["artist"], "")


@pytest.mark.parametrize("name,cover", [("six.mp3", "cover.jpg"), ("six.flac", "cover.png")])
def test_set_cover_replaces_the_picture(samples, copy, name, cover):
    f = copy(name)
    m.set_cover(f, samples / "back.png")
    seen = mutagen_view(f)
    assert seen["pictures"] == [("image/png", (samples / "back.png").read_bytes())]
    assert seen["title"] == SIX["title"]


def test_batch_writes_every_file_and_counts_the_ones_that_took(copy, tmp_path):
    a, b = copy("six.mp3"), copy("six.flac")
    n = m.batch([a, os.fsencode(b), tmp_path / "missing.mp3", str(copy("six.m4a"))],
                {"album": "Batched"})
    assert n == 2
    assert mutagen_view(a)["album"] == "Batched" and mutagen_view(b)["album"] == "Batched"
    assert m.batch([], {"album": "x"}) == 0


@pytest.mark.parametrize("name", ["six.mp3", "six.flac"])
def test_update_changes_what_it_is_told_and_keeps_the_rest(samples, copy, name):
    f = copy(name)
    before = m.read_all(f)
    old_cover = (samples / ("cover.png" if name.endswith("flac") else "cover.jpg")).read_bytes()
    new_picture = (samples / "back.png").read_bytes()
    stamp = 1_000_000_000
    os.utime(f, (stamp, stamp))
    m.update(f, tags={"title": "Updated", "albumartist": ["Various"], "genre": None},
             native={"TXXX:MOOD PY" if name.endswith("mp3") else "MOODPY": "calm"},
             pictures=[{"keep": 0}, {"data": new_picture, "type": 4, "description": "back"},
                       {"file": samples / "cover.jpg", "type": 5}],
             keep_mtime=True)
    assert os.stat(f).st_mtime == stamp
    after = m.read_all(f)
    assert after["tags"]["title"] == ["Updated"]
    assert after["tags"]["albumartist"] == ["Various"]
    assert "genre" not in after["tags"]
    assert after["tags"]["artist"] == before["tags"]["artist"]
    assert [(p["type"], p["description"]) for p in after["pictures"]] == [
        (before["pictures"][0]["type"], before["pictures"][0]["description"]), (4, "back"), (5, "")]
    seen = mutagen_view(f)
    assert (seen["title"], seen["albumartist"], seen["album"]) == ("Updated", "Various", SIX["album"])
    assert [data for _, data in seen["pictures"]] == [
        old_cover, new_picture, (samples / "cover.jpg").read_bytes()]


def test_update_removes_a_native_field_and_converts_the_tag(copy):
    f = copy("six.mp3")
    m.update(f, native={"TXXX:GONE": "soon"})
    assert m.read_all(f)["native"]["TXXX:GONE"] == ["soon"]
    m.update(f, native={"TXXX:GONE": None}, id3_version="2.4")
    doc = m.read_all(f)
    assert "TXXX:GONE" not in doc["native"]
    assert doc["tag"]["kind"] == "id3v2.4"


def test_update_without_changes_writes_nothing(copy):
    f = copy("six.flac")
    before = f.read_bytes()
    stamp = 1_000_000_000
    os.utime(f, (stamp, stamp))
    m.update(f)
    m.update(f, tags={"title": SIX["title"]})
    assert f.read_bytes() == before and os.stat(f).st_mtime == stamp


def test_extract_picture_picks_by_index(samples, copy, tmp_path):
    f = copy("six.flac")
    m.update(f, pictures=[{"keep": 0}, {"file": samples / "back.png", "type": 4}])
    m.extract_picture(f, 1, tmp_path / "one.png")
    assert (tmp_path / "one.png").read_bytes() == (samples / "back.png").read_bytes()


def test_recover_with_nothing_to_do_succeeds(copy):
    f = copy("six.mp3")
    before = f.read_bytes()
    assert m.recover(f) is None
    assert f.read_bytes() == before


@pytest.mark.parametrize("kind", PATH_KINDS)
def test_every_function_takes_every_kind_of_path(samples, copy, tmp_path, kind):
    p = PATH_KINDS[kind]
    f = copy("six.flac")
    assert m.read(p(f))["format"] == "flac"
    assert m.read_all(p(f))["format"] == "flac"
    m.write(p(f), {"title": "by " + kind})
    m.update(p(f), tags={"album": kind}, pictures=[{"keep": 0}, {"file": p(samples / "back.png")}])
    m.set_cover(p(f), p(samples / "cover.jpg"))
    m.extract_cover(p(f), p(tmp_path / "c.out"))
    m.extract_picture(p(f), 0, p(tmp_path / "p.out"))
    assert m.batch([p(f)], {"genre": kind}) == 1
    m.recover(p(f))
    assert (tmp_path / "c.out").read_bytes() == (samples / "cover.jpg").read_bytes()
    assert (tmp_path / "p.out").read_bytes() == (samples / "cover.jpg").read_bytes()
    seen = mutagen_view(f)
    assert (seen["title"], seen["album"]) == ("by " + kind, kind)


def test_names_that_are_not_utf8_round_trip(copy, tmp_path):
    raw = os.path.join(os.fsencode(tmp_path), b"caf\xe9 \n.flac")
    os.rename(copy("six.flac"), raw)
    as_text = os.fsdecode(raw)  # the surrogate escape os.listdir gives
    assert as_text in [str(tmp_path / n) for n in os.listdir(tmp_path)]
    for name in (raw, as_text, pathlib.Path(as_text)):
        assert m.read(name)["format"] == "flac"
    m.update(raw, tags={"title": "bytes"})
    m.update(as_text, tags={"album": "text"})
    m.extract_picture(pathlib.Path(as_text), 0, raw + b".out")
    assert os.path.exists(raw + b".out")
    assert mutagen_view(raw)["title"] == "bytes" and mutagen_view(raw)["album"] == "text"


@pytest.mark.parametrize("name", ["six.mp3", "six.flac", "six.m4a"])
def test_read_picture_gives_the_bytes_extract_picture_writes(copy, samples, tmp_path, monkeypatch,
                                                             name):
    f = copy(name)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    m.extract_picture(f, 0, tmp_path / "picture.out")
    data = m.read_picture(f, 0)
    assert type(data) is bytes and data == (tmp_path / "picture.out").read_bytes()
    assert os.listdir(scratch) == []  # the private file and its directory are gone
    with pytest.raises(m.TagError, match="^no such picture$"):
        m.read_picture(f, 1)
    assert os.listdir(scratch) == []


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_picture_data_may_be_any_bytes_like_object(samples, copy, kind):
    f = copy("six.flac")
    png = (samples / "back.png").read_bytes()
    m.update(f, pictures=[{"keep": 0}, {"data": kind(png), "type": 4}])
    assert m.read_picture(f, 1) == png
    assert [(p["type"], p["mime"]) for p in m.read_all(f)["pictures"]][1] == (4, "image/png")
    # What read_picture gives goes back in as it is.
    m.update(f, pictures=[{"data": m.read_picture(f, 1)}])
    assert m.read_picture(f, 0) == png


@pytest.mark.parametrize("name", ["six.mp3", "six.flac", "six.m4a", "six.ogg"])
def test_keys_that_hold_numbers_take_ints(copy, name):
    f = copy(name)
    m.update(f, tags={"tracknumber": 5, "totaltracks": [12], "discnumber": "1", "bpm": 120})
    tags = m.read_all(f)["tags"]
    assert (tags["tracknumber"], tags["totaltracks"], tags["discnumber"], tags["bpm"]) == (
        ["5"], ["12"], ["1"], ["120"])


@pytest.mark.parametrize("tags,error,message", [
    ({"tracknumber": True}, TypeError, "tags 'tracknumber': True is a bool; give a text or a number"),
    ({"compilation": [False]}, TypeError, "tags 'compilation': False is a bool"),
    ({"title": True}, TypeError, "tags 'title': True is a bool; give a text$"),
    ({"tracknumber": -1}, ValueError, "tags 'tracknumber' takes a number from 0, not -1"),
])
def test_bools_and_negative_numbers_are_refused_before_the_call(copy, tags, error, message):
    f = copy("six.mp3")
    before = f.read_bytes()
    with pytest.raises(error, match=message):
        m.update(f, tags=tags)
    with pytest.raises(error, match=message):
        m.update_many([f], {"tags": tags})
    assert f.read_bytes() == before


def test_a_dry_run_needs_a_library_that_has_one(copy):
    if hasattr(m._library.lib(), "id3_update_report"):
        pytest.skip("this library has dry runs")
    f = copy("six.mp3")
    before = f.read_bytes()
    for call in (lambda: m.update(f, tags={"title": "x"}, dry_run=True),
                 lambda: m.update_many([f], {"tags": {"title": "x"}}, dry_run=True),
                 lambda: m.update_many([f], {"tags": {"title": "x"}, "options": {"dry_run": True}})):
        with pytest.raises(NotImplementedError, match="^this library build has no dry run$"):
            call()
    assert f.read_bytes() == before
    # Asking for no dry run is an update as ever.
    assert m.update(f, tags={"title": "x"}, dry_run=False) is None
    assert m.update_many([f], {"tags": {"album": "y"}, "options": {"dry_run": False}})[0].ok
    assert m.read_all(f)["tags"]["title"] == ["x"] and m.read_all(f)["tags"]["album"] == ["y"]


@pytest.mark.parametrize("name", ["six.mp3", "six.flac", "six.m4a", "six.opus", "six.wav"])
def test_a_dry_run_reports_the_update_and_writes_nothing(copy, name):
    f = copy(name)
    before, stat = f.read_bytes(), os.stat(f)
    report = m.update(f, tags={"title": "Dry", "tracknumber": 4}, dry_run=True)
    assert report["dry_run"] is True and report["written"] is False and report["changed"] is True
    assert report["tags"]["title"]["new"] == ["Dry"] and report["tags"]["tracknumber"]["new"] == ["4"]
    results = m.update_many([f, f.with_name("gone" + f.suffix)], {"tags": {"album": "Wet"}}, dry_run=True)
    assert results[0].ok and results[0].report["tags"]["album"]["new"] == ["Wet"]
    assert isinstance(results[1].error, FileNotFoundError)
    # A refusal is the update's own, and still nothing is written.
    with pytest.raises(m.TagError):
        m.update(f, pictures=[{"keep": 99}], dry_run=True)
    assert f.read_bytes() == before and os.stat(f).st_mtime_ns == stat.st_mtime_ns
    assert sorted(p.name for p in f.parent.iterdir()) == sorted([f.name])
    # The same update without the dry run reports it as written.
    report = m.update(f, tags={"title": "Dry"})
    assert report["dry_run"] is False and report["written"] is True
    assert m.read_all(f)["tags"]["title"] == ["Dry"]


class _Text:
    def __init__(self, value):
        self.value = value


def test_a_library_with_update_reports_gives_them_back(copy, monkeypatch):
    # A stand-in for the report call of newer libraries: it sees the
    # changes as the library would, and reports them.
    lib = m._library.lib()
    seen = []

    def report(path, changes):
        seen.append(json.loads(changes))
        dry = seen[-1].get("options", {}).get("dry_run", False)
        if not dry and lib.id3_update(path, changes) != 0:
            return _Text(None)
        return _Text(json.dumps({"dry_run": dry}).encode())

    monkeypatch.setattr(lib, "id3_update_report", report, raising=False)
    # A library with reports but no batches: update_many goes file by file.
    monkeypatch.delattr(lib, "id3_update_many", raising=False)
    monkeypatch.setattr(lib, "id3_free_string", lambda text: None)
    f = copy("six.flac")
    before = f.read_bytes()
    assert m.update(f, tags={"title": "Dry", "tracknumber": 4}, dry_run=True) == {"dry_run": True}
    assert seen[-1] == {"tags": {"title": "Dry", "tracknumber": "4"}, "options": {"dry_run": True}}
    assert f.read_bytes() == before
    results = m.update_many([f, f.with_name("gone.flac")], {"tags": {"title": "Wet"}})
    assert [(r.ok, r.report) for r in results] == [(True, {"dry_run": False}), (False, None)]
    assert isinstance(results[1].error, FileNotFoundError)
    assert m.read_all(f)["tags"]["title"] == ["Wet"]


@pytest.mark.parametrize("name", ["six.mp3", "six.m4a", "six.flac", "six.opus"])
def test_chapters_are_written_and_read_as_the_document_shows_them(copy, name):
    f = copy(name)
    m.update(f, chapters=[{"start_ms": 0, "title": "Intro"}, {"start_ms": 100, "end_ms": 200, "title": "Two"}])
    got = [(c["start_ms"], c["title"]) for c in m.read_all(f)["chapters"]]
    assert got == [(0, "Intro"), (100, "Two")]
    m.update(f, chapters=[])
    assert m.read_all(f).get("chapters", []) == []


def test_read_all_takes_a_code_page_for_latin1_texts(copy):
    f = copy("plain.mp3")
    tag = b"TAG" + "Привет".encode("cp1251").ljust(30, b"\0") + b"\0" * 94 + b"\xff"
    with open(f, "ab") as out:
        out.write(tag)
    assert m.read_all(f)["tags"]["title"] == ["Ïðèâåò"]
    assert m.read_all(f, options={"latin1_as": "cp1251"})["tags"]["title"] == ["Привет"]
    with pytest.raises(m.TagError, match="takes the iconv name of a code page"):
        m.read_all(f, options={"latin1_as": "no-such-page"})
