#!/usr/bin/python3
"""A million distinct fields in one tag: mirelune-id3's id3_read_all and
id3_update of one title (through ctypes) beside mutagen's read and save, in
Ogg Vorbis, FLAC and MP3 with ID3v2.4, in one run.

    bench/many_fields_bench.py [--dir DIR] [--fields N] [--runs R] [--library PATH]

Run it under /usr/bin/python3 (Debian's mutagen). The files (default
build/bench-many-fields) hold N fields (default 1,000,000) of N distinct
names, "F000000" ... with one-letter values, beside a title: Vorbis
comments written by mutagen into a 1-second Ogg Vorbis and a 1-second FLAC
(both made by ffmpeg; the FLAC comment block is 13 MB of the 16 MiB a
block may hold), and N TXXX frames in UTF-8 built here in front of a
1-second MP3 from ffmpeg. Made once; a directory that holds them is used
as it is.

Each figure is the best of R runs (default 3), in seconds, warm cache:
- read: id3_read_all, the document's JSON text parsed by json.loads
  (parsing shown apart); mutagen.File and every field or frame iterated.
- update: the title set to one of two values of the same length in turn:
  id3_update (a read, the plan, the read-back check, the write);
  mutagen.File, the title set, save() (no sync).
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import shutil
import struct
import subprocess
import sys
import time

import bench_common as common


def names(n: int):
    return ["F%06X" % i for i in range(n)]


def ffmpeg(out: str, args: list[str]) -> None:
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=1", "-ac", "2"] + args + [out], check=True)


def synchsafe(v: int) -> bytes:
    return bytes([(v >> 21) & 0x7F, (v >> 14) & 0x7F, (v >> 7) & 0x7F, v & 0x7F])


def make_id3(path: str, n: int) -> None:
    plain = path + ".plain.mp3"
    ffmpeg(plain, ["-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0",
                   "-write_xing", "0"])
    frames = bytearray()

    def frame(fid: bytes, content: bytes) -> None:
        frames.extend(fid + synchsafe(len(content)) + b"\0\0" + content)

    frame(b"TIT2", b"\x03Title A")
    for name in names(n):
        frame(b"TXXX", b"\x03" + name.encode() + b"\0v")
    tag = b"ID3\x04\x00\x00" + synchsafe(len(frames)) + bytes(frames)
    with open(plain, "rb") as f:
        audio = f.read()
    with open(path + ".tmp", "wb") as f:
        f.write(tag + audio)
    os.remove(plain)
    os.rename(path + ".tmp", path)


def make_vorbis(path: str, n: int, flac: bool) -> None:
    import mutagen
    tmp = path + ".tmp" + (".flac" if flac else ".ogg")
    ffmpeg(tmp, ["-c:a", "flac"] if flac else ["-c:a", "libvorbis", "-q:a", "4"])
    f = mutagen.File(tmp)
    f.tags.clear()
    f.tags.append(("TITLE", "Title A"))
    f.tags.extend((name, "v") for name in names(n))
    f.save()
    os.rename(tmp, path)


def best(runs: int, fn) -> float:
    out = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        out = min(out, time.perf_counter() - t)
    return out


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=os.path.join(common.ROOT, "build", "bench-many-fields"))
    ap.add_argument("--fields", type=int, default=1000000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--library", default=common.DEFAULT)
    a = ap.parse_args()

    import mutagen
    from mutagen.id3 import ID3, TIT2

    lib = common.load(a.library)

    os.makedirs(a.dir, exist_ok=True)
    kinds = (("Ogg Vorbis", "vorbis.ogg", lambda p: make_vorbis(p, a.fields, False)),
             ("FLAC", "flac.flac", lambda p: make_vorbis(p, a.fields, True)),
             ("MP3 ID3v2.4", "id3v24.mp3", lambda p: make_id3(p, a.fields)))
    work = a.dir + "-work"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    rows = []
    for label, name, make in kinds:
        path = os.path.join(a.dir, "%d-%s" % (a.fields, name))
        if not os.path.exists(path):
            make(path)
        encoded = path.encode()
        text = []

        def lib_read() -> None:
            p = lib.id3_read_all(encoded)
            if not p:
                raise SystemExit("%s: %s" % (path, lib.id3_last_error().decode()))
            text[:] = [ctypes.string_at(p)]
            lib.id3_free_string(p)

        def lib_parse() -> None:
            json.loads(text[0])

        def mutagen_read() -> None:
            m = mutagen.File(path)
            for _item in (m.tags.values() if isinstance(m.tags, ID3) else m.tags):
                pass

        read = best(a.runs, lib_read)
        doc = json.loads(text[0])
        shown = len(doc["native"]) + len(doc["tags"])
        if shown < a.fields:
            raise SystemExit("%s: only %d keys shown" % (path, shown))
        parse = best(a.runs, lib_parse)
        theirs = best(a.runs, mutagen_read)

        copies = {}
        for who in ("lib", "mutagen"):
            copies[who] = os.path.join(work, who + "-" + name)
            shutil.copyfile(path, copies[who])
        turn = [0]

        def lib_update() -> None:
            turn[0] += 1
            title = "Title B" if turn[0] % 2 else "Title A"
            changes = json.dumps({"tags": {"title": title}}).encode()
            if lib.id3_update(copies["lib"].encode(), changes) != 0:
                raise SystemExit("%s: %s" % (path, lib.id3_last_error().decode()))

        def mutagen_update() -> None:
            turn[0] += 1
            title = "Title B" if turn[0] % 2 else "Title A"
            m = mutagen.File(copies["mutagen"])
            if isinstance(m.tags, ID3):
                m.tags.setall("TIT2", [TIT2(encoding=3, text=[title])])
            else:
                m["title"] = [title]
            m.save()

        update = best(a.runs, lib_update)
        their_update = best(a.runs, mutagen_update)
        rows.append((label, os.path.getsize(path) / 1e6, shown, read, parse, theirs,
                     theirs / read, update, their_update))

    print("%d distinct fields in one tag: seconds, best of %d, warm cache (%d cores)"
          % (a.fields, a.runs, os.cpu_count()))
    head = ("file", "MB", "keys", "read_all", "json", "mutagen", "x", "update", "mutagen")
    print("%-12s %6s %8s | %8s %6s %8s %6s | %7s %8s" % head)
    for r in rows:
        print("%-12s %6.1f %8d | %8.3f %6.3f %8.3f %6.1f | %7.3f %8.3f" % r)
    print("read_all: id3_read_all alone; json: parsing its text; x: mutagen's read over ours")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
