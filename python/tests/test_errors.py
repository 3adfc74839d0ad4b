"""Failures: TagError with the library's own message and the path it was
about, the file left as it was; arguments the C interface cannot carry are
refused in Python before any call."""

from __future__ import annotations

import errno
import json
import os
import pickle
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import mirelune_id3 as m

# (what is called, on which sample, the library's message). "OUT" stands
# for a fresh output path, "SELF" for the file itself.
LIBRARY_FAILURES = [
    ("read", "missing.mp3", None, "cannot open: {f} (No such file or directory)"),
    ("read", "notes.txt", None, "unsupported or unrecognized format"),
    ("read_all", "notes.txt", None, "unsupported or unrecognized format"),
    ("read_all", "missing.flac", None, "cannot open: {f} (No such file or directory)"),
    ("write", "six.m4a", {"title": "x"}, "MP4/m4a write unsupported (read-only)"),
    ("write", "notes.txt", {"title": "x"}, "unsupported format for write"),
    ("set_cover", "six.m4a", "cover.png", "cover set unsupported for this format"),
    ("set_cover", "six.mp3", "missing.png", "cannot open: {a} (No such file or directory)"),
    ("extract_cover", "plain.mp3", "OUT", "no cover art"),
    ("extract_cover", "six.mp3", "SELF", "cannot write cover: output is the source file"),
    ("extract_picture", "six.flac", (1, "OUT"), "no such picture"),
    ("extract_picture", "six.flac", (-1, "OUT"), "no such picture"),
    ("extract_picture", "six.flac", (2 ** 40, "OUT"), "no such picture"),
    ("update", "six.m4a", {"tags": {"bpm": "0120"}},
     "cannot update: bpm must be a whole number in MP4 (0120)"),
    ("update", "notes.txt", {"tags": {"title": "x"}}, "unsupported format for write"),
    ("update", "six.mp3", {"tags": {"colour": "red"}},
     "unknown tag key 'colour' (use \"native\" for format fields)"),
    ("update", "six.mp3", {"tags": {"title": 7}},
     "'title' takes an array of strings, one string or null"),
    ("update", "six.flac", {"colour": True}, "unknown option 'colour'"),
    ("update", "six.flac", {"id3_version": "2.5"}, "option 'id3_version' takes \"2.3\" or \"2.4\""),
    ("update", "six.flac", {"pictures": [{"keep": 3}]},
     "picture 0: no picture 3 to keep (the file has 1)"),
    ("update", "six.flac", {"pictures": [{"file": "missing.png"}]},
     "cannot read picture: {a} (No such file or directory)"),
    ("recover", "missing.mp3", None, "cannot open: {f} (No such file or directory)"),
]


def _call(fn, f, arg, tmp_path, samples):
    out = str(tmp_path / "out.bin")
    if fn in ("read", "read_all", "recover"):
        return getattr(m, fn)(f)
    if fn == "write":
        return m.write(f, arg)
    if fn == "set_cover":
        return m.set_cover(f, samples / arg if arg != "missing.png" else tmp_path / arg)
    if fn == "extract_cover":
        return m.extract_cover(f, f if arg == "SELF" else out)
    if fn == "extract_picture":
        return m.extract_picture(f, arg[0], out)
    kwargs = dict(arg)
    pictures = kwargs.pop("pictures", None)
    if pictures and "file" in pictures[0]:
        pictures = [{"file": tmp_path / pictures[0]["file"]}]
    return m.update(f, tags=kwargs.pop("tags", None), pictures=pictures, **kwargs)


@pytest.mark.parametrize("fn,name,arg,message", LIBRARY_FAILURES)
def test_failures_carry_the_library_message(samples, tmp_path, fn, name, arg, message):
    f = tmp_path / name
    if (samples / name).exists():
        f.write_bytes((samples / name).read_bytes())
    before = f.read_bytes() if f.exists() else None
    with pytest.raises(m.TagError) as e:
        _call(fn, f, arg, tmp_path, samples)
    a = tmp_path / "missing.png"
    assert str(e.value) == e.value.message == message.format(f=f, a=a)
    assert e.value.path == f
    assert (f.read_bytes() if f.exists() else None) == before
    assert not (tmp_path / "out.bin").exists()


