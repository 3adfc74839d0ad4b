"""Reads of a file's bytes, of file objects and of URLs, updates in memory,
and scans on threads and over a Dask cluster: each gives what the path
calls give for the same files."""

from __future__ import annotations

import io
import os
import sys
import threading

import pytest

import mirelune_id3 as m
from mirelune_id3._api import _read_all_text

EVERY_FORMAT = ["six.mp3", "six.flac", "six.m4a", "six.ogg", "six.opus", "six.wav", "six.aiff",
                "plain.mp3"]


class Trickle(io.RawIOBase):
    """A seekable file object that gives at most `most` bytes a read, and
    counts the reads and the threads they come from."""

    def __init__(self, data: bytes, most: int = 3, readinto: bool = True) -> None:
        self.data, self.most, self.pos = data, most, 0
        self.reads, self.threads = 0, set()
        if not readinto:
            self.readinto = None  # type: ignore[assignment]

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def seek(self, off: int, whence: int = 0) -> int:
        self.pos = off if whence == 0 else len(self.data) + off if whence == 2 else self.pos + off
        return self.pos

    def tell(self) -> int:
        return self.pos

    def read(self, n: int = -1) -> bytes:
        self.reads += 1
        self.threads.add(threading.get_ident())
        n = min(n if n >= 0 else len(self.data), self.most)
        out = self.data[self.pos:self.pos + n]
        self.pos += len(out)
        return out

    def readinto(self, b) -> int:  # type: ignore[override]
        out = self.read(len(b))
        b[:len(out)] = out
        return len(out)


class Stream(io.RawIOBase):
    """A file object that cannot seek, as a pipe or a socket is."""

    def __init__(self, data: bytes) -> None:
        self.inner = io.BytesIO(data)

    def readable(self) -> bool:
        return True

    def readinto(self, b) -> int:  # type: ignore[override]
        return self.inner.readinto(b)


@pytest.mark.parametrize("name", EVERY_FORMAT)
def test_every_source_gives_the_path_document(samples, name):
    path = samples / name
    want = _read_all_text(path)
    data = path.read_bytes()
    sources = {
        "bytes": data, "bytearray": bytearray(data), "memoryview": memoryview(data),
        "writable memoryview": memoryview(bytearray(data)),
        "a slice of a memoryview": memoryview(b"xx" + data)[2:],
        "BytesIO": io.BytesIO(data), "a trickle": Trickle(data),
        "a trickle without readinto": Trickle(data, 5, readinto=False),
        "a stream": Stream(data), "a buffered stream": io.BufferedReader(Stream(data)),
        "file:// URL": path.as_uri(),
    }
    for what, source in sources.items():
        assert _read_all_text(source) == want, what
    with open(path, "rb") as f:
        f.seek(17)
        assert _read_all_text(f) == want
        assert f.tell() == 17, "the position is left where it was"
    assert m.read_all(data) == m.read_all(path)
    if name in ("six.mp3", "six.flac", "six.m4a", "plain.mp3"):
        assert m.read(memoryview(data)) == m.read(path)
        assert m.read(bytearray(data)) == m.read(path)


def test_a_url_is_read_through_fsspec(samples):
    fsspec = pytest.importorskip("fsspec")
    data = (samples / "six.flac").read_bytes()
    fs = fsspec.filesystem("memory")
    fs.pipe("/sources/six.flac", data)
    assert m.read_all("memory://sources/six.flac") == m.read_all(samples / "six.flac")
    with pytest.raises(m.FileNotFound) as e:
        m.read_all("memory://sources/gone.flac")
    assert e.value.message == "cannot open: memory://sources/gone.flac (No such file or directory)"


def test_without_fsspec_a_url_says_what_it_needs(monkeypatch):
    monkeypatch.setitem(sys.modules, "fsspec", None)
    monkeypatch.setitem(sys.modules, "fsspec.core", None)
    with pytest.raises(m.TagError) as e:
        m.read_all("s3://bucket/song.flac")
    assert e.value.message == ("reading s3://bucket/song.flac needs fsspec "
                               "(the Debian package python3-fsspec)")


def test_bytes_are_a_name_unless_they_hold_a_nul_or_outrun_any_name(samples, monkeypatch):
    monkeypatch.chdir(samples)
    assert m.read_all(b"six.mp3") == m.read_all("six.mp3")
    with pytest.raises(m.FileNotFound):
        m.read_all(b"gone.mp3")
    with pytest.raises(m.TagError) as e:
        m.read_all(b"words, not audio\0")
    assert (e.value.message, e.value.path) == ("unsupported or unrecognized format", "memory")
    with pytest.raises(m.TagError, match="unsupported or unrecognized format"):
        m.read_all(b"x" * 5000)
    with pytest.raises(m.TagError, match="unsupported or unrecognized format"):
        m.read_all(memoryview(b"six.mp3"))


def test_a_failing_file_object_fails_the_read_with_its_error_as_the_cause(samples):
    class Broken(Trickle):
        def readinto(self, b):  # type: ignore[override]
            if self.pos > 100:
                raise OSError(5, "Input/output error")
            return super().readinto(b)

    # Longer than the library's first read, so that a second one is made.
    data = (samples / "six.mp3").read_bytes() + bytes(1 << 16)
    f = Broken(data, most=1 << 20)
    with pytest.raises(m.TagError) as e:
        m.read_all(f)
    assert e.value.message.startswith("read failed: source (reading ")
    assert isinstance(e.value.__cause__, OSError) and e.value.__cause__.errno == 5
    assert f.pos == 0, "the position is given back after a failure too"
    # A file object that is shorter than it said.
    short = Trickle(data, most=1 << 20)
    short.seek = lambda off, whence=0: (len(data) + 1000 if whence == 2 else Trickle.seek(short, off))
    with pytest.raises(m.TagError, match="read failed: source ended at byte"):
        m.read_all(short)
    with open(samples / "notes.txt") as text, pytest.raises(TypeError, match="binary file object"):
        m.read_all(text)


