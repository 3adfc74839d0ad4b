#!/usr/bin/python3
"""Matroska and WebM side by side: mirelune-id3's id3_read_all and
id3_update (through ctypes) beside mkvtoolnix (mkvextract, mkvpropedit)
and ffprobe, over files this script makes with ffmpeg and mkvmerge, and one
table printed. TagLib 1.13 (Debian's) and mutagen do not read Matroska.

    bench/matroska_bench.py [--dir DIR] [--files N] [--min-time S] [--library PATH]

The corpus (default build/bench-matroska) is N files of each kind (default
8): 4 minutes of sine as Opus (96 kbit/s) in .mka by ffmpeg (Tags in front
of the clusters), as FLAC in .mka by mkvmerge (Tags and Cues behind them),
and as Vorbis in .webm by ffmpeg, each with ffmpeg's tags or a Tags XML
given by mkvpropedit; every other .mka carries a 700 KB noise PNG as a
cover.png attachment. Made once; a directory that holds them is used as
it is.

Phases, each repeated over the whole file list until --min-time seconds:
- read: mirelune id3_read_all (the whole document, JSON parsed); ffprobe
  -show_format -show_streams, and mkvextract tags, one process per file
  (which is how they are used; their start-up is most of their time);
- update: a title set to one of two values of the same length in turn:
  id3_update (in place under its journal, three syncs, after the first
  pass gave the files room); mkvpropedit setting the same TITLE through a
  Tags XML (no sync).
Warm page cache throughout; figures are milliseconds per file.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from containers_bench import timed  # noqa: E402  the same phases, the same clock

TAGS_XML = """<?xml version="1.0"?>
<Tags><Tag><Targets><TargetTypeValue>30</TargetTypeValue></Targets>
<Simple><Name>TITLE</Name><String>%s</String></Simple>
<Simple><Name>ARTIST</Name><String>Artist</String></Simple>
</Tag></Tags>
"""


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_corpus(d: str, n: int) -> list[tuple[str, str, bool]]:
    """The files as (path, kind, has the picture)."""
    os.makedirs(d, exist_ok=True)
    png = os.path.join(d, "noise.png")
    if not os.path.exists(png):
        run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
             "color=c=gray:s=480x480,noise=alls=100:allf=u", "-frames:v", "1",
             "-c:v", "png", "-f", "image2", png])
    files = []
    for kind, ext in (("opus", "mka"), ("flac", "mka"), ("vorbis", "webm")):
        for i in range(n):
            path = os.path.join(d, "%s%02d.%s" % (kind, i, ext))
            pic = bool(i % 2) and ext == "mka"
            files.append((path, kind, pic))
            if os.path.exists(path):
                continue
            tmp = path + ".tmp." + ext
            sine = ["-f", "lavfi", "-i", "sine=frequency=%d:duration=240" % (300 + 20 * i), "-ac", "2"]
            meta = ["-metadata", "title=Title %02d" % i, "-metadata", "artist=Artist",
                    "-metadata", "album=Album", "-metadata", "date=2024",
                    "-metadata", "track=%d/%d" % (i + 1, n)]
            attach = ["-attach", png, "-metadata:s:t", "mimetype=image/png"] if pic else []
            if kind == "opus":
                run(["ffmpeg", "-v", "error", "-y"] + sine + ["-c:a", "libopus", "-b:a", "96k"] + meta +
                    attach + [tmp])
            elif kind == "vorbis":
                run(["ffmpeg", "-v", "error", "-y"] + sine + ["-c:a", "libvorbis", "-q:a", "4"] + meta + [tmp])
            else:
                flac = path + ".flac"
                run(["ffmpeg", "-v", "error", "-y"] + sine + ["-c:a", "flac", flac])
                run(["mkvmerge", "-q", "-o", tmp, flac])
                os.unlink(flac)
                xml = path + ".xml"
                open(xml, "w").write(TAGS_XML % ("Title %02d" % i))
                args = ["mkvpropedit", "-q", tmp, "--tags", "global:" + xml]
                if pic:
                    args += ["--attachment-name", "cover.png", "--attachment-mime-type", "image/png",
                             "--add-attachment", png]
                run(args)
                os.unlink(xml)
            os.rename(tmp, path)
    return files


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=os.path.join(ROOT, "build", "bench-matroska"))
    ap.add_argument("--files", type=int, default=8)
    ap.add_argument("--min-time", type=float, default=1.0)
    ap.add_argument("--library", default=os.path.join(ROOT, "build", "libmirelune_id3.so.0"))
    a = ap.parse_args()

    lib = ctypes.CDLL(a.library)
    lib.id3_read_all.restype = ctypes.c_void_p
    lib.id3_read_all.argtypes = [ctypes.c_char_p]
    lib.id3_free_string.argtypes = [ctypes.c_void_p]
    lib.id3_update.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.id3_last_error.restype = ctypes.c_char_p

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

    def ffprobe_read(f, _):
        out = subprocess.run(["ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", f],
                             check=True, capture_output=True).stdout
        json.loads(out)

    def mkvextract_read(f, _):
        subprocess.run(["mkvextract", f, "tags", "-"], check=True, capture_output=True)

    titles = ("Take A", "Take B")
    xmls = []
    for t in titles:
        x = os.path.join(work, t.replace(" ", "_") + ".xml")
        open(x, "w").write(TAGS_XML % t)
        xmls.append(x)

    def lib_update(f, k):
        if lib.id3_update(f.encode(), json.dumps({"tags": {"title": titles[k % 2]}}).encode()) != 0:
            raise SystemExit("%s: %s" % (f, lib.id3_last_error().decode()))

    def mkvpropedit_update(f, k):
        run(["mkvpropedit", "-q", f, "--tags", "global:" + xmls[k % 2]])

    rows = []
    for name, kind in (("Opus .mka (ffmpeg)", "opus"), ("FLAC .mka (mkvmerge)", "flac"),
                       ("Vorbis .webm (ffmpeg)", "vorbis")):
        for pics in (False, True):
            group = [f for f, c, p in files if c == kind and p == pics]
            if not group:
                continue
            label = "%s%s" % (name, " + 700 KB cover" if pics else "")
            r = [label, len(group), sum(os.path.getsize(f) for f in group) / len(group) / 1e6]
            for fn in (lib_read, ffprobe_read, mkvextract_read):
                r.append(timed(group, fn, a.min_time))
            for who, fn in (("lib", lib_update), ("mkvpropedit", mkvpropedit_update)):
                copies = []
                for f in group:
                    c = os.path.join(work, who + "-" + os.path.basename(f))
                    shutil.copyfile(f, c)
                    copies.append(c)
                for c in copies:  # the first save gives the files room
                    fn(c, 1)
                r.append(timed(copies, fn, a.min_time))
            rows.append(r)

    print("Matroska, WebM: ms per file, warm cache, one thread (%d cores)" % os.cpu_count())
    head = ("files", "n", "MB", "read lib", "ffprobe", "mkvextract", "update lib", "mkvpropedit")
    print("%-36s %3s %6s | %9s %8s %10s | %10s %11s" % head)
    for r in rows:
        print("%-36s %3d %6.1f | %9.3f %8.3f %10.3f | %10.3f %11.3f" % tuple(r))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