def test_the_message_of_a_bytes_path_names_it_as_given(tmp_path):
    raw = os.fsencode(tmp_path) + b"/gone \xff.mp3"
    with pytest.raises(m.TagError) as e:
        m.read(raw)
    # Shown with U+FFFD for the byte that is not UTF-8.
    assert e.value.message == "cannot open: %s (No such file or directory)" % raw.decode(
        "utf-8", "replace")
    assert e.value.path == raw


def test_a_success_after_a_failure_raises_nothing(samples, tmp_path):
    with pytest.raises(m.TagError):
        m.read(tmp_path / "missing.mp3")
    assert m.read(samples / "six.mp3")["format"] == "mp3"
    assert m.batch([tmp_path / "missing.mp3"], {"title": "x"}) == 0


@pytest.mark.parametrize("call,error", [
    (lambda s, t: m.read(str(s / "six.mp3") + "\0.flac"), ValueError),
    (lambda s, t: m.read(b"six\0.mp3"), ValueError),
    (lambda s, t: m.extract_cover(s / "six.mp3", "out\0"), ValueError),
    (lambda s, t: m.read(None), TypeError),
    (lambda s, t: m.read(42), TypeError),
    (lambda s, t: m.extract_picture(s / "six.mp3", 0.5, t / "o"), TypeError),
    (lambda s, t: m.extract_picture(s / "six.mp3", "0", t / "o"), TypeError),
    # A JSON text holds Unicode only: names that are not UTF-8 and lone
    # surrogates cannot travel in one.
    (lambda s, t: m.batch([b"caf\xe9.mp3"], {"title": "x"}), ValueError),
    (lambda s, t: m.batch([os.fsdecode(b"caf\xe9.mp3")], {"title": "x"}), ValueError),
    (lambda s, t: m.update(s / "six.mp3", pictures=[{"file": b"caf\xe9.png"}]), ValueError),
    (lambda s, t: m.update(s / "six.mp3", tags={"title": "\udcff"}), ValueError),
])
def test_arguments_the_interface_cannot_carry_are_refused_before_the_call(samples, tmp_path,
                                                                          call, error):
    before = (samples / "six.mp3").read_bytes()
    with pytest.raises(error):
        call(samples, tmp_path)
    assert (samples / "six.mp3").read_bytes() == before
    assert not (tmp_path / "o").exists()


# ---- failures caused by an error number ---------------------------------------

# (call, the OSError subclass, its errno, the call's path and the file the
# error is about (its filename), the message). {F} is a file (missing for
# the calls that read it first), {D} a directory, {P} a missing picture.
MISSING = "cannot open: {F} (No such file or directory)"
OS_FAILURES = [
    (call, FileNotFoundError, errno.ENOENT, "{F}", "{F}", MISSING)
    for call in ("read", "read_all", "update", "recover", "read_picture")
] + [
    ("read_all_dir", IsADirectoryError, errno.EISDIR, "{D}", "{D}", "cannot open: {D} (Is a directory)"),
    ("read_dir", IsADirectoryError, errno.EISDIR, "{D}", "{D}", "cannot open: {D} (Is a directory)"),
    ("update_under_file", NotADirectoryError, errno.ENOTDIR, "{F}/x.mp3", "{F}/x.mp3",
     "cannot open: {F}/x.mp3 (Not a directory)"),
    ("update_missing_picture", FileNotFoundError, errno.ENOENT, "{F}", "{P}",
     "cannot read picture: {P} (No such file or directory)"),
    ("set_cover_missing_image", FileNotFoundError, errno.ENOENT, "{F}", "{P}",
     "cannot open: {P} (No such file or directory)"),
]
FILE_EXISTS = {"update_under_file", "update_missing_picture", "set_cover_missing_image"}


