#!/usr/bin/python3
"""Reads the benchmark corpus through the Python package mirelune_id3, on
one thread and on every core, beside mutagen, and prints one table.

    bench/python_bench.py [--corpus DIR] [--min-time S] [--threads N] [--cold] [--library PATH]

Run it under /usr/bin/python3 (Debian's mutagen). The corpus is the one
bench/make_corpus makes (default build/bench-corpus); the package is the
source tree's python/, and the library the one MIRELUNE_ID3_LIBRARY or
--library names (default build/libmirelune_id3.so.0, else the loader's).

Every phase repeats whole passes over the corpus until its timed passes
reach --min-time seconds: warm (the untimed checking pass puts the files in
the page cache), or with --cold after dropping the corpus's pages from the
page cache before every pass (posix_fadvise DONTNEED on each file, untimed;
on a virtual machine the host may still cache the disk). Phases:

- mirelune_id3.read: id3_read through ctypes, the JSON text parsed into a
  dict (json.loads runs under the GIL; the library's call does not);
- mirelune_id3.read_all: the whole document, likewise;
- mutagen: mutagen.File and the six values and first picture's MIME type,
  as bench/mutagen_bench.py reads them for mirelune_bench;
- mutagen on N processes: the same in a process pool, the way a mutagen
  program gets past the GIL.

The threaded phases hand a thread pool the passes cut into slices of the
file list, so that the pool's own cost per task stays out of the figures.
"""

from __future__ import annotations

import argparse
import concurrent.futures as cf
import multiprocessing
import os
import platform
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, HERE)

import mirelune_id3  # noqa: E402
from mutagen_bench import read_tags as mutagen_read  # noqa: E402
import mutagen  # noqa: E402


def load_manifest(corpus):
    rows = []
    with open(os.path.join(corpus, "manifest.tsv"), encoding="utf-8") as fh:
        header = None
        for line in fh:
            if line.startswith("#") or not line.strip():
                continue
            fields = line.rstrip("\n").split("\t")
            if header is None:
                header = fields
                continue
            row = dict(zip(header, fields))
            row["path"] = os.path.join(corpus, row["name"])
            rows.append(row)
    return rows


# ---- what each reader returns, and whether it matches the manifest --------

def pkg_read(path):
    return mirelune_id3.read(path)


def pkg_read_all(path):
    return mirelune_id3.read_all(path)


def check_pkg_read(r, row):
    return (r["title"], r["artist"], r["album"], r["has_cover"]) == (
        row["title"], row["artist"], row["album"], True)


def check_pkg_read_all(r, row):
    t = r["tags"]
    return ([t.get("title"), t.get("artist"), t.get("album")]
            == [[row["title"]], [row["artist"]], [row["album"]]]
            and len(r["pictures"]) == 1 and r["pictures"][0]["mime"] == row["cover_mime"])


def check_mutagen(r, row):
    return r is not None and (r[0], r[1], r[2], r[6]) == (row["title"], row["artist"],
                                                          row["album"], True)


def check_pass(fn, check, rows):
    bad = 0
    for row in rows:
        try:
            ok = check(fn(row["path"]), row)
        except Exception:  # a failed read counts as a failure, whatever it raised
            ok = False
        bad += not ok
    return bad


# ---- timed phases -----------------------------------------------------------

def read_slice(fn, paths):
    for p in paths:
        fn(p)
    return len(paths)


def mutagen_slice(paths):
    return read_slice(mutagen_read, paths)


def slices(paths, n):
    """The list cut into n slices of nearly equal length (none empty)."""
    n = max(1, min(n, len(paths)))
    k, extra = divmod(len(paths), n)
    out, at = [], 0
    for i in range(n):
        size = k + (i < extra)
        out.append(paths[at:at + size])
        at += size
    return out


