"""mutagen's side of the benchmark, run by mirelune_bench under /usr/bin/python3.

    mutagen_bench.py read|readall LIST --min-seconds S
                                  | --cold drop|fadvise --passes K --prime DIR
    mutagen_bench.py write LIST
    mutagen_bench.py update LIST --first-take T --min-passes K --min-seconds S

LIST has one file a line, tab-separated: for the reads the path and the
expected title, artist, album and cover flag (1/0); for `write` the path and
the new title; for `update` the path and two titles, take 0 and take 1. Everything runs in this
one process; the figures it prints (one JSON object on stdout) are its own:
seconds of the timed passes only, the deltas of its own /proc/self/io over
them, and its own peak resident size.

What a read does: mutagen.File(path), then the six values and the first
picture's MIME type from the parsed tags. mutagen always parses the whole
tag (every frame, picture bytes included) and the stream information too.
`readall` also visits every frame, comment or item of the tag (its text, or
its size when binary), every picture, and the length, bitrate, sample rate
and channels of `.info`. `write` sets one title; `update` times passes that
save the two titles in turn, pass K take T + K (mod 2), until both
--min-passes and --min-seconds are reached. Both count the
fsync and fdatasync calls made through the os module, the only way mutagen
could sync.
"""

import json
import os
import resource
import sys
import time

import mutagen
from mutagen.flac import FLAC
from mutagen.id3 import ID3, TIT2
from mutagen.mp4 import MP4, MP4Cover


def io_counters():
    out = {}
    with open("/proc/self/io", "rb") as fh:
        for line in fh.read().decode().splitlines():
            k, v = line.split(":")
            out[k.strip()] = int(v)
    return out


def first(v):
    return str(v[0]) if v else None


def read_tags(path):
    """The six values, whether there is a picture, and its MIME type."""
    f = mutagen.File(path)
    if f is None or f.tags is None:
        return None
    t = f.tags
    if isinstance(t, ID3):
        def get(k):
            fr = t.get(k)
            return str(fr.text[0]) if fr is not None and fr.text else None
        pics = t.getall("APIC")
        return (get("TIT2"), get("TPE1"), get("TALB"), get("TCON"), get("TDRC"),
                get("TRCK"), bool(pics), pics[0].mime if pics else "")
    if isinstance(f, FLAC):
        pics = f.pictures
        return (first(t.get("title")), first(t.get("artist")), first(t.get("album")),
                first(t.get("genre")), first(t.get("date")), first(t.get("tracknumber")),
                bool(pics), pics[0].mime if pics else "")
    if isinstance(f, MP4):
        trkn = t.get("trkn")
        covr = t.get("covr")
        mime = ""
        if covr:
            mime = "image/png" if covr[0].imageformat == MP4Cover.FORMAT_PNG else "image/jpeg"
        return (first(t.get("\xa9nam")), first(t.get("\xa9ART")), first(t.get("\xa9alb")),
                first(t.get("\xa9gen")), first(t.get("\xa9day")),
                "%d/%d" % trkn[0] if trkn else None, bool(covr), mime)
    return None


def read_all(path):
    """Every field and picture of the tag and the stream's figures; the
    title, artist, album, whether there is a picture and the first one's
    MIME type as read_tags gives them, then length (ms), bitrate, sample
    rate and channels."""
    f = mutagen.File(path)
    if f is None or f.tags is None or f.info is None:
        return None
    t = f.tags
    n = 0
    title = artist = album = None
    pics = []
    if isinstance(t, ID3):
        for key, frame in t.items():
            n += len(key) + len(str(frame))
        pics = [(p.mime, len(p.data)) for p in t.getall("APIC")]
        get = lambda k: str(t[k].text[0]) if k in t and t[k].text else None
        title, artist, album = get("TIT2"), get("TPE1"), get("TALB")
    elif isinstance(f, FLAC):
        for key, value in t:
            n += len(key) + len(value)
        pics = [(p.mime, len(p.data)) for p in f.pictures]
        title, artist, album = first(t.get("title")), first(t.get("artist")), first(t.get("album"))
    elif isinstance(f, MP4):
        for key, value in t.items():
            n += len(key)
            for v in value:
                n += len(v) if isinstance(v, bytes) else len(str(v))
        pics = [("image/png" if c.imageformat == MP4Cover.FORMAT_PNG else "image/jpeg", len(c))
                for c in t.get("covr", [])]
        title, artist, album = first(t.get("\xa9nam")), first(t.get("\xa9ART")), first(t.get("\xa9alb"))
    else:
        return None
    i = f.info
    audio = (int(i.length * 1000), i.bitrate, i.sample_rate, i.channels)
    return (title, artist, album, n, None, None, bool(pics), pics[0][0] if pics else "", audio)


def audio_ok(r):
    """The corpus is stereo 44.1 kHz throughout, minutes long."""
    length, bitrate, rate, channels = r[8]
    return rate == 44100 and channels == 2 and length > 1000 and bitrate > 0


READERS = {"read": read_tags, "readall": read_all, "scan": read_all}


