#!/usr/bin/python3
"""Ogg Vorbis, Ogg Opus, WAV, AIFF, WMA, Ogg FLAC and Ogg Speex side by side: mirelune-id3's
id3_read_all and id3_update (through ctypes), mutagen and TagLib (Debian's
python3-taglib), over files this script makes with ffmpeg, and one table
printed.

    bench/containers_bench.py [--dir DIR] [--files N] [--min-time S] [--library PATH]

Run it under /usr/bin/python3 (Debian's mutagen and TagLib bindings). The
corpus (default build/bench-containers) is N files of each kind (default 8):
4 minutes of sine for Vorbis (-q 4), Opus (96 kbit/s), WMA (wmav2, 128
kbit/s) and Speex (16 kHz mono), 30 seconds of 16-bit stereo PCM for WAV,
AIFF and Ogg FLAC, with ffmpeg's tags (WAV: LIST/INFO) and an ID3 chunk
from mutagen for WAV and AIFF; every other file carries a 700 KB noise PNG
(Ogg: a METADATA_BLOCK_PICTURE comment, about 1 MB of base64 over many
pages; WAV/AIFF: an APIC frame; WMA: a WM/Picture in the Metadata
Library), added by mutagen. Made once; a directory that holds them is used
as it is.

Phases, each repeated over the whole file list until --min-time seconds:
- read: mirelune id3_read_all (the whole document, JSON parsed);
  mutagen.File and every comment; taglib.File and its tags;
- update: a title set to one of two values of the same length in turn, so
  every pass changes every file: id3_update (in place under its journal,
  three syncs, after the first pass gave the files room); mutagen's save
  (no sync); TagLib's save (no sync).
Warm page cache throughout; figures are milliseconds per file.
"""

from __future__ import annotations

import argparse
import base64
import ctypes
import json
import os
import shutil
import subprocess
import sys
import time

import bench_library

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def make_corpus(d: str, n: int) -> list[tuple[str, str, bool]]:
    """The files as (path, codec name, has the picture)."""
    os.makedirs(d, exist_ok=True)
    png = os.path.join(d, "noise.png")
    if not os.path.exists(png):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=gray:s=480x480,noise=alls=100:allf=u", "-frames:v", "1",
                        "-c:v", "png", "-f", "image2", png], check=True)
    files = []
    for codec, ext, args, seconds in (("vorbis", "ogg", ["-c:a", "libvorbis", "-q:a", "4"], 240),
                                      ("opus", "opus", ["-c:a", "libopus", "-b:a", "96k"], 240),
                                      ("wav", "wav", ["-c:a", "pcm_s16le"], 30),
                                      ("aiff", "aiff", ["-c:a", "pcm_s16be"], 30),
                                      ("wma", "wma", ["-c:a", "wmav2", "-b:a", "128k"], 240),
                                      ("oggflac", "oga", ["-c:a", "flac", "-f", "ogg"], 30),
                                      ("speex", "spx", ["-c:a", "libspeex", "-ar", "16000", "-ac", "1",
                                                        "-f", "ogg"], 240)):
        for i in range(n):
            path = os.path.join(d, "%s%02d.%s" % (codec, i, ext))
            files.append((path, codec, bool(i % 2)))
            if os.path.exists(path):
                continue
            tmp = path + ".tmp." + ext
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "sine=frequency=%d:duration=%d" % (300 + 20 * i, seconds), "-ac", "2"] + args +
                           ["-metadata", "title=Title %02d" % i, "-metadata", "artist=Artist",
                            "-metadata", "album=Album", "-metadata", "date=2024",
                            "-metadata", "track=%d/%d" % (i + 1, n), tmp], check=True)
            if codec in ("wav", "aiff"):
                import mutagen
                from mutagen import id3
                f = mutagen.File(tmp)
                if f.tags is None:
                    f.add_tags()
                f.tags.add(id3.TIT2(encoding=3, text=["Title %02d" % i]))
                f.tags.add(id3.TPE1(encoding=3, text=["Artist"]))
                f.tags.add(id3.TALB(encoding=3, text=["Album"]))
                if i % 2:
                    f.tags.add(id3.APIC(encoding=3, mime="image/png", type=3, desc="front",
                                        data=open(png, "rb").read()))
                f.save()
            elif codec == "wma" and i % 2:
                import struct
                from mutagen import asf
                f = asf.ASF(tmp)
                data = open(png, "rb").read()
                f["WM/Picture"] = [asf.ASFByteArrayAttribute(
                    bytes([3]) + struct.pack("<I", len(data)) + "image/png\0".encode("utf-16-le") +
                    "front\0".encode("utf-16-le") + data)]
                f.save()
            elif i % 2 and codec != "wma":
                import mutagen
                from mutagen.flac import Picture
                f = mutagen.File(tmp)
                p = Picture()
                p.type, p.mime, p.desc = 3, "image/png", "front"
                p.data = open(png, "rb").read()
                f["METADATA_BLOCK_PICTURE"] = [base64.b64encode(p.write()).decode()]
                f.save()
            os.rename(tmp, path)
    return files


