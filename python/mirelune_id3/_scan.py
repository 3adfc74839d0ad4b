"""Reading many files at once: :func:`scan`, on threads here or on the
workers of a Dask cluster.

The files are found where :func:`scan` is called: directories are walked
as ``mirelune-tag -r`` walks them. They are then read in batches, each
batch one task (a thread's here, a worker's on a cluster), and the results
come back as the batches finish. A worker reads its files through the same
calls as :func:`read_all`, so it needs the package and the library
installed, and the files where it can reach them: on a file system every
worker mounts at the same path, or behind a URL that fsspec opens there.
"""

import json
import operator
import os
import stat
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass
from typing import Any, Iterable, Iterator, List, Optional, Tuple, Union

from ._api import _is_url, _read_all_text
from ._errors import TagError, from_message
from ._library import lib as _lib
from ._types import Document, PathArg

# One file to read: where it is, and whether a walk found it (a file the
# walk found is skipped when it holds no audio the library knows, as the
# walk of the command-line tool skips it; one named is always told).
_Item = Tuple[Any, bool]

# What a task gives back for a file, small and plain to travel from a
# worker: the source, then the document's text, or the message and error
# number of its failure; or None for a found file that is no audio.
_Outcome = Optional[Tuple[Any, Optional[str], Optional[str], int]]

_ID3_FMT_UNKNOWN = 0
_HEAD = 72  # the first bytes that tell the six-tag formats apart


@dataclass(frozen=True)
class ScanResult:
    """What :func:`scan` found for one file.

    :attr:`source` is the path (as given, or as the walk joined it to the
    directory given) or the URL; :attr:`ok` whether it was read;
    :attr:`document` the :class:`Document`, as :func:`read_all` returns it,
    or None; :attr:`error` the :class:`TagError` (or :class:`FileError`) the
    read raised, or None.
    """
    source: Any
    ok: bool
    document: Optional[Document] = None
    error: Optional[TagError] = None


# ---- finding the files -----------------------------------------------------------

def _walk(top: Any, follow: bool, seen: set) -> Iterator[Union[_Item, ScanResult]]:
    """The files under the directory ``top`` in the byte order of their
    names; directories below are walked where they stand. Symbolic links
    met on the way are skipped unless ``follow``; FIFOs, sockets and devices
    are never opened. A directory that cannot be listed is a failure."""
    key = None
    try:
        st = os.stat(top)
        key = (st.st_dev, st.st_ino)
        if key in seen:
            return  # a loop through links
        seen.add(key)
        names = sorted(os.listdir(top), key=os.fsencode)
    except OSError as e:
        shown = os.fsdecode(top)
        yield ScanResult(top, False, None, from_message(
            "cannot read directory: %s (%s)" % (shown, e.strerror), top, (), e.errno))
        seen.discard(key)
        return
    for name in names:
        path = os.path.join(top, name)
        try:
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                if not follow:
                    continue
                st = os.stat(path)
        except OSError:
            continue  # gone meanwhile, or a link to nothing
        if stat.S_ISDIR(st.st_mode):
            yield from _walk(path, follow, seen)
        elif stat.S_ISREG(st.st_mode):
            yield (path, True)
    seen.discard(key)  # only the directories above count as a loop


def _items(sources: Any, follow: bool) -> Iterator[Union[_Item, ScanResult]]:
    if isinstance(sources, (str, bytes, os.PathLike)):
        sources = [sources]
    for s in sources:
        if _is_url(s):
            yield (s, False)
            continue
        try:
            is_dir = os.path.isdir(s)
        except (TypeError, ValueError):
            is_dir = False
        if is_dir:
            yield from _walk(s, follow, set())
        else:
            yield (s, False)


# ---- reading -------------------------------------------------------------------------

def _audio(path: Any) -> bool:
    """Whether the first bytes of the file are of a six-tag format (MP3,
    FLAC, MP4), which a walk takes even when the read fails."""
    try:
        with open(path, "rb") as f:
            head = f.read(_HEAD)
    except OSError:
        return False
    return _lib().id3_detect_fmt(head, len(head)) != _ID3_FMT_UNKNOWN


def _read_one(item: _Item) -> _Outcome:
    source, walked = item
    try:
        return (source, _read_all_text(source), None, 0)
    except TagError as e:
        if walked and not _audio(source):
            return None
        return (source, None, e.message, getattr(e, "errno", 0) or 0)