def test_callbacks_run_on_the_calling_thread(samples):
    f = Trickle((samples / "six.ogg").read_bytes(), most=64)
    done = []
    t = threading.Thread(target=lambda: done.append(m.read_all(f)))
    t.start()
    t.join()
    assert done and f.threads == {t.ident}
    assert f.reads > 10


UPDATES = [
    {"tags": {"title": "In memory", "tracknumber": 7}},
    {"tags": {"album": "x" * 9000}},
    {"pictures": []},
    {"options": {"strip": True}},
    {},
]


@pytest.mark.parametrize("name", EVERY_FORMAT)
def test_update_bytes_gives_the_file_update_writes(samples, copy, name):
    data = (samples / name).read_bytes()
    for change in UPDATES:
        target = copy(name)
        m.update(target, **change.get("options", {}), **{k: v for k, v in change.items()
                                                          if k != "options"})
        assert m.update_bytes(data, change) == target.read_bytes(), change
        assert m.update_bytes(bytearray(data), change) == target.read_bytes(), change
    with pytest.raises(m.TagError) as e:
        m.update_bytes(data, {"tags": {"no such key": "x"}})
    assert e.value.path == "memory"


def test_update_bytes_takes_bytes_only(samples):
    with pytest.raises(TypeError, match="update takes a path"):
        m.update_bytes(samples / "six.mp3", {"tags": {"title": "x"}})  # type: ignore[arg-type]
    with pytest.raises(m.TagError, match="unsupported format for write"):
        m.update_bytes(b"words", {"tags": {"title": "x"}})
    with pytest.raises(TypeError, match="a bool"):
        m.update_bytes(b"ID3\0", {"tags": {"tracknumber": True}})


# ---- scan ------------------------------------------------------------------------------

@pytest.fixture
def tree(samples, tmp_path):
    """A tree of every sample, nested, and a tag cut short, with what a walk
    skips beside them: a text file, a link, a FIFO."""
    root = tmp_path / "tree"
    (root / "a" / "b").mkdir(parents=True)
    (root / "c").mkdir()
    for i, name in enumerate(EVERY_FORMAT):
        where = [root, root / "a", root / "a" / "b", root / "c"][i % 4]
        (where / name).write_bytes((samples / name).read_bytes())
    (root / "a" / "notes.txt").write_bytes(b"not audio\n")
    (root / "c" / "cut.mp3").write_bytes(b"ID3\x04\0\0\x7f\x7f\x7f\x7f")  # a tag cut short
    os.symlink(root / "six.mp3", root / "c" / "link.mp3")
    os.mkfifo(root / "c" / "fifo.mp3")
    return root


def _view(results):
    return sorted((os.fspath(r.source), r.ok, r.document, r.error and r.error.message)
                  for r in results)


def test_scan_walks_as_the_tool_walks(tree, samples):
    url = "memory://nowhere/six.mp3"
    got = _view(m.scan([tree, tree / "a" / "notes.txt", url], jobs=3))
    # Every regular file but the text, which the walk skips and which
    # named is told; the link and the FIFO are never taken.
    files = sorted(p for p in tree.rglob("*") if p.is_file() and not p.is_symlink()
                   and p.suffix != ".txt")
    assert len(files) == len(EVERY_FORMAT) + 1
    want = sorted([(os.fspath(p), True, m.read_all(p), None) for p in files]
                  + [(os.fspath(tree / "a" / "notes.txt"), False, None,
                      "unsupported or unrecognized format"),
                     (url, False, None, "cannot open: %s (No such file or directory)" % url)])
    assert got == want
    followed = _view(m.scan(tree, follow_links=True, batch_size=1))
    assert os.fspath(tree / "c" / "link.mp3") in [g[0] for g in followed]
    assert len(followed) == len(files) + 1
    # One path given is a list of one; results carry the error types.
    (gone,) = list(m.scan(tree / "gone.flac"))
    assert isinstance(gone.error, m.FileNotFound) and not gone.ok
    (missing,) = list(m.scan(url))
    assert isinstance(missing.error, m.FileNotFound)


def test_scan_checks_its_arguments_at_once_and_stops_when_told(tree):
    with pytest.raises(ValueError):
        m.scan(tree, jobs=0)
    with pytest.raises(ValueError):
        m.scan(tree, batch_size=0)
    it = m.scan(tree, jobs=2, batch_size=1)
    first = next(it)
    assert first.ok
    it.close()


def test_scan_on_a_local_cluster_equals_a_local_scan(tree):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=3, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        remote = list(m.scan([tree, tree / "gone.mp3"], client=client, batch_size=2))
        workers = client.run(os.getpid)
    assert _view(remote) == _view(m.scan([tree, tree / "gone.mp3"]))
    assert len(workers) == 3
    assert isinstance([r for r in remote if not r.ok and "gone" in str(r.source)][0].error,
                      m.FileNotFound)