def evict(paths):
    """Drops the files' pages from the page cache (theirs only: the rest of
    the machine keeps its cache)."""
    for p in paths:
        fd = os.open(p, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def timed(run_pass, min_time, before=None):
    """Files per second over the timed passes only; `before` (untimed) runs
    ahead of each pass."""
    done, spent = 0, 0.0
    while spent < min_time:
        if before:
            before()
        t0 = time.perf_counter()
        done += run_pass()
        spent += time.perf_counter() - t0
    return done / spent, done


def phase_serial(fn, paths, min_time, cold):
    return timed(lambda: read_slice(fn, paths), min_time, (lambda: evict(paths)) if cold else None)


def phase_pool(pool, task, paths, workers, min_time, cold):
    # Warm, several passes make one round when the corpus is small beside
    # the pool, so that every worker gets slices of some length; cold, a
    # file read twice in a round would be warm the second time.
    rounds = 1 if cold else max(1, (workers * 4 + len(paths) - 1) // len(paths))
    work = slices(paths * rounds, workers * 4)
    list(pool.map(task, work[:workers]))  # every worker started
    return timed(lambda: sum(pool.map(task, work)), min_time,
                 (lambda: evict(paths)) if cold else None)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--corpus", default=os.path.join(ROOT, "build", "bench-corpus"))
    ap.add_argument("--min-time", type=float, default=2.0)
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1,
                    help="threads (and processes) of the parallel phases: default every core")
    ap.add_argument("--library", help="the libmirelune_id3.so.0 to use")
    ap.add_argument("--cold", action="store_true",
                    help="drop the corpus from the page cache before every pass")
    args = ap.parse_args()

    if not os.path.exists(os.path.join(args.corpus, "manifest.tsv")):
        sys.exit("python_bench: no corpus in %s: make it with bench/make_corpus" % args.corpus)
    lib = args.library or os.environ.get(mirelune_id3.ENV_VAR)
    if not lib and os.path.exists(os.path.join(ROOT, "build", mirelune_id3.SONAME)):
        lib = os.path.join(ROOT, "build", mirelune_id3.SONAME)
    mirelune_id3.load_library(lib)

    rows = load_manifest(args.corpus)
    paths = [r["path"] for r in rows]
    n = args.threads
    size = sum(int(r["bytes"]) for r in rows)
    print("corpus %s: %d files, %.0f MiB; %d cores (os.cpu_count), %d threads/processes"
          % (args.corpus, len(rows), size / 2 ** 20, os.cpu_count() or 0, n))
    print("Python %s, mirelune_id3 %s (%s), mutagen %s; %s, at least %.1f s a phase"
          % (platform.python_version(), mirelune_id3.__version__, mirelune_id3.library_path(),
             mutagen.version_string,
             "cold (the corpus evicted before each pass)" if args.cold else "warm", args.min_time))

    results = []
    fails = {
        "read": check_pass(pkg_read, check_pkg_read, rows),
        "read_all": check_pass(pkg_read_all, check_pkg_read_all, rows),
        "mutagen": check_pass(mutagen_read, check_mutagen, rows),
    }

    def add(reader, how, fail, rate_done):
        results.append((reader, how, rate_done[0], rate_done[1], fail))

    def serial(fn):
        return phase_serial(fn, paths, args.min_time, args.cold)

    def threaded(task):
        with cf.ThreadPoolExecutor(n) as pool:
            return phase_pool(pool, task, paths, n, args.min_time, args.cold)

    def processes(task):
        with cf.ProcessPoolExecutor(n, mp_context=multiprocessing.get_context("fork")) as pool:
            return phase_pool(pool, task, paths, n, args.min_time, args.cold)

    threads = "%d threads" % n
    add("mirelune_id3.read", "1 thread", fails["read"], serial(pkg_read))
    add("mirelune_id3.read", threads, fails["read"], threaded(lambda s: read_slice(pkg_read, s)))
    add("mirelune_id3.read_all", "1 thread", fails["read_all"], serial(pkg_read_all))
    add("mirelune_id3.read_all", threads, fails["read_all"],
        threaded(lambda s: read_slice(pkg_read_all, s)))
    add("mutagen", "1 thread", fails["mutagen"], serial(mutagen_read))
    add("mutagen", threads, fails["mutagen"], threaded(mutagen_slice))
    add("mutagen", "%d processes" % n, fails["mutagen"], processes(mutagen_slice))

    base = {}
    for reader, how, rate, _, _ in results:
        base.setdefault(reader, rate)
    mutagen_one = base["mutagen"]
    print()
    print("| reader | on | files/s | vs its one thread | vs mutagen, one thread | files | fail |")
    print("|---|---|---|---|---|---|---|")
    for reader, how, rate, done, fail in results:
        print("| %s | %s | %.0f | %.2f | %.1f | %d | %d |"
              % (reader, how, rate, rate / base[reader], rate / mutagen_one, done, fail))


if __name__ == "__main__":
    main()
