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

import os
import shutil
import struct
import subprocess
import sys

import bench_common as common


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
    png = common.noise_png(d)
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


def main() -> int:
    a = common.arguments("bench-apev2", 8)

    import mutagen
    from mutagen.apev2 import APEv2
    from mutagen.id3 import ID3, TIT2

    lib = common.load(a.library)
    files = make_corpus(a.dir, a.files)
    work = common.fresh_dir(a.dir + "-work")
    titles = common.TITLES

    def mutagen_read(f, _):
        m = mutagen.File(f)
        for _item in (m.tags.values() if m.tags is not None else ()):
            pass
        if f.endswith(".mp3"):
            for _item in APEv2(f).values():
                pass

    def mutagen_update(f, k):
        if f.endswith(".mp3"):
            t = ID3(f)
            t.setall("TIT2", [TIT2(encoding=3, text=[titles[k % 2]])])
            t.save()
        else:
            t = APEv2(f)
            t["Title"] = titles[k % 2]
            t.save()

    readers = (common.lib_reader(lib), mutagen_read, common.taglib_read)
    writers = (("lib", common.lib_updater(lib)), ("mutagen", mutagen_update),
               ("taglib", common.taglib_updater()))
    kinds = (("WavPack", "wavpack"), ("Musepack SV8", "musepack"), ("TrueAudio", "tta"),
             ("Monkey's Audio", "ape"), ("MP3 + APEv2", "mp3"))
    rows = [common.row(label, group, readers, writers, work, a.min_time)
            for label, group in common.groups(files, kinds, " + 700 KB picture")]

    common.print_table("APEv2 formats: ms per file, warm cache, one thread (%d cores)" % os.cpu_count(), 32,
                       ("files", "n", "MB", "read lib", "mutagen", "TagLib", "update lib", "mutagen", "TagLib"),
                       ((9, 8, 8), (10, 8, 8)), rows)
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
