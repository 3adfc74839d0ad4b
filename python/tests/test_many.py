"""update_many: many files on threads, a result for each in the order
given, failures told per file, and nothing touched when a change is
refused before the work begins."""

from __future__ import annotations

import fcntl
import os
import struct
import threading
import time

import pytest

import mirelune_id3 as m
from conftest import SIX, mutagen_view

EVERY_FORMAT = ["six.mp3", "six.flac", "six.m4a", "six.ogg", "six.opus", "six.wav", "six.aiff"]


def test_one_change_for_every_file_of_every_format(copy, tmp_path):
    files = [copy(name, "%d-%s" % (i, name)) for i in range(3) for name in EVERY_FORMAT]
    missing, text = tmp_path / "gone.mp3", copy("notes.txt")
    paths = files[:5] + [missing] + files[5:] + [text]
    results = m.update_many(paths, {"tags": {"album": "Many", "tracknumber": 7},
                                    "options": {"keep_mtime": True}}, jobs=8)
    assert [r.path for r in results] == paths
    assert [r.ok for r in results] == [p not in (missing, text) for p in paths]
    for r in results:
        if r.ok:
            assert r.error is None
            doc = m.read_all(r.path)
            assert (doc["tags"]["album"], doc["tags"]["tracknumber"]) == (["Many"], ["7"]), r.path
            assert doc["tags"]["title"] == [SIX["title"]]
    bad = {r.path: r.error for r in results if not r.ok}
    assert isinstance(bad[missing], FileNotFoundError) and bad[missing].filename == str(missing)
    assert type(bad[text]) is m.TagError and bad[text].message == "unsupported format for write"
    assert mutagen_view(files[0])["album"] == "Many"


def test_a_change_per_file_as_a_sequence_or_a_mapping(copy):
    a, b, c = copy("six.mp3"), copy("six.flac"), copy("six.ogg")
    results = m.update_many([a, b, c], [{"tags": {"title": "A"}}, {"tags": {"title": "B"}},
                                        {"native": {"MOODPY": "calm"}}], jobs=3)
    assert all(r.ok for r in results)
    assert [m.read_all(f)["tags"]["title"] for f in (a, b)] == [["A"], ["B"]]
    assert m.read_all(c)["native"]["MOODPY"] == ["calm"]
    # Keyed by the path as given, or by its text.
    results = m.update_many([a, str(b)], {str(a): {"tags": {"album": "X"}},
                                          b: {"tags": {"album": "Y"}}})
    assert [r.ok for r in results] == [True, True]
    assert [m.read_all(f)["tags"]["album"] for f in (a, b)] == [["X"], ["Y"]]


def test_one_change_of_pictures_for_many_files(samples, copy):
    files = [copy("six.flac", "%d.flac" % i) for i in range(4)]
    png = (samples / "back.png").read_bytes()
    pictures = (p for p in [{"keep": 0}, {"data": memoryview(png), "type": 4},
                            {"file": samples / "cover.jpg", "type": 5}])
    assert all(r.ok for r in m.update_many(files, {"pictures": pictures}, jobs=4))
    for f in files:
        assert [m.read_picture(f, i) for i in (1, 2)] == [png, (samples / "cover.jpg").read_bytes()]


def test_one_file_under_several_names_is_updated_in_the_order_given(copy, tmp_path):
    f = copy("six.flac")
    link = tmp_path / "link.flac"
    link.symlink_to(f)
    names = [f, link, str(f), link] * 4
    changes = [{"tags": {"tracknumber": i}} for i in range(len(names))]
    results = m.update_many(names, changes, jobs=8)
    assert all(r.ok for r in results)
    assert m.read_all(f)["tags"]["tracknumber"] == [str(len(names) - 1)]


