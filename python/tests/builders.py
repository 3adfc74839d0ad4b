"""Tiny builders for the containers no Debian tool writes (DSF, DSDIFF,
Monkey's Audio, OptimFROG, Musepack SV7), after their published layouts,
as the C++ tests' builders in tests/support/ make them. Every size and
count is computed from the bytes that follow it. The tags go on with
mutagen, a real writer:

    dsf(), dff([fver(), prop(2822400, 2), dsd(1024), diin({"DITI": "T"})])
    mac_file(), ofr_file(), mpc_sv7()
"""

from __future__ import annotations

import struct
from typing import Dict, Sequence


def le(value: int, n: int) -> bytes:
    return value.to_bytes(n, "little")


def be(value: int, n: int) -> bytes:
    return value.to_bytes(n, "big")


# ---- DSF -------------------------------------------------------------------------

def dsf(channels: int = 2, rate: int = 2822400, samples: int = 4096 * 8 * 2, block: int = 4096) -> bytes:
    """A DSF file without its ID3v2 tag: "DSD " (file size, the tag's
    offset: none), "fmt ", "data" with whole blocks of each channel in
    turn, the last one padded with zeros."""
    channel_type = {1: 1, 2: 2, 6: 7}.get(channels, 4)
    fmt = b"fmt " + le(52, 8) + struct.pack("<IIIIIIQII", 1, 0, channel_type, channels, rate, 1,
                                                samples, block, 0)
    blocks = -(-samples // (block * 8))
    data = bytes((0x69 + i * 7 + c * 13 + b) & 0xff
                 for b in range(blocks) for c in range(channels) for i in range(block))
    body = fmt + b"data" + le(12 + len(data), 8) + data
    return b"DSD " + le(28, 8) + le(28 + len(body), 8) + le(0, 8) + body


# ---- DSDIFF ------------------------------------------------------------------------

def chunk(cid: bytes, body: bytes) -> bytes:
    """id | size (64 bits, big-endian) | body | a pad byte when the size is odd."""
    return cid + be(len(body), 8) + body + (b"\0" if len(body) & 1 else b"")


def dff(chunks: Sequence[bytes]) -> bytes:
    body = b"DSD " + b"".join(chunks)
    return b"FRM8" + be(len(body), 8) + body


def fver() -> bytes:
    return chunk(b"FVER", be(0x01050000, 4))


def prop(rate: int, channels: int) -> bytes:
    ids = [b"SLFT", b"SRGT", b"C   ", b"LFE ", b"LS  ", b"RS  "]
    chnl = be(channels, 2) + b"".join(ids[i % 6] for i in range(channels))
    name = b"not compressed"
    cmpr = b"DSD " + bytes([len(name)]) + name
    cmpr += b"\0" if len(cmpr) & 1 else b""
    return chunk(b"PROP", b"SND " + chunk(b"FS  ", be(rate, 4)) + chunk(b"CHNL", chnl)
                 + chunk(b"CMPR", cmpr))


def dsd(n: int) -> bytes:
    """A "DSD " sound data chunk of `n` sample bytes that are not zeros."""
    return chunk(b"DSD ", bytes((0x55 + i * 11) & 0xff for i in range(n)))


def diin(texts: Dict[str, str]) -> bytes:
    """DIIN with DITI (title) and DIAR (artist) texts."""
    body = b""
    for cid, text in texts.items():
        stored = text.encode("utf-8")
        body += chunk(cid.encode("ascii"), be(len(stored), 4) + stored)
    return chunk(b"DIIN", body)


# ---- the APEv2-tagged formats ----------------------------------------------------------

def mac_file(version: int = 3990, channels: int = 2, bits: int = 16, rate: int = 44100,
             frames: int = 2, blocks_per_frame: int = 73728 * 4, final_blocks: int = 1000,
             frame_bytes: int = 100) -> bytes:
    """A Monkey's Audio file of the 3.98+ layout: descriptor, header, seek
    table, frames."""
    audio = b"\x77" * (frames * frame_bytes)
    first = 52 + 24 + frames * 4
    table = b"".join(le(first + i * frame_bytes, 4) for i in range(frames))
    descriptor = (b"MAC " + le(version, 2) + le(0, 2) + le(52, 4) + le(24, 4) + le(frames * 4, 4)
                  + le(0, 4) + le(len(audio), 4) + le(0, 4) + le(0, 4) + bytes(16))
    header = (le(2000, 2) + le(32, 2) + le(blocks_per_frame, 4) + le(final_blocks, 4) + le(frames, 4)
              + le(bits, 2) + le(channels, 2) + le(rate, 4))
    return descriptor + header + table + audio


def ofr_file(samples: int = 88200, rate: int = 44100, audio: int = 150) -> bytes:
    """An OptimFROG file: the main block (signed 16-bit stereo), a HEAD and
    a COMP block."""
    return (b"OFR " + le(15, 4) + le(samples & 0xffffffff, 4) + le(samples >> 32, 2) + bytes([3, 1])
            + le(rate, 4) + le(0x4520, 2) + bytes([0x28])
            + b"HEAD" + le(44, 4) + b"\x11" * 44 + b"COMP" + le(audio, 4) + b"\x22" * audio)


def mpc_sv7(frames: int = 40, last_frame: int = 500, audio: int = 300) -> bytes:
    """Musepack SV7: the 28-byte header (44100 Hz, gapless), then frames."""
    flags = (10 << 20) | (27 << 24)
    tail = (1 << 31) | (last_frame << 20)
    return (b"MP+\x17" + le(frames, 4) + le(flags, 4) + le(0, 4) + le(0, 4) + le(tail, 4)
            + bytes([0, 0, 0, 115]) + b"\x44" * audio)
