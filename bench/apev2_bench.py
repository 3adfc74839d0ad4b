#!/usr/bin/python3
"""The APEv2-tagged formats side by side: mirelune-id3's id3_read_all and
id3_update (through ctypes), mutagen and TagLib (Debian's python3-taglib),
over files this script makes, and one table printed.

    bench/apev2_bench.py [--dir DIR] [--files N] [--min-time S] [--library PATH]

Run it under /usr/bin/python3 (Debian's mutagen and TagLib bindings). The
corpus (default build/bench-apev2) is N files of each kind (default 8):
30 seconds of stereo sine as WavPack (wavpack), Musepack SV8 (mpcenc),
TrueAudio (ffmpeg) and Monkey's Audio (its 3.99 layout built here with
noise for frames: no encoder is packaged), and 4 minutes of MP3 (ffmpeg,
ID3v2.4) with mp3gain's APEv2 items. Each carries an APEv2 tag written by
mutagen (title, artist, album, ReplayGain); every other file also a
700 KB noise PNG as "Cover Art (Front)" (the MP3s: in the ID3v2 tag).
Made once; a directory that holds them is used as it is.

Phases, each repeated over the whole file list until --min-time seconds:
- read: mirelune id3_read_all (the whole document, JSON parsed);
  mutagen (mutagen.File, and APEv2 for the MP3s) and every item;
  taglib.File and its property map;
- update: a title set to one of two values of the same length in turn, so
  every pass changes every file: id3_update (in place under its journal,
  three syncs, after the first pass gave the tag room); mutagen's save
  (no sync); TagLib's save (no sync).
Warm page cache throughout; figures are milliseconds per file. TagLib 1.13
reads no APEv2 tag in TrueAudio files: its column shows its ID3 reader.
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

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def monkeys_file(path: str, seconds: int) -> None:
    """A Monkey's Audio 3.99 file: descriptor, header, seek table, frames
    of noise (decoders would refuse them; taggers read the headers)."""
    blocks = 73728 * 4
    samples = 44100 * seconds
    frames = (samples + blocks - 1) // blocks
    final = samples - (frames - 1) * blocks
    frame_bytes = 44100 * 4 * blocks // 44100 // 2  # about half of the PCM
    first = 52 + 24 + 4 * frames
    table = b"".join(struct.pack("<I", first + i * frame_bytes) for i in range(frames))
    desc = b"MAC " + struct.pack("<HHIIIIIII", 3990, 0, 52, 24, 4 * frames, 0, frames * frame_bytes, 0, 0) + bytes(16)
    head = struct.pack("<HHIIIHHI", 2000, 32, blocks, final, frames, 16, 2, 44100)
    with open(path, "wb") as f:
        f.write(desc + head + table + os.urandom(frames * frame_bytes))


def make_corpus(d: str, n: int) -> list[tuple[str, str, bool]]:
    """The files as (path, kind, has the picture)."""
    os.makedirs(d, exist_ok=True)
    png = os.path.join(d, "noise.png")
    if not os.path.exists(png):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=gray:s=480x480,noise=alls=100:allf=u", "-frames:v", "1",
                        "-c:v", "png", "-f", "image2", png], check=True)
    from mutagen.apev2 import APEv2, APEValue, BINARY
    files = []
    for kind, ext, seconds in (("wavpack", "wv", 30), ("musepack", "mpc", 30), ("tta", "tta", 30),
                               ("ape", "ape", 30), ("mp3", "mp3", 240)):
        for i in range(n):
            path = os.path.join(d, "%s%02d.%s" % (kind, i, ext))
            files.append((path, kind, bool(i % 2)))
            if os.path.exists(path):
                continue
            tmp = path + ".tmp." + ext
            wav = path + ".wav"
            src = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                   "sine=frequency=%d:duration=%d" % (300 + 20 * i, seconds), "-ac", "2"]
            if kind == "wavpack":
                subprocess.run(src + [wav], check=True)
                subprocess.run(["wavpack", "-q", "-y", wav, "-o", tmp], check=True)
            elif kind == "musepack":
                subprocess.run(src + [wav], check=True)
                subprocess.run(["mpcenc", "--silent", "--overwrite", wav, tmp], check=True)
            elif kind == "tta":
                subprocess.run(src + ["-map_metadata", "-1", "-fflags", "+bitexact", "-c:a", "tta", tmp], check=True)
            elif kind == "ape":
                monkeys_file(tmp, seconds)
            else:
                subprocess.run(src + ["-c:a", "libmp3lame", "-b:a", "192k", "-metadata", "title=Title %02d" % i,
                                      "-metadata", "artist=Artist", tmp], check=True)
            if os.path.exists(wav):
                os.unlink(wav)
            t = APEv2()
            if kind != "mp3":
                t["Title"] = "Title %02d" % i
                t["Artist"] = "Artist"
                t["Album"] = "Album"
                if i % 2:
                    t["Cover Art (Front)"] = APEValue(b"cover.png\x00" + open(png, "rb").read(), BINARY)
            t["REPLAYGAIN_TRACK_GAIN"] = "-6.50 dB"
            t["REPLAYGAIN_TRACK_PEAK"] = "0.912"
            t["MP3GAIN_MINMAX"] = "100,200"
            t.save(tmp)
            if kind == "mp3" and i % 2:
                from mutagen.id3 import ID3, APIC
                tags = ID3(tmp)
                tags.add(APIC(encoding=3, mime="image/png", type=3, desc="front", data=open(png, "rb").read()))
                tags.save()
            os.rename(tmp, path)
    return files


def timed(files, fn, min_time):
    passes, spent = 0, 0.0
    while spent < min_time or passes < 2:
        t = time.perf_counter()
        for f in files:
            fn(f, passes)
        spent += time.perf_counter() - t
        passes += 1
    return spent / passes / len(files) * 1000


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=os.path.join(ROOT, "build", "bench-apev2"))
    ap.add_argument("--files", type=int, default=8)
    ap.add_argument("--min-time", type=float, default=1.0)
    ap.add_argument("--library", default=os.path.join(ROOT, "build", "libmirelune_id3.so.0"))
    a = ap.parse_args()

    import mutagen
    import taglib
    from mutagen.apev2 import APEv2
    from mutagen.id3 import ID3, TIT2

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

    def mutagen_read(f, _):
        m = mutagen.File(f)
        for _item in (m.tags.values() if m.tags is not None else ()):
            pass
        if f.endswith(".mp3"):
            for _item in APEv2(f).values():
                pass

    def taglib_read(f, _):
        t = taglib.File(f)
        dict(t.tags)
        t.close()

    titles = ("Take A", "Take B")

    def lib_update(f, k):
        if lib.id3_update(f.encode(), json.dumps({"tags": {"title": titles[k % 2]}}).encode()) != 0:
            raise SystemExit("%s: %s" % (f, lib.id3_last_error().decode()))

    def mutagen_update(f, k):
        if f.endswith(".mp3"):
            t = ID3(f)
            t.setall("TIT2", [TIT2(encoding=3, text=[titles[k % 2]])])
            t.save()
        else:
            t = APEv2(f)
            t["Title"] = titles[k % 2]
            t.save()

    def taglib_update(f, k):
        t = taglib.File(f)
        t.tags["TITLE"] = [titles[k % 2]]
        t.save()
        t.close()

    rows = []
    for name, kind in (("WavPack", "wavpack"), ("Musepack SV8", "musepack"), ("TrueAudio", "tta"),
                       ("Monkey's Audio", "ape"), ("MP3 + APEv2", "mp3")):
        for pics in (False, True):
            group = [f for f, c, p in files if c == kind and p == pics]
            label = "%s%s" % (name, " + 700 KB picture" if pics else "")
            r = [label, len(group), sum(os.path.getsize(f) for f in group) / len(group) / 1e6]
            for fn in (lib_read, mutagen_read, taglib_read):
                r.append(timed(group, fn, a.min_time))
            for who, fn in (("lib", lib_update), ("mutagen", mutagen_update), ("taglib", taglib_update)):
                copies = []
                for f in group:
                    c = os.path.join(work, who + "-" + os.path.basename(f))
                    shutil.copyfile(f, c)
                    copies.append(c)
                for c in copies:  # the first save gives the tags room
                    fn(c, 1)
                r.append(timed(copies, fn, a.min_time))
            rows.append(r)

    print("APEv2 formats: ms per file, warm cache, one thread (%d cores)" % os.cpu_count())
    head = ("files", "n", "MB", "read lib", "mutagen", "TagLib", "update lib", "mutagen", "TagLib")
    print("%-32s %3s %6s | %9s %8s %8s | %10s %8s %8s" % head)
    for r in rows:
        print("%-32s %3d %6.1f | %9.3f %8.3f %8.3f | %10.3f %8.3f %8.3f" % tuple(r))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
