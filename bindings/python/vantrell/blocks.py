"""The block convention SDSim and ddtool use, in one place.

DDIdentify fills 11 32-bit cells (drive, block size, user blocks, protected
blocks, MKB bytes, manufacturer, OEM, revision, serial, date YYYYMM, flags);
DDSecureRead/DDSecureWrite (user area) and DDReadPT/DDWritePT (protected
area) take (buffer, first block, length in bytes) in blocks of 512 bytes;
DDGetMID takes (buffer, length) and gives 8 bytes. A plug-in with another
convention is reached through Handle.raw.
"""

import ctypes
from dataclasses import dataclass
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .library import Handle

BLOCK_SIZE = 512
MID_SIZE = 8
CHUNK_BLOCKS = 64  # blocks per call in long transfers, as ddtool moves them

FLAG_WRITE_PROTECTED = 0x1
FLAG_LOCKED = 0x2
FLAG_AUTHENTICATED = 0x4


@dataclass(frozen=True)
class Identity:
    """What DDIdentify reports, cell by cell."""

    drive: int
    block_size: int
    user_blocks: int
    protected_blocks: int
    mkb_bytes: int
    manufacturer: int
    oem: int
    revision: int
    serial: int
    date: int
    flags: int


def identify(h: "Handle") -> Identity:
    """DDIdentify with 11 cells."""
    cells = (ctypes.c_uint32 * 11)()
    h.raw("DDIdentify", *[ctypes.addressof(cells) + 4 * i for i in range(11)])
    return Identity(*[int(c) for c in cells])


def _transfer_name(write: bool, protected: bool) -> str:
    if protected:
        return "DDWritePT" if write else "DDReadPT"
    return "DDSecureWrite" if write else "DDSecureRead"


def _transfer(h: "Handle", name: str, buf: bytearray, first: int) -> None:
    """Moves ``buf`` (whole blocks) from or to block ``first``, in calls of
    at most CHUNK_BLOCKS blocks."""
    blocks = len(buf) // BLOCK_SIZE
    done = 0
    while done < blocks:
        n = min(CHUNK_BLOCKS, blocks - done)
        chunk = (ctypes.c_char * (n * BLOCK_SIZE)).from_buffer(buf, done * BLOCK_SIZE)
        h.raw(name, ctypes.addressof(chunk), first + done, n * BLOCK_SIZE)
        done += n


def read_blocks(h: "Handle", first: int, count: int, protected: bool = False) -> bytes:
    """``count`` blocks from ``first``, in calls of at most CHUNK_BLOCKS blocks."""
    if count <= 0:
        raise ValueError("count must be at least 1")
    out = bytearray(count * BLOCK_SIZE)
    _transfer(h, _transfer_name(False, protected), out, first)
    return bytes(out)


def write_blocks(h: "Handle", first: int, data: bytes, protected: bool = False) -> None:
    """Writes ``data`` from block ``first``; the last block is padded with zeros."""
    if not data:
        raise ValueError("nothing to write")
    blocks = (len(data) + BLOCK_SIZE - 1) // BLOCK_SIZE
    buf = bytearray(data) + bytes(blocks * BLOCK_SIZE - len(data))
    _transfer(h, _transfer_name(True, protected), buf, first)


def media_id(h: "Handle") -> bytes:
    """DDGetMID: the 8-byte media ID."""
    buf = (ctypes.c_char * MID_SIZE)()
    h.raw("DDGetMID", ctypes.addressof(buf), MID_SIZE)
    return bytes(buf)
