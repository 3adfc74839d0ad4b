#!/usr/bin/python3
"""What a read asks of a source that is not a local file, and how fast a
scan of many files goes on threads and on a Dask cluster, beside mutagen.

    bench/sources_bench.py [--dir DIR] [--copies N] [--min-time S] [--library PATH]

Run it under /usr/bin/python3 (Debian's mutagen, dask and distributed).
The corpus (default build/bench-sources) is one file of each format, made
once by ffmpeg (four minutes of noise, so that the sizes are real; a 300 KB
cover where the format carries one; MP4 with "moov" before and after the
media data), the DSF and DSDIFF files of bench/dsd_aac_bench.py, and a
sparse 1 GB FLAC: the metadata of the corpus's FLAC and then a hole.

Table 1, per file: its size, and what a read of the whole document asks of
a file object that counts: the calls and the bytes, for mirelune-id3's
read_all (through the callback source, id3_read_all_source) and for
mutagen.File over the same object. Each mirelune call is one range a
store would serve (one HTTP range request, one object-store GET).

Table 2: files per second for mirelune_id3.scan over a tree of --copies
hard links of each file (warm page cache), on one thread, on one thread a
processor, and on a distributed.LocalCluster of 3 and of one worker process
a processor (one thread each), beside mutagen.File on one thread.
"""

from __future__ import annotations

import argparse
import io
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, HERE)

GB = 1000 * 1000 * 1000


# ---- the corpus ----------------------------------------------------------------------

FORMATS = [
    # name, file, ffmpeg output arguments, takes a cover
    ("MP3 (ID3v2.3, ID3v1)", "a.mp3", ["-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3",
                                       "-write_id3v1", "1"], True),
    ("FLAC", "a.flac", ["-c:a", "flac"], True),
    ("M4A, moov first", "first.m4a", ["-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart",
                                      "-f", "ipod"], True),
    ("M4A, moov last", "last.m4a", ["-c:a", "aac", "-b:a", "128k", "-f", "ipod"], True),
    ("Ogg Vorbis", "a.ogg", ["-c:a", "libvorbis", "-q:a", "4"], False),
    ("Opus", "a.opus", ["-c:a", "libopus", "-b:a", "96k"], False),
    ("Ogg FLAC", "a.oga", ["-c:a", "flac", "-f", "ogg"], False),
    ("Speex", "a.spx", ["-c:a", "libspeex", "-ar", "16000", "-ac", "1", "-f", "ogg"], False),
    ("WAV (LIST INFO)", "a.wav", ["-c:a", "pcm_s16le"], False),
    ("AIFF (ID3)", "a.aiff", ["-c:a", "pcm_s16be", "-write_id3v2", "1"], False),
    ("WMA", "a.wma", ["-c:a", "wmav2", "-b:a", "128k"], False),
    ("AAC (ADTS)", "a.aac", ["-c:a", "aac", "-b:a", "128k", "-f", "adts"], False),
    ("Matroska (FLAC)", "a.mka", ["-c:a", "flac"], True),
    ("WebM (Vorbis)", "a.webm", ["-c:a", "libvorbis", "-q:a", "4"], False),
]


def make_corpus(d: str) -> list:
    """(name, path) of every file, made where missing."""
    os.makedirs(d, exist_ok=True)
    cover = os.path.join(d, "cover.png")
    ff = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
    if not os.path.exists(cover):
        subprocess.run(ff + ["-f", "lavfi", "-i", "color=c=gray:s=320x320,noise=alls=100:allf=u",
                             "-frames:v", "1", "-c:v", "png", "-f", "image2", cover], check=True)
    out = []
    for name, file, args, with_cover in FORMATS:
        path = os.path.join(d, file)
        out.append((name, path))
        if os.path.exists(path):
            continue
        seconds = 30 if file.endswith((".wav", ".aiff", ".flac", ".oga", ".mka")) else 240
        cmd = ff + ["-f", "lavfi", "-i", "anoisesrc=d=%d:c=pink:a=0.3" % seconds, "-ac", "2"]
        if with_cover:
            cmd += ["-i", cover, "-map", "0:a", "-map", "1:v", "-c:v", "copy",
                    "-disposition:v", "attached_pic"]
        tmp = os.path.join(d, "tmp-" + file)  # ffmpeg tells the format by the name
        cmd += args + ["-metadata", "title=Title", "-metadata", "artist=Artist",
                       "-metadata", "album=Album", "-metadata", "track=3/9", tmp]
        subprocess.run(cmd, check=True)
        os.rename(tmp, path)
    import dsd_aac_bench as dsd
    from mutagen.id3 import APIC, TIT2
    import mutagen
    for name, file, make in (("DSF", "a.dsf", dsd.make_dsf), ("DSDIFF", "a.dff", dsd.make_dff)):
        path = os.path.join(d, file)
        out.append((name, path))
        if os.path.exists(path):
            continue
        tmp = os.path.join(d, "tmp-" + file)
        make(tmp)
        f = mutagen.File(tmp)
        f.add_tags()
        f.tags.add(TIT2(encoding=3, text=["Title"]))
        f.tags.add(APIC(encoding=3, mime="image/png", type=3, desc="", data=open(cover, "rb").read()))
        f.save()
        os.rename(tmp, path)
    big = os.path.join(d, "sparse-1GB.flac")
    out.append(("FLAC, 1 GB sparse", big))
    if not os.path.exists(big):
        data = open(os.path.join(d, "a.flac"), "rb").read()
        at, last = 4, False
        while not last:  # the metadata blocks: the audio begins after the last
            last = bool(data[at] & 0x80)
            at += 4 + int.from_bytes(data[at + 1:at + 4], "big")
        with open(big + ".tmp", "wb") as f:
            f.write(data[:at + 4096])
            f.truncate(GB)
        os.rename(big + ".tmp", big)
    return out