def timed(files, fn, min_time):
    passes, spent = 0, 0.0
    while spent < min_time or passes < 2:
        t = time.perf_counter()
        for i, f in enumerate(files):
            fn(f, passes)
        spent += time.perf_counter() - t
        passes += 1
    return spent / passes / len(files) * 1000


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=os.path.join(ROOT, "build", "bench-containers"))
    ap.add_argument("--files", type=int, default=8)
    ap.add_argument("--min-time", type=float, default=1.0)
    ap.add_argument("--library", default=bench_library.DEFAULT)
    a = ap.parse_args()

    import mutagen
    import taglib

    lib = bench_library.load(a.library)

    files = make_corpus(a.dir, a.files)
    work = a.dir + "-work"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    def lib_read(f, _):
        p = lib.id3_read_all(f.encode())
        if not p:
            raise SystemExit("%s: %s" % (f, lib.id3_last_error().decode()))
        json.loads(ctypes.string_at(p).decode())
        lib.id3_free_string(p)

    from mutagen.id3 import ID3, TIT2

    def mutagen_read(f, _):
        m = mutagen.File(f)
        for _item in (m.tags.values() if isinstance(m.tags, ID3) else m.tags):
            pass

    def taglib_read(f, _):
        t = taglib.File(f)
        dict(t.tags)
        t.close()

    titles = ("Take A", "Take B")

    def lib_update(f, k):
        if lib.id3_update(f.encode(), json.dumps({"tags": {"title": titles[k % 2]}}).encode()) != 0:
            raise SystemExit("%s: %s" % (f, lib.id3_last_error().decode()))

    from mutagen.asf import ASF

    def mutagen_update(f, k):
        m = mutagen.File(f)
        if isinstance(m, ASF):
            m.tags["Title"] = [titles[k % 2]]
        elif isinstance(m.tags, ID3):
            m.tags.setall("TIT2", [TIT2(encoding=3, text=[titles[k % 2]])])
        else:
            m["title"] = [titles[k % 2]]
        m.save()

    def taglib_update(f, k):
        t = taglib.File(f)
        t.tags["TITLE"] = [titles[k % 2]]
        t.save()
        t.close()

    rows = []
    for name, codec in (("Vorbis", "vorbis"), ("Opus", "opus"), ("WAV", "wav"), ("AIFF", "aiff"),
                        ("WMA", "wma"), ("Ogg FLAC", "oggflac"), ("Speex", "speex")):
        for pics in (False, True):
            group = [f for f, c, p in files if c == codec and p == pics]
            label = "%s%s" % (name, " + 1 MB picture" if pics else "")
            r = [label, len(group), sum(os.path.getsize(f) for f in group) / len(group) / 1e6]
            for fn in (lib_read, mutagen_read, taglib_read):
                r.append(timed(group, fn, a.min_time))
            for who, fn in (("lib", lib_update), ("mutagen", mutagen_update), ("taglib", taglib_update)):
                copies = []
                for f in group:
                    c = os.path.join(work, who + "-" + os.path.basename(f))
                    shutil.copyfile(f, c)
                    copies.append(c)
                for c in copies:  # the first save gives the files room
                    fn(c, 1)
                r.append(timed(copies, fn, a.min_time))
            rows.append(r)

    print("Ogg, WAV, AIFF, WMA: ms per file, warm cache, one thread (%d cores)" % os.cpu_count())
    head = ("files", "n", "MB", "read lib", "mutagen", "TagLib", "update lib", "mutagen", "TagLib")
    print("%-24s %3s %6s | %9s %8s %8s | %10s %8s %8s" % head)
    for r in rows:
        print("%-24s %3d %6.1f | %9.3f %8.3f %8.3f | %10.3f %8.3f %8.3f" % tuple(r))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
