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

import base64
import os
import shutil
import subprocess
import sys

import bench_common as common


def make_corpus(d: str, n: int) -> list[tuple[str, str, bool]]:
    """The files as (path, codec name, has the picture)."""
    os.makedirs(d, exist_ok=True)
    png = common.noise_png(d)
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


def main() -> int:
    a = common.arguments("bench-containers", 8)

    import mutagen
    from mutagen.asf import ASF
    from mutagen.id3 import ID3, TIT2

    lib = common.load(a.library)
    files = make_corpus(a.dir, a.files)
    work = common.fresh_dir(a.dir + "-work")
    titles = common.TITLES

    def mutagen_read(f, _):
        m = mutagen.File(f)
        for _item in (m.tags.values() if isinstance(m.tags, ID3) else m.tags):
            pass

    def mutagen_update(f, k):
        m = mutagen.File(f)
        if isinstance(m, ASF):
            m.tags["Title"] = [titles[k % 2]]
        elif isinstance(m.tags, ID3):
            m.tags.setall("TIT2", [TIT2(encoding=3, text=[titles[k % 2]])])
        else:
            m["title"] = [titles[k % 2]]
        m.save()

    readers = (common.lib_reader(lib), mutagen_read, common.taglib_read)
    writers = (("lib", common.lib_updater(lib)), ("mutagen", mutagen_update),
               ("taglib", common.taglib_updater()))
    kinds = (("Vorbis", "vorbis"), ("Opus", "opus"), ("WAV", "wav"), ("AIFF", "aiff"),
             ("WMA", "wma"), ("Ogg FLAC", "oggflac"), ("Speex", "speex"))
    rows = [common.row(label, group, readers, writers, work, a.min_time)
            for label, group in common.groups(files, kinds, " + 1 MB picture")]

    common.print_table("Ogg, WAV, AIFF, WMA: ms per file, warm cache, one thread (%d cores)" % os.cpu_count(), 24,
                       ("files", "n", "MB", "read lib", "mutagen", "TagLib", "update lib", "mutagen", "TagLib"),
                       ((9, 8, 8), (10, 8, 8)), rows)
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
