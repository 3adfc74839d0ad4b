"""Calls from many threads at once: each gets its own results and its own
messages, and a call waiting inside the library does not hold the GIL."""

from __future__ import annotations

import fcntl
import os
import struct
import time
from concurrent.futures import ThreadPoolExecutor

import mirelune_id3 as m
from conftest import mutagen_view

WORKERS = 16


def test_parallel_reads_match_serial_ones_and_failures_keep_their_own_message(samples, copy,
                                                                              tmp_path):
    files = [copy(name, "%d-%s" % (i, name)) for i in range(8)
             for name in ("six.mp3", "six.flac", "six.m4a", "plain.mp3")]
    missing = [tmp_path / ("missing-%d.mp3" % i) for i in range(64)]
    want = {f: (m.read(f), m.read_all(f)) for f in files}

    def job(path):
        try:
            return path, (m.read(path), m.read_all(path))
        except m.TagError as e:
            return path, e.message

    work = (files + missing) * 4
    with ThreadPoolExecutor(WORKERS) as pool:
        results = list(pool.map(job, work))
    for path, got in results:
        if path in want:
            assert got == want[path], path
        else:
            # Read in the failing call's own thread, the message names its
            # own path, never another thread's.
            assert got == "cannot open: %s (No such file or directory)" % path


def test_parallel_updates_of_different_files_all_land(copy):
    files = [copy(name, "%d-%s" % (i, name)) for i in range(12) for name in ("six.mp3", "six.flac")]

    def job(i_f):
        i, f = i_f
        # The six-tag write rebuilds the tag, so it goes first.
        m.write(f, {"album": "Album %d" % i})
        m.update(f, tags={"title": "Title %d" % i, "albumartist": ["AA %d" % i]})
        return i

    with ThreadPoolExecutor(WORKERS) as pool:
        assert sorted(pool.map(job, enumerate(files))) == list(range(len(files)))
    for i, f in enumerate(files):
        seen = mutagen_view(f)
        assert (seen["title"], seen["album"], seen["albumartist"]) == (
            "Title %d" % i, "Album %d" % i, "AA %d" % i)


def test_a_call_waiting_in_the_library_lets_other_threads_run(copy):
    # A write waits for the file's lock. Were the GIL held meanwhile, this
    # thread could never release the lock and the test would hang.
    f = copy("six.mp3")
    fd = os.open(f, os.O_RDWR)
    # The writers' lock: an open file description lock for writing (a
    # process's plain POSIX lock would go when the library closes its own
    # descriptor of the file).
    def ofd_lock(kind):
        fcntl.fcntl(fd, fcntl.F_OFD_SETLKW, struct.pack("=hh4xqqi4x", kind, os.SEEK_SET, 0, 0, 0))
    try:
        ofd_lock(fcntl.F_WRLCK)
        with ThreadPoolExecutor(1) as pool:
            pending = pool.submit(m.write, f, {"title": "After the lock"})
            time.sleep(0.3)
            assert not pending.done()
            assert mutagen_view(f)["title"] != "After the lock"
            ofd_lock(fcntl.F_UNLCK)
            assert pending.result(timeout=60) is None
    finally:
        os.close(fd)
    assert mutagen_view(f)["title"] == "After the lock"
