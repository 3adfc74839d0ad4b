"""The examples of the README's "Python" section, run as they stand in a
directory holding the files they name, and checked to show every function
of the package."""

from __future__ import annotations

import contextlib
import inspect
import io
import re
import shutil

import mirelune_id3 as m
from conftest import SOURCE_DIR


def python_examples():
    text = (SOURCE_DIR / "README.md").read_text()
    section = text[text.index("\n## Python\n"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M)


def test_the_readme_examples_run(samples, tmp_path, monkeypatch):
    for name, source in (("song.mp3", "six.mp3"), ("song.flac", "six.flac"),
                         ("song.ogg", "six.ogg"), ("back.jpg", "cover.jpg"),
                         ("front.png", "cover.png"), ("notes.txt", "notes.txt")):
        shutil.copyfile(samples / source, tmp_path / name)
    for name in ("song.mp3", "song.flac"):
        m.update(tmp_path / name, tags={"title": "Intro"})
    monkeypatch.chdir(tmp_path)
    examples = python_examples()
    assert len(examples) >= 4
    namespace: dict = {"__name__": "readme"}
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        for code in examples:
            exec(compile(code, "README.md", "exec"), namespace)
    printed = out.getvalue().splitlines()
    assert "gone.wav False cannot open: gone.wav (No such file or directory)" in printed
    assert "2 gone.flac cannot open: gone.flac (No such file or directory)" in printed
    assert "unsupported format for write notes.txt" in printed
    assert m.read_all("song.ogg")["tags"]["tracknumber"] == ["2"]
    assert m.read_picture("song.ogg", 0) == (samples / "cover.png").read_bytes()
    assert (tmp_path / "back-out.jpg").read_bytes() == (samples / "cover.jpg").read_bytes()
    assert (tmp_path / "out.png").read_bytes() == (samples / "cover.png").read_bytes()


def test_every_function_has_an_example():
    code = "\n".join(python_examples())
    functions = [n for n in m.__all__ if inspect.isfunction(getattr(m, n))]
    assert functions
    missing = [n for n in functions if "m.%s(" % n not in code]
    assert missing == []
