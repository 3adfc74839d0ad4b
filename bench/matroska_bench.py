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

import json
import os
import shutil
import subprocess
import sys

import bench_common as common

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
    png = common.noise_png(d)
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
    a = common.arguments("bench-matroska", 8)

    lib = common.load(a.library)
    files = make_corpus(a.dir, a.files)
    work = common.fresh_dir(a.dir + "-work")

    def ffprobe_read(f, _):
        out = subprocess.run(["ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", f],
                             check=True, capture_output=True).stdout
        json.loads(out)

    def mkvextract_read(f, _):
        subprocess.run(["mkvextract", f, "tags", "-"], check=True, capture_output=True)

    xmls = []
    for t in common.TITLES:
        x = os.path.join(work, t.replace(" ", "_") + ".xml")
        open(x, "w").write(TAGS_XML % t)
        xmls.append(x)

    def mkvpropedit_update(f, k):
        run(["mkvpropedit", "-q", f, "--tags", "global:" + xmls[k % 2]])

    readers = (common.lib_reader(lib), ffprobe_read, mkvextract_read)
    writers = (("lib", common.lib_updater(lib)), ("mkvpropedit", mkvpropedit_update))
    kinds = (("Opus .mka (ffmpeg)", "opus"), ("FLAC .mka (mkvmerge)", "flac"), ("Vorbis .webm (ffmpeg)", "vorbis"))
    rows = [common.row(label, group, readers, writers, work, a.min_time)
            for label, group in common.groups(files, kinds, " + 700 KB cover")]

    common.print_table("Matroska, WebM: ms per file, warm cache, one thread (%d cores)" % os.cpu_count(), 36,
                       ("files", "n", "MB", "read lib", "ffprobe", "mkvextract", "update lib", "mkvpropedit"),
                       ((9, 8, 10), (10, 11)), rows)
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
