"""Finding and loading the library; never a copy of our own.

The order: an explicit path, then $VANTRELL_LIBRARY, then the installed
library (Linux: the soname libvantrell.so.1 through the loader's search;
Windows: only <system directory>\\vantrell.dll by full path, since a copy
found on PATH or beside the script would keep a second lock table). On
Windows the DLL's bitness is checked first, so a mismatch is told in words
instead of the loader's error 193.
"""

import ctypes
import os
import struct
import sys
from typing import Mapping, Optional

from .errors import LibraryLoadError

ENV_VAR = "VANTRELL_LIBRARY"
LINUX_SONAME = "libvantrell.so.1"
WINDOWS_NAME = "vantrell.dll"

_MACHINES = {0x014C: 32, 0x8664: 64, 0xAA64: 64, 0x01C4: 32}


def choose(explicit: Optional[str], environ: Mapping[str, str], platform: str,
           system_dir: Optional[str]) -> str:
    """The path or soname to load, by the rules above (no file is touched)."""
    if explicit:
        return explicit
    from_env = environ.get(ENV_VAR, "")
    if from_env:
        return from_env
    if platform == "win32":
        if not system_dir:
            raise LibraryLoadError("cannot tell the Windows system directory; give the "
                                   "library's path or set %s" % ENV_VAR)
        return system_dir.rstrip("\\/") + "\\" + WINDOWS_NAME
    return LINUX_SONAME


def pe_bits(path: str) -> int:
    """32 or 64: the bitness of a PE file (DLL) from its COFF header."""
    try:
        with open(path, "rb") as f:
            dos = f.read(64)
            if len(dos) < 64 or dos[:2] != b"MZ":
                raise LibraryLoadError("%s is not a Windows DLL (no MZ header)" % path)
            (offset,) = struct.unpack_from("<I", dos, 0x3C)
            f.seek(offset)
            head = f.read(6)
    except OSError as e:
        if isinstance(e, LibraryLoadError):
            raise
        raise LibraryLoadError("cannot read %s: %s" % (path, e.strerror or e)) from e
    if len(head) < 6 or head[:4] != b"PE\0\0":
        raise LibraryLoadError("%s is not a Windows DLL (no PE header)" % path)
    (machine,) = struct.unpack_from("<H", head, 4)
    bits = _MACHINES.get(machine)
    if bits is None:
        raise LibraryLoadError("%s is built for an unknown machine (0x%04X)" % (path, machine))
    return bits


def interpreter_bits() -> int:
    """32 or 64: the running Python's pointer width."""
    return struct.calcsize("P") * 8


def check_bitness(path: str, python_bits: int) -> None:
    """Raises LibraryLoadError, saying what to do, when the DLL does not fit."""
    bits = pe_bits(path)
    if bits != python_bits:
        raise LibraryLoadError(
            "%s is a %d-bit DLL but this Python is %d-bit, so Windows cannot load it "
            "(error 193). Install the %d-bit vantrell.dll in the system directory, or run a "
            "%d-bit Python." % (path, bits, python_bits, python_bits, bits))


def _system_dir() -> Optional[str]:
    if sys.platform != "win32":
        return None
    buf = ctypes.create_unicode_buffer(520)
    n = ctypes.windll.kernel32.GetSystemDirectoryW(buf, len(buf))
    return buf.value if 0 < n < len(buf) else None


def load(explicit: Optional[str] = None) -> "ctypes.CDLL":
    """Loads the library by the rules above; LibraryLoadError when it fails."""
    target = choose(explicit, os.environ, sys.platform, _system_dir())
    if sys.platform == "win32":
        if not os.path.isfile(target):
            raise LibraryLoadError("%s is missing: install vantrell.dll (of this Python's "
                                   "bitness, %d-bit) there, or set %s"
                                   % (target, interpreter_bits(), ENV_VAR))
        check_bitness(target, interpreter_bits())
    try:
        # The functions are __cdecl on Windows as well: CDLL, never WinDLL.
        return ctypes.CDLL(target)
    except OSError as e:
        hint = "" if explicit or os.environ.get(ENV_VAR) else (
            "; install the library or set %s to its path" % ENV_VAR)
        raise LibraryLoadError("cannot load %s: %s%s" % (target, e, hint)) from e