def _os_call(what, f, d, p):
    return {
        "read": lambda: m.read(f),
        "read_all": lambda: m.read_all(f),
        "update": lambda: m.update(f, tags={"title": "x"}),
        "recover": lambda: m.recover(f),
        "read_picture": lambda: m.read_picture(f, 0),
        "read_all_dir": lambda: m.read_all(d),
        "read_dir": lambda: m.read(d),
        "update_under_file": lambda: m.update(os.path.join(f, "x.mp3"), tags={"title": "x"}),
        "update_missing_picture": lambda: m.update(f, pictures=[{"file": p}]),
        "set_cover_missing_image": lambda: m.set_cover(f, p),
    }[what]()


@pytest.mark.parametrize("what,oserror,number,path,filename,message", OS_FAILURES)
def test_an_errno_failure_is_also_the_matching_oserror(copy, tmp_path, what, oserror, number,
                                                         path, filename, message):
    f = copy("six.mp3", "f.mp3") if what in FILE_EXISTS else tmp_path / "gone.flac"
    d = tmp_path / "a dir.mp3"
    d.mkdir()
    p = tmp_path / "gone.png"
    places = {"F": str(f), "D": str(d), "P": str(p)}
    before = f.read_bytes() if f.exists() else None
    with pytest.raises(oserror) as e:
        _os_call(what, f, d, p)
    err = e.value
    assert isinstance(err, m.TagError) and isinstance(err, m.FileError)
    assert err.errno == number and err.strerror == os.strerror(number)
    assert str(err) == err.message == message.format(**places)
    assert err.filename == filename.format(**places)
    assert os.fspath(err.path) == path.format(**places)
    assert (f.read_bytes() if f.exists() else None) == before


def test_a_failure_without_an_errno_is_no_oserror(samples, tmp_path):
    fifo = tmp_path / "pipe.mp3"
    os.mkfifo(fifo)
    for call, message in [
            (lambda: m.read_all(samples / "notes.txt"), "unsupported or unrecognized format"),
            (lambda: m.read_picture(samples / "six.mp3", 5), "no such picture"),
            (lambda: m.read_all(fifo), "cannot open: %s (not a regular file)" % fifo),
            # A message whose tail is in parentheses but holds no errno text.
            (lambda: m.update(samples / "six.mp3", tags={"colour": "x"}),
             "unknown tag key 'colour' (use \"native\" for format fields)")]:
        with pytest.raises(m.TagError) as e:
            call()
        assert not isinstance(e.value, OSError), e.value
        assert str(e.value) == message


def test_the_errno_form_keeps_a_path_that_holds_parentheses(tmp_path):
    f = tmp_path / "odd (No such file or directory) name.mp3"
    with pytest.raises(FileNotFoundError) as e:
        m.read(f)
    assert e.value.filename == str(f) and e.value.errno == errno.ENOENT
    raw = os.fsencode(tmp_path) + b"/gone \xff.mp3"
    with pytest.raises(FileNotFoundError) as e:
        m.read(raw)
    assert e.value.filename == raw  # as given, not as the message shows it


def test_oserror_failures_pickle_and_repr(tmp_path):
    with pytest.raises(m.FileNotFound) as e:
        m.read_all(tmp_path / "gone.mp3")
    back = pickle.loads(pickle.dumps(e.value))
    assert type(back) is m.FileNotFound
    assert (back.errno, back.filename, back.path, str(back)) == (
        e.value.errno, e.value.filename, e.value.path, str(e.value))
    assert repr(back) == "FileNotFound(%r)" % str(e.value)
    assert isinstance(back, FileNotFoundError)


