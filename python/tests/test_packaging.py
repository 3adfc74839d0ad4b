"""How the package finds its library, its version, and an offline pip
install into a fresh venv."""

from __future__ import annotations

import glob
import os
import re
import shutil
import subprocess
import sys

import pytest

import mirelune_id3 as m
from conftest import SOURCE_DIR

PACKAGE_DIR = SOURCE_DIR / "python"
SYSTEM_PYTHON = "/usr/bin/python3"


def python(code, env_changes, cwd=None, interpreter=sys.executable):
    """Runs `code` in a fresh interpreter, where the library is not loaded
    yet; returns (status, stdout, stderr)."""
    env = dict(os.environ)
    env.pop(m.ENV_VAR, None)
    env.pop("LD_LIBRARY_PATH", None)
    env.update(env_changes)
    env["PYTHONPATH"] = env_changes.get("PYTHONPATH", str(PACKAGE_DIR))
    r = subprocess.run([interpreter, "-c", code], env=env, cwd=cwd,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return r.returncode, r.stdout.strip(), r.stderr


def build_library():
    return os.path.realpath(m.library_path())


def test_the_version_is_the_projects():
    cmake = (SOURCE_DIR / "CMakeLists.txt").read_text()
    project = re.search(r"project\(mirelune_id3 VERSION ([0-9.]+)", cmake).group(1)
    pyproject = (PACKAGE_DIR / "pyproject.toml").read_text()
    assert re.search(r'^version = "([0-9.]+)"', pyproject, re.M).group(1) == project
    assert m.__version__ == project


@pytest.mark.parametrize("how", ["file", "directory"])
def test_the_environment_variable_names_the_library(samples, how):
    lib = build_library()
    where = lib if how == "file" else os.path.dirname(lib)
    status, out, err = python(
        "import mirelune_id3 as m; print(m.library_path()); print(m.read(%r)['format'])"
        % str(samples / "six.flac"), {m.ENV_VAR: where})
    assert status == 0, err
    path, fmt = out.splitlines()
    assert os.path.realpath(path) == lib and fmt == "flac"


def test_a_library_named_but_missing_is_an_error_not_a_fallback(tmp_path):
    status, out, err = python(
        "import mirelune_id3 as m\n"
        "try:\n"
        "    m.read('x.mp3')\n"
        "except m.LibraryNotFound as e:\n"
        "    print('LibraryNotFound', e)\n",
        {m.ENV_VAR: str(tmp_path / "nothing.so"),
         "LD_LIBRARY_PATH": os.path.dirname(build_library())})
    assert status == 0, err
    assert out.startswith("LibraryNotFound cannot load %s" % (tmp_path / "nothing.so"))


def test_the_loader_finds_the_library_by_its_soname(samples):
    lib = build_library()
    status, out, err = python(
        "import mirelune_id3 as m; print(m.library_path()); print(m.read(%r)['format'])"
        % str(samples / "six.m4a"), {"LD_LIBRARY_PATH": os.path.dirname(lib)})
    assert status == 0, err
    path, fmt = out.splitlines()
    assert os.path.realpath(path) == lib and fmt == "mp4"


def test_an_explicit_path_wins_and_stays(samples):
    lib = build_library()
    status, out, err = python(
        "import mirelune_id3 as m\n"
        "print(m.load_library(%r))\n"
        "print(m.read(%r)['format'])\n"
        "try:\n"
        "    m.load_library('/elsewhere/libmirelune_id3.so.0')\n"
        "except m.LibraryNotFound as e:\n"
        "    print('refused')\n" % (lib, str(samples / "six.mp3")),
        {m.ENV_VAR: "/not/used.so"})
    assert status == 0, err
    assert out.splitlines()[1:] == ["mp3", "refused"]
    assert os.path.realpath(out.splitlines()[0]) == lib


def test_no_library_anywhere_says_how_to_name_one(tmp_path):
    status, out, err = python(
        "import mirelune_id3 as m\n"
        "try:\n"
        "    m.read('x.mp3')\n"
        "except m.LibraryNotFound as e:\n"
        "    print(e)\n", {}, cwd=tmp_path)
    assert status == 0, err
    if out.startswith("/"):  # an installed library was found by the loader
        pytest.skip("libmirelune_id3.so.0 is installed on this machine")
    assert "MIRELUNE_ID3_LIBRARY" in out and "libmirelune_id3.so.0" in out


def test_pip_installs_the_package_into_a_venv_offline(samples, tmp_path):
    # Debian's venv brings pip and setuptools but not wheel, which
    # setuptools needs to build a wheel; Debian ships it as a wheel file.
    wheels = glob.glob("/usr/share/python-wheels/wheel-*.whl")
    if not wheels:
        pytest.fail("no wheel in /usr/share/python-wheels: install the Debian package "
                    "'python3-wheel-whl' (scripts/install-deps does)", pytrace=False)
    venv = tmp_path / "venv"
    subprocess.run([SYSTEM_PYTHON, "-m", "venv", str(venv)], check=True)
    src = tmp_path / "src"
    shutil.copytree(PACKAGE_DIR, src, ignore=shutil.ignore_patterns("tests", "__pycache__",
                                                                    "build", "*.egg-info"))
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PIP_FIND_LINKS", None)
    pip = [str(venv / "bin" / "pip"), "install", "--no-index", "--no-build-isolation", "-q"]
    for what in (wheels[0], str(src)):
        r = subprocess.run(pip + [what], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
        assert r.returncode == 0, r.stdout + r.stderr
    status, out, err = python(
        "import mirelune_id3 as m, os; print(m.__file__); print(m.read(%r)['title'])"
        % str(samples / "six.mp3"),
        {m.ENV_VAR: build_library(), "PYTHONPATH": ""}, cwd=tmp_path,
        interpreter=str(venv / "bin" / "python"))
    assert status == 0, err
    where, title = out.splitlines()
    assert where.startswith(str(venv)) and "site-packages" in where
    assert os.path.exists(os.path.join(os.path.dirname(where), "py.typed"))
    assert title.startswith("Caf\u00e9")


def _docstring_formats():
    """The formats of the package docstring's one list: each bullet's
    name, up to its first comma, colon, slash, parenthesis or "and"."""
    doc = m.__doc__
    block = doc[doc.index("reads and updates:\n\n") + len("reads and updates:\n\n"):]
    block = block[:block.index("\n\n")]
    names = [re.split(r"[:,/(]| and ", line[2:])[0].strip() for line in block.splitlines()]
    assert names and all(names), block
    return names


@pytest.mark.parametrize("where", ["cmake/mirelune_id3.pc.in", "cmake/mirelune_id3-config.cmake.in",
                                   "python/pyproject.toml", "python/README.md"])
def test_the_package_descriptions_name_every_format(where):
    text = (SOURCE_DIR / where).read_text()
    if where.endswith(".pc.in"):
        text = re.search(r"^Description: (.*)$", text, re.M).group(1)
    elif where.endswith(".toml"):
        text = re.search(r'^description = "(.*)"$', text, re.M).group(1)
    elif where.endswith(".md"):
        text = text.split("\n\n")[1]
    else:
        text = text[:text.index("@PACKAGE_INIT@")].replace("#", "")
    text = " ".join(text.split())
    missing = [f for f in _docstring_formats() if f not in text]
    assert missing == [], "%s does not name %s" % (where, ", ".join(missing))
