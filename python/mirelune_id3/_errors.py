"""The exceptions of the package, and how a library message becomes one.

Every failure is a :class:`TagError`. One whose cause is an error number
of a file (missing, not readable, a directory, a full disk) is also the
matching :class:`OSError`, so that ``except FileNotFoundError`` and
``e.errno`` work as they do for :func:`open`.

The library reports a failure as a message. Where an error number caused
it, the message ends in the file's name and ``strerror``'s text for it:
"cannot open: PATH (No such file or directory)". The text is mapped back
to the number through ``os.strerror``, which is the same C library's
``strerror`` and so gives the same text; a library that reports the
number itself (``id3_last_errno``) is asked instead.
"""

import errno
import os
import re
from typing import Any, Dict, Iterable, Optional, Tuple, Type


class TagError(Exception):
    """A call of the library failed.

    ``str(error)`` and :attr:`message` are the library's message for the
    failure (as ``id3_last_error()`` gives it); :attr:`path` is the file the
    call was about, as it was given.
    """

    def __init__(self, message: str, path: Optional[Any] = None) -> None:
        super().__init__(message)
        self.message: str = message
        self.path = path


class FileError(TagError, OSError):
    """A failure whose cause is an error number of a file: a
    :class:`TagError` and an :class:`OSError` at once.

    :attr:`errno` and :attr:`strerror` are the error and its text;
    :attr:`filename` is the file the error was about, as the caller gave
    it where it is one of the call's own paths (the file itself, a picture
    file to add), else as the message names it. ``str(error)`` stays the
    library's message. The subclasses below match Python's own for the
    same numbers; other numbers (a read-only file system, an I/O error)
    raise this class itself.
    """

    def __init__(self, message: str, path: Optional[Any] = None, errno: int = 0,
                 filename: Optional[Any] = None) -> None:
        OSError.__init__(self, errno, os.strerror(errno), filename)
        self.message = message
        self.path = path

    def __str__(self) -> str:
        return self.message

    def __repr__(self) -> str:
        return "%s(%r)" % (type(self).__name__, self.message)

    def __reduce__(self):
        return type(self), (self.message, self.path, self.errno, self.filename)


class FileNotFound(FileError, FileNotFoundError):
    """The file, or a directory on its way, does not exist (ENOENT)."""


class PermissionDenied(FileError, PermissionError):
    """The caller may not read or write the file (EACCES, EPERM)."""


class IsADirectory(FileError, IsADirectoryError):
    """The path names a directory (EISDIR)."""


class NotADirectory(FileError, NotADirectoryError):
    """A component on the way to the file is no directory (ENOTDIR)."""


class NoSpace(FileError):
    """The file system, or the user's quota, is full (ENOSPC, EDQUOT).
    Python has no subclass of :class:`OSError` for these."""


_CLASS_OF: Dict[int, Type[FileError]] = {
    errno.ENOENT: FileNotFound,
    errno.EACCES: PermissionDenied,
    errno.EPERM: PermissionDenied,
    errno.EISDIR: IsADirectory,
    errno.ENOTDIR: NotADirectory,
    errno.ENOSPC: NoSpace,
    errno.EDQUOT: NoSpace,
}

# The messages whose parenthesised tail is strerror's text for the file
# named before it. Other messages may end in parentheses that hold
# something else entirely ("unknown tag key 'x' (use ...)"), so only these
# are looked at. A text holds no parenthesis, so the tail is the last
# parenthesised group, whatever the path holds.
_ERRNO_MESSAGE = re.compile(
    r"\A(?:cannot open|cannot write|read failed|write failed|cannot read picture): "
    r"(?P<path>.*) \((?P<text>[^()]+)\)\Z", re.S)


def _texts() -> Dict[str, int]:
    return {os.strerror(n): n for n in sorted(errno.errorcode)}


_errno_of_text = _texts()


def _errno_of(text: str) -> int:
    global _errno_of_text
    n = _errno_of_text.get(text)
    if n is None:
        # The program may have switched the language of messages since the
        # table was made; strerror speaks the current one.
        _errno_of_text = _texts()
        n = _errno_of_text.get(text, 0)
    return n


def _shown(path: Any) -> str:
    """A path as the library's message shows it."""
    p = os.fspath(path)
    b = os.fsencode(p) if isinstance(p, str) else p
    return b.decode("utf-8", "replace")


def from_message(message: str, path: Optional[Any], others: Iterable[Any] = (),
                 number: Optional[int] = None) -> TagError:
    """The exception for a failed call about ``path``: a :class:`FileError`
    subclass where an error number caused it, else a :class:`TagError`.

    ``others`` are the call's other paths, for :attr:`FileError.filename`;
    ``number`` is the error number when the library tells it (0 for none),
    None to read it from the message.
    """
    match = _ERRNO_MESSAGE.match(message)
    if number is None:
        number = _errno_of(match.group("text")) if match else 0
    if not number:
        return TagError(message, path)
    filename: Optional[Any] = None
    if match:
        named = match.group("path")
        filename = named
        for candidate in ((path,) if path is not None else ()) + tuple(others):
            if _shown(candidate) == named:
                filename = os.fspath(candidate)
                break
    elif path is not None:
        filename = os.fspath(path)
    return _CLASS_OF.get(number, FileError)(message, path, number, filename)


__all__: Tuple[str, ...] = ("TagError", "FileError", "FileNotFound", "PermissionDenied",
                            "IsADirectory", "NotADirectory", "NoSpace", "from_message")