def test_files_are_updated_side_by_side_without_the_gil(copy):
    # The first file's lock is held here: its update waits in the library
    # while the others go ahead on other threads; with the GIL held, or on
    # one thread, nothing would move until the lock went.
    held, *others = [copy("six.mp3", "%d.mp3" % i) for i in range(5)]
    fd = os.open(held, os.O_RDWR)
    # The writers' lock: an open file description lock for writing.
    def ofd_lock(kind):
        fcntl.fcntl(fd, fcntl.F_OFD_SETLKW, struct.pack("=hh4xqqi4x", kind, os.SEEK_SET, 0, 0, 0))
    try:
        ofd_lock(fcntl.F_WRLCK)
        out = []
        change = {"tags": {"album": "Side by side"}, "options": {"lock_timeout_ms": 60000}}
        worker = threading.Thread(target=lambda: out.extend(
            m.update_many([held] + others, change, jobs=2)))
        worker.start()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not all(
                m.read_all(f)["tags"].get("album") == ["Side by side"] for f in others):
            time.sleep(0.02)
        assert [m.read_all(f)["tags"]["album"] for f in others] == [["Side by side"]] * 4
        assert worker.is_alive() and m.read_all(held)["tags"]["album"] == [SIX["album"]]
        ofd_lock(fcntl.F_UNLCK)
        worker.join(60)
    finally:
        os.close(fd)
    assert [r.ok for r in out] == [True] * 5
    assert m.read_all(held)["tags"]["album"] == ["Side by side"]


@pytest.mark.parametrize("paths,changes,jobs,error", [
    # A refused value in the third change: no file is touched.
    (["a", "b", "c"], [{"tags": {"title": "x"}}, {}, {"tags": {"compilation": True}}], 2, TypeError),
    (["a", "b"], [{"tags": {"title": "x"}}], 2, ValueError),
    (["a", "b"], {"a": {"tags": {"title": "x"}}}, 2, ValueError),
    (["a", "b"], "tags", 2, TypeError),
    (["a"], {"tags": {"title": "x"}}, 0, ValueError),
    (["a"], {"tags": {"title": "x"}}, 1.5, TypeError),
    (["a", "b"], {"pictures": [{"file": b"caf\xe9.png"}]}, 2, ValueError),
])
def test_changes_are_checked_before_any_file_is_touched(copy, paths, changes, jobs, error):
    files = {p: copy("six.mp3", p + ".mp3") for p in paths}
    before = {p: f.read_bytes() for p, f in files.items()}
    if isinstance(changes, dict) and "a" in changes:
        changes = {files["a"]: changes["a"]}
    with pytest.raises(error):
        m.update_many(list(files.values()), changes, jobs=jobs)
    assert {p: f.read_bytes() for p, f in files.items()} == before


def test_no_paths_and_one_path_given_alone(copy):
    assert m.update_many([], {"tags": {"title": "x"}}) == []
    with pytest.raises(TypeError):
        m.update_many(str(copy("six.mp3")), {"tags": {"title": "x"}})


def test_the_library_batches_give_each_file_its_own_report(copy, tmp_path, monkeypatch):
    # Through id3_update_many, each result is what update() reports for the
    # file alone; a path that is not UTF-8 goes alone, and so does every
    # file where the library has no batches.
    files = [copy("six.mp3", "%d.mp3" % i) for i in range(5)] + [copy("six.flac")]
    alone = [copy("six.mp3", "alone.mp3")]
    odd = tmp_path / os.fsdecode(b"caf\xe9.mp3")
    odd.write_bytes(files[0].read_bytes())
    change = {"tags": {"title": "Batch", "tracknumber": 3}, "options": {"keep_mtime": True}}
    want = m.update(alone[0], tags={"title": "Batch", "tracknumber": 3}, keep_mtime=True)
    calls = []
    lib = m._library.lib()
    real = lib.id3_update_many
    monkeypatch.setattr(lib, "id3_update_many", lambda *a: calls.append(a) or real(*a))
    results = m.update_many(files + [odd], change, jobs=1)
    assert len(calls) == 1 and all(r.ok for r in results)
    assert results[0].report == want
    assert all(m.read_all(f)["tags"]["title"] == ["Batch"] for f in files + [odd])
    assert files[0].read_bytes() == alone[0].read_bytes()
    monkeypatch.delattr(lib, "id3_update_many")
    again = m.update_many(files, {"tags": {"title": "Alone"}}, jobs=2)
    assert all(r.ok for r in again)
    assert all(m.read_all(f)["tags"]["title"] == ["Alone"] for f in files)
