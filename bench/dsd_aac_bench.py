#!/usr/bin/python3
"""DSF, DSDIFF and raw AAC (ADTS) side by side: mirelune-id3's id3_read_all
and id3_update (through ctypes), mutagen and TagLib (Debian's
python3-taglib), over files this script makes, and one table printed.

    bench/dsd_aac_bench.py [--dir DIR] [--files N] [--min-time S] [--library PATH]

Run it under /usr/bin/python3 (Debian's mutagen and TagLib bindings). The
corpus (default build/bench-dsd-aac) is N files of each kind (default 6):
30 seconds of DSD64 stereo for DSF and DSDIFF (21 MB each; no Debian
package encodes DSD, so the script lays the files out itself after the
published layouts, DSDIFF with a DIIN title), 4 minutes of sine for ADTS
(ffmpeg, 128 kbit/s); each gets an ID3v2 tag from mutagen (DSF: at the
metadata pointer; DSDIFF: an "ID3 " chunk; ADTS: in front), and every
other file a 700 KB noise PNG in it. Made once; a directory that holds
them is used as it is.

Phases, each repeated over the whole file list until --min-time seconds:
- read: mirelune id3_read_all (the whole document, JSON parsed);
  mutagen (mutagen.File, for ADTS the AAC info and the ID3 tag) and every
  frame; TagLib's taglib.File, where it reads the format at all;
- update: a title set to one of two values of the same length in turn,
  so every pass changes every file: id3_update (in place under its
  journal, three syncs, after the first pass gave the files room);
  mutagen's save (no sync); TagLib's save (no sync).
TagLib 1.13 reads none of the three formats: its columns say so. Warm
page cache throughout; figures are milliseconds per file.
"""

from __future__ import annotations

import os
import shutil
import struct
import subprocess
import sys

import bench_common as common

SECONDS = 30
RATE = 2822400


def dsd_bytes(n: int) -> bytes:
    """Sample bytes that are not silence, made quickly."""
    unit = bytes((i * 37 + 11) & 0xFF for i in range(4096))
    return (unit * (n // len(unit) + 1))[:n]


def make_dsf(path: str) -> None:
    samples = RATE * SECONDS
    block = 4096
    blocks = (samples + block * 8 - 1) // (block * 8)
    data = dsd_bytes(blocks * block * 2)
    fmt = b"fmt " + struct.pack("<QIIIIIIQII", 52, 1, 0, 2, 2, RATE, 1, samples, block, 0)
    chunk = b"data" + struct.pack("<Q", 12 + len(data))
    size = 28 + len(fmt) + len(chunk) + len(data)
    with open(path, "wb") as f:
        f.write(b"DSD " + struct.pack("<QQQ", 28, size, 0) + fmt + chunk)
        f.write(data)


def dff_chunk(cid: bytes, body: bytes) -> bytes:
    return cid + struct.pack(">Q", len(body)) + body + (b"\0" if len(body) & 1 else b"")


def make_dff(path: str) -> None:
    data = dsd_bytes(RATE // 8 * 2 * SECONDS)
    prop = b"SND " + dff_chunk(b"FS  ", struct.pack(">I", RATE)) + \
        dff_chunk(b"CHNL", struct.pack(">H", 2) + b"SLFTSRGT") + \
        dff_chunk(b"CMPR", b"DSD " + bytes([14]) + b"not compressed" + b"\0")
    title = b"Diin title"
    diin = dff_chunk(b"DIIN", dff_chunk(b"DITI", struct.pack(">I", len(title)) + title))
    head = b"DSD " + dff_chunk(b"FVER", struct.pack(">I", 0x01050000)) + dff_chunk(b"PROP", prop)
    sound = b"DSD " + struct.pack(">Q", len(data))
    size = len(head) + len(sound) + len(data) + len(diin)
    with open(path, "wb") as f:
        f.write(b"FRM8" + struct.pack(">Q", size) + head + sound)
        f.write(data)
        f.write(diin)


def make_corpus(d: str, n: int) -> list[tuple[str, str, bool]]:
    """The files as (path, kind, has the picture)."""
    os.makedirs(d, exist_ok=True)
    png = common.noise_png(d)
    from mutagen.id3 import ID3, TIT2, TPE1, TALB, APIC
    import mutagen
    files = []
    for kind, ext in (("dsf", "dsf"), ("dsdiff", "dff"), ("adts", "aac")):
        for i in range(n):
            path = os.path.join(d, "%s%02d.%s" % (kind, i, ext))
            files.append((path, kind, bool(i % 2)))
            if os.path.exists(path):
                continue
            tmp = path + ".tmp." + ext
            if kind == "dsf":
                make_dsf(tmp)
            elif kind == "dsdiff":
                make_dff(tmp)
            else:
                subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "sine=frequency=%d:duration=240" % (300 + 20 * i), "-ac", "2",
                                "-c:a", "aac", "-b:a", "128k", "-f", "adts", tmp], check=True)
            frames = [TIT2(encoding=3, text=["Title %02d" % i]), TPE1(encoding=3, text=["Artist"]),
                      TALB(encoding=3, text=["Album"])]
            if i % 2:
                frames.append(APIC(encoding=3, mime="image/png", type=3, desc="front",
                                   data=open(png, "rb").read()))
            if kind == "adts":
                t = ID3()
                for fr in frames:
                    t.add(fr)
                t.save(tmp)
            else:
                f = mutagen.File(tmp)
                f.add_tags()
                for fr in frames:
                    f.tags.add(fr)
                f.save()
            os.rename(tmp, path)
    return files


def main() -> int:
    a = common.arguments("bench-dsd-aac", 6)

    import mutagen
    from mutagen.aac import AAC
    from mutagen.id3 import ID3, TIT2

    lib = common.load(a.library)
    files = make_corpus(a.dir, a.files)
    work = common.fresh_dir(a.dir + "-work")
    titles = common.TITLES

    def mutagen_read(f, _):
        if f.endswith(".aac"):
            AAC(f).info
            tags = ID3(f)
        else:
            tags = mutagen.File(f).tags
        for _frame in tags.values():
            pass

    def mutagen_update(f, k):
        if f.endswith(".aac"):
            t = ID3(f)
            t.setall("TIT2", [TIT2(encoding=3, text=[titles[k % 2]])])
            t.save(f)
        else:
            m = mutagen.File(f)
            m.tags.setall("TIT2", [TIT2(encoding=3, text=[titles[k % 2]])])
            m.save()

    lib_read, lib_update, taglib_update = common.lib_reader(lib), common.lib_updater(lib), common.taglib_updater()
    rows = []
    for label, group in common.groups(files, (("DSF", "dsf"), ("DSDIFF", "dsdiff"), ("ADTS", "adts")),
                                      " + 700 KB picture"):
        tl = common.taglib_reads(group[0])
        rows.append(common.row(label, group, (lib_read, mutagen_read, common.taglib_read if tl else None),
                               (("lib", lib_update), ("mutagen", mutagen_update),
                                ("taglib", taglib_update if tl else None)),
                               work, a.min_time, remove=True))

    common.print_table("DSF, DSDIFF, ADTS: ms per file, warm cache, one thread (%d cores)" % os.cpu_count(), 26,
                       ("files", "n", "MB", "read lib", "mutagen", "TagLib", "update lib", "mutagen", "TagLib"),
                       ((9, 8, 8), (10, 8, 8)), rows)
    print("n/a: TagLib 1.13 does not read the format")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
