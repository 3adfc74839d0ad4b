"""Real files for the package's tests, made by ffmpeg, and mutagen to read
what the package wrote.

CTest runs these with MIRELUNE_ID3_LIBRARY naming the build's library and
the source tree's python/ first on sys.path; by hand:

    MIRELUNE_ID3_LIBRARY=build PYTHONPATH=python /usr/bin/python3 -m pytest python/tests
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Callable, Dict

import pytest

# The package under test is the source tree's, whatever else is installed.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import mirelune_id3  # noqa: E402

SOURCE_DIR = Path(__file__).resolve().parents[2]

# The six values every sample carries: accents, a character outside the
# BMP, the characters JSON escapes.
SIX = {
    "title": "Caf\u00e9 \"Noir\" \\ \U0001F3B5",
    "artist": "Ren\u00e9e & Ch\u00e2teau",
    "album": "\u00c9t\u00e9 \u2013 Live",
    "genre": "Jazz",
    "date": "2021",
    "track": "3/12",
}

FFMPEG = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]


def run(cmd) -> str:
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise AssertionError("command failed (%d): %s\n%s"
                             % (r.returncode, " ".join(map(str, cmd)), r.stderr.decode(errors="replace")))
    return r.stdout.decode("utf-8", "replace")


def _need(tool: str, package: str) -> None:
    if shutil.which(tool) is None:
        pytest.fail("%s is missing: install the Debian package '%s' (scripts/install-deps does)"
                    % (tool, package), pytrace=False)


def _metadata(tags: Dict[str, str]):
    out = []
    for k, v in tags.items():
        out += ["-metadata", "%s=%s" % (k, v)]
    return out


def _sine():
    return ["-f", "lavfi", "-i", "sine=frequency=440:duration=0.5"]


def _with_cover(cover: Path):
    return ["-i", str(cover), "-map", "0:a", "-map", "1:v", "-c:v", "copy",
            "-disposition:v", "attached_pic"]


@pytest.fixture(scope="session")
def samples(tmp_path_factory) -> Path:
    """cover.png, cover.jpg, back.png; six.mp3 (ID3v2.3), six.flac, six.m4a
    with the six values and cover.jpg (cover.png for the FLAC);
    plain.mp3 without any tag; six.ogg (Vorbis), six.opus, six.wav (LIST
    INFO) and six.aiff (an ID3 chunk) with title, artist and track and no
    picture; notes.txt, which is no audio."""
    for tool in ("ffmpeg", "ffprobe"):
        _need(tool, "ffmpeg")
    try:
        import mutagen  # noqa: F401
    except ImportError:
        pytest.fail("mutagen is not importable: install the Debian package 'python3-mutagen'",
                    pytrace=False)
    d = tmp_path_factory.mktemp("samples")
    for name, colour, codec in (("cover.png", "red", ["-c:v", "png"]),
                                ("back.png", "blue", ["-c:v", "png"]),
                                ("cover.jpg", "green", ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p"])):
        run(FFMPEG + ["-f", "lavfi", "-i", "color=c=%s:s=32x24" % colour, "-frames:v", "1"]
            + codec + ["-f", "image2", str(d / name)])
    run(FFMPEG + _sine() + _with_cover(d / "cover.jpg") + ["-c:a", "libmp3lame", "-b:a", "64k",
        "-id3v2_version", "3"] + _metadata(SIX) + ["-f", "mp3", str(d / "six.mp3")])
    run(FFMPEG + _sine() + _with_cover(d / "cover.png") + ["-c:a", "flac"] + _metadata(SIX)
        + ["-f", "flac", str(d / "six.flac")])
    run(FFMPEG + _sine() + _with_cover(d / "cover.jpg") + ["-c:a", "aac", "-b:a", "64k",
        "-movflags", "+faststart"] + _metadata(SIX) + ["-f", "ipod", str(d / "six.m4a")])
    run(FFMPEG + _sine() + ["-c:a", "libmp3lame", "-b:a", "64k", "-write_xing", "0",
        "-id3v2_version", "0", "-write_id3v1", "0", "-map_metadata", "-1", "-f", "mp3",
        str(d / "plain.mp3")])
    few = _metadata({k: SIX[k] for k in ("title", "artist", "track")})
    for name, codec in (("six.ogg", ["-c:a", "libvorbis", "-f", "ogg"]),
                        ("six.opus", ["-c:a", "libopus", "-f", "opus"]),
                        ("six.wav", ["-c:a", "pcm_s16le", "-f", "wav"]),
                        ("six.aiff", ["-c:a", "pcm_s16be", "-write_id3v2", "1", "-f", "aiff"])):
        run(FFMPEG + _sine() + few + codec + [str(d / name)])
    (d / "notes.txt").write_text("not audio at all, only words\n")
    return d


@pytest.fixture
def copy(samples, tmp_path) -> Callable[..., Path]:
    """copy(name[, as_name]): a fresh copy of a sample in the test's own directory."""
    def make(name: str, as_name=None) -> Path:
        target = tmp_path / (as_name or name)
        shutil.copyfile(samples / name, target)
        return target
    return make