# ---- counting ------------------------------------------------------------------------

class Counting(io.RawIOBase):
    """A file read through seek and readinto (or read), each counted."""

    def __init__(self, path: str) -> None:
        self.f = open(path, "rb", buffering=0)
        self.calls = 0
        self.bytes = 0

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def seek(self, off: int, whence: int = 0) -> int:
        return self.f.seek(off, whence)

    def tell(self) -> int:
        return self.f.tell()

    def readinto(self, b) -> int:  # type: ignore[override]
        self.calls += 1
        n = self.f.readinto(b)
        self.bytes += n or 0
        return n

    def close(self) -> None:
        self.f.close()
        super().close()


def human(n: float) -> str:
    for unit, size in (("GB", 1e9), ("MB", 1e6), ("KB", 1e3)):
        if n >= size:
            return "%.1f %s" % (n / size, unit)
    return "%d B" % n


def table_ranges(files: list) -> None:
    import mirelune_id3 as m
    import mutagen
    print("Table 1: what one read of the whole document asks of a file object")
    print("%-22s %10s | %6s %10s | %6s %10s" % ("file", "size", "calls", "bytes", "calls", "bytes"))
    print("%-22s %10s | %17s | %17s" % ("", "", "mirelune-id3", "mutagen.File"))
    for name, path in files:
        size = os.path.getsize(path)
        f = Counting(path)
        m.read_all(f)
        ours = (f.calls, f.bytes)
        f.close()
        g = Counting(path)
        try:
            read = mutagen.File(g) is not None
            theirs = "%6d %10s" % (g.calls, human(g.bytes)) if read else "%17s" % "(not read)"
        except Exception as e:  # a format mutagen cannot take from a file object
            theirs = "%17s" % ("(%s)" % type(e).__name__)[:17]
        g.close()
        print("%-22s %10s | %6d %10s | %s" % (name, human(size), ours[0], human(ours[1]), theirs))
    print()


# ---- scans ---------------------------------------------------------------------------

def make_tree(d: str, files: list, copies: int) -> tuple:
    tree = os.path.join(d, "tree-%d" % copies)
    small = [p for _, p in files if os.path.getsize(p) < GB]
    if not os.path.isdir(tree):
        os.makedirs(tree + ".tmp", exist_ok=True)
        for i in range(copies):
            sub = os.path.join(tree + ".tmp", "%03d" % i)
            os.makedirs(sub, exist_ok=True)
            for p in small:
                os.link(p, os.path.join(sub, os.path.basename(p)))
        os.rename(tree + ".tmp", tree)
    return tree, copies * len(small)


def rate(fn, n: int, min_time: float) -> float:
    fn()  # warm: the page cache, the workers' imports
    passes, spent = 0, 0.0
    while spent < min_time or passes < 2:
        t = time.perf_counter()
        got = fn()
        spent += time.perf_counter() - t
        passes += 1
        assert got == n, (got, n)
    return n * passes / spent


def table_scans(tree: str, n: int, min_time: float) -> None:
    import mirelune_id3 as m
    import mutagen
    cores = os.cpu_count() or 1
    rows = [("scan, 1 thread", lambda: sum(r.ok for r in m.scan(tree, jobs=1))),
            ("scan, %d threads" % cores, lambda: sum(r.ok for r in m.scan(tree, jobs=cores)))]
    paths = [os.path.join(dp, f) for dp, _, fs in os.walk(tree) for f in fs]

    def mutagen_all() -> int:
        for p in paths:  # the formats it does not know cost it a look too
            mutagen.File(p)
        return n

    rows.append(("mutagen.File, 1 thread", mutagen_all))
    print("Table 2: files a second over %d files (%s), warm page cache, %d processors"
          % (n, tree, cores))
    for name, fn in rows:
        print("%-36s %10.0f" % (name, rate(fn, n, min_time)))
    try:
        import distributed
    except ImportError:
        print("(distributed is not installed: no cluster rows)")
        return
    for workers in (3, cores):
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            name = "scan, LocalCluster of %d processes" % workers
            print("%-36s %10.0f" % (name, rate(
                lambda: sum(r.ok for r in m.scan(tree, client=client)), n, min_time)))
    print()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--dir", default=os.path.join(ROOT, "build", "bench-sources"))
    ap.add_argument("--copies", type=int, default=200)
    ap.add_argument("--min-time", type=float, default=2.0)
    ap.add_argument("--library", default=os.path.join(ROOT, "build"))
    a = ap.parse_args()
    # The cluster's worker processes find the package and the library too.
    os.environ.setdefault("MIRELUNE_ID3_LIBRARY", a.library)
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [os.path.join(ROOT, "python")] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    files = make_corpus(a.dir)
    table_ranges(files)
    tree, n = make_tree(a.dir, files, a.copies)
    table_scans(tree, n, a.min_time)


if __name__ == "__main__":
    main()