def _read_batch(batch: List[_Item]) -> List[_Outcome]:
    """Reads one batch, in order: the task a thread or a worker runs."""
    return [_read_one(item) for item in batch]


def _result(outcome: Tuple[Any, Optional[str], Optional[str], int]) -> ScanResult:
    source, text, message, number = outcome
    if text is not None:
        return ScanResult(source, True, json.loads(text), None)
    shown = source if isinstance(source, (str, bytes, os.PathLike)) else None
    return ScanResult(source, False, None, from_message(message or "", shown, (), number))


def _batches(items: List[_Item], size: int) -> List[List[_Item]]:
    return [items[i:i + size] for i in range(0, len(items), size)]


def _on_threads(items: List[_Item], jobs: int, size: int) -> Iterator[List[_Outcome]]:
    pool = ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="mirelune-id3-scan")
    try:
        for done in as_completed([pool.submit(_read_batch, b) for b in _batches(items, size)]):
            yield done.result()
    finally:
        # A caller that stops early leaves the batches not begun undone.
        pool.shutdown(wait=True, cancel_futures=True)


def _on_cluster(client: Any, items: List[_Item], size: int) -> Iterator[List[_Outcome]]:
    from distributed import as_completed as finished
    futures = client.map(_read_batch, _batches(items, size), pure=False)
    try:
        for done in finished(futures):
            yield done.result()
    finally:
        client.cancel(futures)


def scan(sources: Union[PathArg, Iterable[PathArg]], jobs: Optional[int] = None,
         client: Any = None, *, follow_links: bool = False,
         batch_size: Optional[int] = None) -> Iterator[ScanResult]:
    """Reads many files as :func:`read_all` does and yields a
    :class:`ScanResult` for each, as the reads finish.

    ``sources`` is a path or URL, or an iterable of them. A path that is a
    directory is walked as ``mirelune-tag show -r`` walks it: its entries in
    the byte order of their names, the directories below too; symbolic
    links met on the walk are skipped (followed with
    ``follow_links=True``, loops left at once); FIFOs, sockets and devices
    are never opened; and a file found there is skipped, not told, when it
    is not audio the library knows (its read fails and its first bytes are
    of no MP3, FLAC or MP4), as the tool skips it. A directory that cannot
    be listed, and every path or URL named, gets a result. The walk runs
    where :func:`scan` is called.

    The files are read in batches of ``batch_size`` (default: enough for
    about eight batches a thread or worker, at most 256 files), each
    batch one task:

    - without ``client``, on ``jobs`` threads here (default: one per
      processor), the library without the GIL;
    - with ``client``, a ``dask.distributed.Client``, on the workers of its
      cluster (``jobs`` is then not used: the workers' threads are), the
      results streamed back batch by batch as they finish
      (``distributed.as_completed``). Each worker reads through the same
      calls, so each needs the package and the library, and the files at
      the same paths (a shared file system) or behind URLs it can open
      (fsspec). Dask (Debian: python3-dask, python3-distributed) is needed
      only for this.

    Results come in the order the batches finish, those of a batch in the
    order of its files; sort by :attr:`ScanResult.source` for a stable
    order. Stopping early (leaving the loop) cancels the batches not yet
    begun.
    """
    if client is None:
        lanes = (os.cpu_count() or 1) if jobs is None else operator.index(jobs)
        if lanes < 1:
            raise ValueError("jobs takes a number from 1, not %d" % lanes)
    if batch_size is not None and operator.index(batch_size) < 1:
        raise ValueError("batch_size takes a number from 1, not %d" % batch_size)
    if client is not None:
        lanes = max(1, sum(w.get("nthreads", 1)
                           for w in client.scheduler_info().get("workers", {}).values()))
    return _scan(sources, client, lanes, batch_size, follow_links)


def _scan(sources: Any, client: Any, lanes: int, batch_size: Optional[int],
          follow: bool) -> Iterator[ScanResult]:
    found = list(_items(sources, follow))
    yield from (r for r in found if isinstance(r, ScanResult))
    items: List[_Item] = [r for r in found if not isinstance(r, ScanResult)]
    if not items:
        return
    size = batch_size or max(1, min(256, len(items) // (lanes * 8)))
    batches = _on_threads(items, min(lanes, len(items)), size) if client is None else \
        _on_cluster(client, items, size)
    for batch in batches:
        for outcome in batch:
            if outcome is not None:
                yield _result(outcome)

__all__ = ["ScanResult", "scan"]
