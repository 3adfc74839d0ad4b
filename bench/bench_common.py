"""What the bench scripts share: the library's calls through ctypes, the
noise picture their corpora carry, the clock over a file list, the readers
and writers of mirelune-id3 and TagLib, and the table they print.

The scripts run under /usr/bin/python3 (Debian's mutagen and TagLib
bindings) and import this file from their own folder."""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import shutil
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT = os.path.join(ROOT, "build", "libmirelune_id3.so.0")

# Two titles of the same length, set in turn, so that every pass changes
# every file and none of them has to grow after the first.
TITLES = ("Take A", "Take B")


# ---- the library ---------------------------------------------------------------------

def load(path: str = DEFAULT) -> ctypes.CDLL:
    """The library at `path` with id3_read_all, id3_free_string,
    id3_update and id3_last_error typed."""
    lib = ctypes.CDLL(path)
    lib.id3_read_all.restype = ctypes.c_void_p
    lib.id3_read_all.argtypes = [ctypes.c_char_p]
    lib.id3_free_string.argtypes = [ctypes.c_void_p]
    lib.id3_update.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.id3_last_error.restype = ctypes.c_char_p
    return lib


def lib_reader(lib: ctypes.CDLL):
    """A reader(path, pass) that takes the whole document and parses its JSON."""
    def lib_read(f, _):
        p = lib.id3_read_all(f.encode())
        if not p:
            raise SystemExit("%s: %s" % (f, lib.id3_last_error().decode()))
        json.loads(ctypes.string_at(p).decode())
        lib.id3_free_string(p)
    return lib_read


def lib_updater(lib: ctypes.CDLL, titles=TITLES):
    """A writer(path, pass) that sets the title of the pass through id3_update."""
    def lib_update(f, k):
        if lib.id3_update(f.encode(), json.dumps({"tags": {"title": titles[k % 2]}}).encode()) != 0:
            raise SystemExit("%s: %s" % (f, lib.id3_last_error().decode()))
    return lib_update


# ---- TagLib (python3-taglib) ---------------------------------------------------------

def taglib_reads(f: str) -> bool:
    """Whether TagLib opens the file at all."""
    import taglib
    try:
        taglib.File(f).close()
        return True
    except OSError:
        return False


def taglib_read(f, _):
    import taglib
    t = taglib.File(f)
    dict(t.tags)
    t.close()


def taglib_updater(titles=TITLES):
    def taglib_update(f, k):
        import taglib
        t = taglib.File(f)
        t.tags["TITLE"] = [titles[k % 2]]
        t.save()
        t.close()
    return taglib_update


# ---- the corpus ----------------------------------------------------------------------

def arguments(corpus: str, files: int) -> argparse.Namespace:
    """--dir (default build/CORPUS), --files, --min-time and --library."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=os.path.join(ROOT, "build", corpus))
    ap.add_argument("--files", type=int, default=files)
    ap.add_argument("--min-time", type=float, default=1.0)
    ap.add_argument("--library", default=DEFAULT)
    return ap.parse_args()


def noise_png(d: str) -> str:
    """DIR/noise.png, 480x480 of noise (about 700 KB: PNG cannot shrink it),
    made once."""
    png = os.path.join(d, "noise.png")
    if not os.path.exists(png):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=gray:s=480x480,noise=alls=100:allf=u", "-frames:v", "1",
                        "-c:v", "png", "-f", "image2", png], check=True)
    return png


def fresh_dir(d: str) -> str:
    """`d`, emptied: the scratch space for the copies the writers change."""
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def groups(files, kinds, picture: str):
    """(label, paths) for each kind without and then with the picture, from
    `files` as (path, kind, has the picture); kinds are (name, kind)."""
    for name, kind in kinds:
        for pics in (False, True):
            group = [f for f, c, p in files if c == kind and p == pics]
            if group:
                yield "%s%s" % (name, picture if pics else ""), group


# ---- the clock -----------------------------------------------------------------------

def timed(files, fn, min_time):
    """Milliseconds per file of fn(path, pass) over whole passes of `files`,
    repeated for at least min_time seconds and two passes."""
    passes, spent = 0, 0.0
    while spent < min_time or passes < 2:
        t = time.perf_counter()
        for f in files:
            fn(f, passes)
        spent += time.perf_counter() - t
        passes += 1
    return spent / passes / len(files) * 1000


def timed_update(group, work: str, who: str, fn, min_time, remove: bool = False):
    """timed() of the writer `fn` over copies of `group` in `work`, after one
    untimed pass that gives the files the room they need; with `remove` the
    copies go again afterwards."""
    copies = []
    for f in group:
        c = os.path.join(work, who + "-" + os.path.basename(f))
        shutil.copyfile(f, c)
        copies.append(c)
    for c in copies:
        fn(c, 1)
    ms = timed(copies, fn, min_time)
    if remove:
        for c in copies:
            os.unlink(c)
    return ms


def row(label: str, group, readers, writers, work: str, min_time, remove: bool = False) -> list:
    """[label, files, mean MB, the readers' figures..., the writers'...]:
    readers are fn(path, pass), writers (name, fn); a None in place of a
    fn is a tool that does not read the format (its cell says n/a)."""
    r = [label, len(group), sum(os.path.getsize(f) for f in group) / len(group) / 1e6]
    for fn in readers:
        r.append(timed(group, fn, min_time) if fn is not None else None)
    for who, fn in writers:
        r.append(timed_update(group, work, who, fn, min_time, remove) if fn is not None else None)
    return r


# ---- the table -----------------------------------------------------------------------

def cell(v, width: int) -> str:
    return ("%" + str(width) + ".3f") % v if v is not None else ("%" + str(width) + "s") % "n/a"


def print_table(title: str, label_width: int, head, widths, rows) -> None:
    """The title, then the head and rows in columns: the label, files and MB,
    then one group of figures a phase, `widths` giving each group's widths."""
    names = iter(head[3:])
    print(title)
    print(("%-" + str(label_width) + "s %3s %6s") % tuple(head[:3]) +
          "".join(" | " + " ".join(("%" + str(w) + "s") % next(names) for w in ws) for ws in widths))
    for r in rows:
        cells = iter(r[3:])
        print(("%-" + str(label_width) + "s %3d %6.1f") % tuple(r[:3]) +
              "".join(" | " + " ".join(cell(next(cells), w) for w in ws) for ws in widths))