def mutagen_view(path) -> Dict[str, object]:
    """What mutagen reads: the title, artist and album texts, and the
    pictures' (MIME type, bytes) in file order."""
    import mutagen
    from mutagen.flac import FLAC
    from mutagen.id3 import ID3

    f = mutagen.File(os.fsdecode(path))
    assert f is not None and f.tags is not None, "mutagen reads no tags from %s" % path
    if isinstance(f.tags, ID3):
        def text(frame):
            fr = f.tags.get(frame)
            return "/".join(map(str, fr.text)) if fr is not None else None
        pictures = [(p.mime, p.data) for p in f.tags.getall("APIC")]
        return {"title": text("TIT2"), "artist": text("TPE1"), "album": text("TALB"),
                "albumartist": text("TPE2"), "pictures": pictures}
    assert isinstance(f, FLAC)

    def comment(k):
        v = f.tags.get(k)
        return "/".join(v) if v else None
    return {"title": comment("title"), "artist": comment("artist"), "album": comment("album"),
            "albumartist": comment("albumartist"),
            "pictures": [(p.mime, p.data) for p in f.pictures]}


# The formats of the docstring's list past the seven above, as the item
# names of that list: each a small file made by the format's own tool, or
# by builders.py where no Debian tool writes the format, its tags put on by
# the tool or by mutagen. Every one carries the title "T".
def _tag_with_mutagen(path: Path, kind: str) -> None:
    if kind == "ape":
        from mutagen.apev2 import APEv2
        tag = APEv2()
        tag["Title"] = "T"
        tag["Artist"] = "A"
        tag.save(str(path))
    else:
        from mutagen.id3 import ID3, TIT2, TPE1
        tag = ID3()
        tag.add(TIT2(encoding=3, text="T"))
        tag.add(TPE1(encoding=3, text="A"))
        if kind == "id3-file":
            mutagen_file = __import__("mutagen").File(str(path))
            mutagen_file.add_tags()
            mutagen_file.tags.update(tag)
            mutagen_file.save()
        else:
            tag.save(str(path))


@pytest.fixture(scope="session")
def formats(tmp_path_factory) -> Dict[str, Path]:
    """A file of every format the package's docstring lists beyond MP3,
    FLAC, MP4/M4A, Ogg Vorbis, Ogg Opus, WAV and AIFF, by its list name."""
    for tool, package in (("ffmpeg", "ffmpeg"), ("speexenc", "speex"), ("mpcenc", "musepack-tools")):
        _need(tool, package)
    import builders

    d = tmp_path_factory.mktemp("formats")
    title = _metadata({"title": "T", "artist": "A"})
    made: Dict[str, Path] = {}

    def ffmpeg(name: str, key: str, codec) -> None:
        run(FFMPEG + _sine() + title + codec + [str(d / name)])
        made[key] = d / name

    ffmpeg("a.oga", "Ogg FLAC", ["-c:a", "flac", "-f", "ogg"])
    ffmpeg("a.wma", "ASF", ["-c:a", "wmav2", "-f", "asf"])
    ffmpeg("a.mka", "Matroska", ["-c:a", "flac"])
    ffmpeg("a.wv", "WavPack", ["-c:a", "wavpack"])
    run(FFMPEG + _sine() + ["-c:a", "pcm_s16le", str(d / "plain.wav")])
    run(["speexenc", "--quiet", "--title", "T", "--author", "A", str(d / "plain.wav"), str(d / "a.spx")])
    made["Ogg Speex"] = d / "a.spx"
    run(["mpcenc", "--silent", str(d / "plain.wav"), str(d / "a.mpc")])
    made["Musepack"] = d / "a.mpc"
    run(FFMPEG + _sine() + ["-c:a", "aac", "-f", "adts", str(d / "a.aac")])
    made["raw AAC"] = d / "a.aac"
    run(FFMPEG + _sine() + ["-c:a", "tta", "-map_metadata", "-1", str(d / "a.tta")])
    made["TrueAudio"] = d / "a.tta"
    built = {"DSF": ("a.dsf", builders.dsf(), "id3-file"),
             "DSDIFF": ("a.dff", builders.dff([builders.fver(), builders.prop(2822400, 2), builders.dsd(1024)]),
                        "id3-file"),
             "Monkey's Audio": ("a.ape", builders.mac_file(), "ape"),
             "OptimFROG": ("a.ofr", builders.ofr_file(), "ape")}
    for key, (name, data, _) in built.items():
        (d / name).write_bytes(data)
        made[key] = d / name
    for key, kind in (("Musepack", "ape"), ("TrueAudio", "ape"), ("raw AAC", "id3"),
                      ("DSF", "id3-file"), ("DSDIFF", "id3-file"), ("Monkey's Audio", "ape"),
                      ("OptimFROG", "ape")):
        _tag_with_mutagen(made[key], kind)
    return made