def test_a_library_that_tells_the_errno_is_believed(samples, tmp_path, monkeypatch):
    lib = m._library.lib()
    monkeypatch.setattr(lib, "id3_last_errno", lambda: errno.ENOSPC, raising=False)
    with pytest.raises(m.NoSpace) as e:
        m.read(tmp_path / "gone.mp3")
    assert e.value.errno == errno.ENOSPC and e.value.filename == str(tmp_path / "gone.mp3")
    monkeypatch.setattr(lib, "id3_last_errno", lambda: 0)
    with pytest.raises(m.TagError) as e:
        m.read(tmp_path / "gone.mp3")
    assert not isinstance(e.value, OSError)


# ---- PermissionError, tried as an ordinary user ---------------------------------

PERMISSION_CHILD = r"""
import json, sys
import mirelune_id3 as m
out = []
for what, path in json.loads(sys.argv[1]):
    try:
        if what == "read":
            m.read_all(path)
        else:
            m.update(path, tags={"title": "not allowed"})
        out.append(None)
    except PermissionError as e:
        out.append([type(e).__name__, isinstance(e, m.TagError), e.errno, e.filename, str(e)])
print(json.dumps(out))
"""


@pytest.fixture
def ordinary_user():
    """(uid, gid) of a user who may do nothing but what anyone may: this
    process itself when it is not root, else a throwaway user."""
    if os.geteuid() != 0:
        yield None
        return
    if shutil.which("useradd") is None or shutil.which("userdel") is None:
        pytest.skip("useradd is missing (Debian package 'passwd'): no ordinary user to try")
    name = "mlpy%d" % os.getpid()
    made = False
    for _ in range(50):  # another test may hold the user database's lock
        r = subprocess.run(["useradd", "-M", "-U", "-s", "/usr/sbin/nologin", name],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if r.returncode == 0:
            made = True
            break
        time.sleep(0.1)
    if not made:
        pytest.skip("useradd could not create a throwaway user: %s" % r.stderr.decode())
    try:
        pw = pwd.getpwnam(name)
        yield pw.pw_uid, pw.pw_gid
    finally:
        for _ in range(50):
            if subprocess.run(["userdel", name], stderr=subprocess.DEVNULL).returncode in (0, 6):
                break
            time.sleep(0.1)


def test_permission_denied_is_a_permissionerror(samples, ordinary_user):
    # In a directory of its own that everyone may enter: a file no one else
    # may read, and one no one else may write.
    where = tempfile.mkdtemp(prefix="mirelune-py-perm-")
    try:
        os.chmod(where, 0o755)
        secret, locked = os.path.join(where, "secret.mp3"), os.path.join(where, "locked.flac")
        shutil.copyfile(samples / "six.mp3", secret)
        shutil.copyfile(samples / "six.flac", locked)
        os.chmod(secret, 0o600 if ordinary_user else 0o000)
        os.chmod(locked, 0o644 if ordinary_user else 0o444)
        before = [open(p, "rb").read() for p in (secret, locked)] if ordinary_user else None
        asked = [("read", secret), ("update", locked)]
        if ordinary_user is None:
            got = json.loads(subprocess.run(
                [sys.executable, "-c", PERMISSION_CHILD, json.dumps(asked)], check=True,
                stdout=subprocess.PIPE, env=dict(os.environ, MIRELUNE_ID3_LIBRARY=m.library_path())
            ).stdout)
        else:
            uid, gid = ordinary_user
            r = subprocess.run(
                [sys.executable, "-c", PERMISSION_CHILD, json.dumps(asked)],
                user=uid, group=gid, extra_groups=[], cwd=where,
                env=dict(os.environ, MIRELUNE_ID3_LIBRARY=os.path.realpath(m.library_path()),
                         PYTHONPATH=str(Path(m.__file__).resolve().parents[1])),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            assert r.returncode == 0, r.stderr
            got = json.loads(r.stdout)
        assert got == [
            ["PermissionDenied", True, errno.EACCES, secret,
             "cannot open: %s (Permission denied)" % secret],
            ["PermissionDenied", True, errno.EACCES, locked,
             "cannot write: %s (Permission denied)" % locked],
        ]
        if before is not None:
            assert [open(p, "rb").read() for p in (secret, locked)] == before
    finally:
        shutil.rmtree(where)