def evict(paths, how):
    if how == "drop":
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as fh:
            fh.write("3")
    else:
        for p in paths:
            fd = os.open(p, os.O_RDONLY)
            try:
                os.fdatasync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def timed_pass(paths, reader):
    sink = 0
    fails = 0
    for p in paths:
        r = reader(p)
        if r is None:
            fails += 1
        else:
            sink += len(r[0] or "")
    return sink, fails


def do_read(rows, args, mode):
    paths = [r[0] for r in rows]
    reader = READERS[mode]
    # The untimed first pass loads every format module and checks the values
    # (a scan's files have none to check: they are only read).
    bad = 0
    if mode == "scan":
        timed_pass(paths, reader)
    for path, title, artist, album, cover in ([] if mode == "scan" else rows):
        r = reader(path)
        if r is None or r[0] != title or r[1] != artist or r[2] != album \
                or r[6] != (cover == "1") or (mode == "readall" and not audio_ok(r)):
            bad += 1
    seconds = 0.0
    passes = 0
    io0 = {}
    io_sum = {"rchar": 0, "wchar": 0, "read_bytes": 0, "write_bytes": 0}
    if args["cold"]:
        prime = [os.path.join(args["prime"], n) for n in sorted(os.listdir(args["prime"]))]
        for _ in range(args["passes"]):
            evict(paths, args["cold"])
            timed_pass(prime, reader)
            io0 = io_counters()
            t0 = time.perf_counter()
            timed_pass(paths, reader)
            seconds += time.perf_counter() - t0
            io1 = io_counters()
            for k in io_sum:
                io_sum[k] += io1[k] - io0[k]
            passes += 1
    else:
        io0 = io_counters()
        t0 = time.perf_counter()
        while True:
            timed_pass(paths, reader)
            passes += 1
            seconds = time.perf_counter() - t0
            if seconds >= args["min_seconds"]:
                break
        io1 = io_counters()
        for k in io_sum:
            io_sum[k] = io1[k] - io0[k]
    return {"files": len(paths) * passes, "passes": passes, "seconds": seconds,
            "fail": bad, **io_sum}


def count_syncs():
    """Wraps os.fsync and os.fdatasync so that calls through them count."""
    box = [0]
    for name in ("fsync", "fdatasync"):
        real = getattr(os, name)

        def counted(fd, real=real):
            box[0] += 1
            return real(fd)
        setattr(os, name, counted)
    return box


def set_title(path, title):
    f = mutagen.File(path)
    if isinstance(f.tags, ID3):
        f.tags.setall("TIT2", [TIT2(encoding=3, text=[title])])
    elif isinstance(f, MP4):
        f.tags["\xa9nam"] = [title]
    else:
        f.tags["title"] = [title]
    f.save()


def titles_bad(pairs):
    """Files whose title read back is not the one expected."""
    bad = 0
    for path, title in pairs:
        r = read_tags(path)
        if r is None or r[0] != title:
            bad += 1
    return bad


def do_write(rows):
    paths = [r[0] for r in rows]
    syncs = count_syncs()
    io0 = io_counters()
    t0 = time.perf_counter()
    for path, title in rows:
        set_title(path, title)
    seconds = time.perf_counter() - t0
    io1 = io_counters()
    nsync = syncs[0]
    return {"files": len(paths), "passes": 1, "seconds": seconds,
            "fail": titles_bad(rows), "syncs": nsync,
            **{k: io1[k] - io0[k] for k in ("rchar", "wchar", "read_bytes", "write_bytes")}}


def do_update(rows, args):
    """Passes that store the two titles in turn, from take --first-take."""
    take = lambda p: args["first_take"] + p
    syncs = count_syncs()
    io0 = io_counters()
    t0 = time.perf_counter()
    passes = 0
    seconds = 0.0
    while passes < args["min_passes"] or seconds < args["min_seconds"]:
        for path, *titles in rows:
            set_title(path, titles[take(passes) % 2])
        passes += 1
        seconds = time.perf_counter() - t0
    io1 = io_counters()
    nsync = syncs[0]
    last = [(path, titles[take(passes - 1) % 2]) for path, *titles in rows]
    return {"files": len(rows) * passes, "passes": passes, "seconds": seconds,
            "fail": titles_bad(last), "syncs": nsync,
            **{k: io1[k] - io0[k] for k in ("rchar", "wchar", "read_bytes", "write_bytes")}}


def main():
    argv = sys.argv[1:]
    mode, listfile = argv[0], argv[1]
    args = {"min_seconds": 1.0, "cold": None, "passes": 1, "min_passes": 1, "first_take": 0,
            "prime": None}
    i = 2
    while i < len(argv):
        k = argv[i].lstrip("-").replace("-", "_")
        v = argv[i + 1]
        args[k] = float(v) if k == "min_seconds" else int(v) if k in ("passes", "min_passes", "first_take") else v
        i += 2
    if args["cold"] in ("none", "off"):
        args["cold"] = None
    with open(listfile, encoding="utf-8") as fh:
        rows = [line.rstrip("\n").split("\t") for line in fh if line.strip()]
    if mode in READERS:
        out = do_read(rows, args, mode)
    elif mode == "update":
        out = do_update(rows, args)
    else:
        out = do_write(rows)
    out["maxrss_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    out["version"] = mutagen.version_string
    print(json.dumps(out))


if __name__ == "__main__":
    main()
