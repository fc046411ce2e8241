"""Library lookup rules and the PE bitness check, without Windows."""

import re
import struct
from pathlib import Path

import pytest

from vantrell import LibraryLoadError, _loader


@pytest.mark.parametrize("explicit,env,platform,sysdir,want", [
    ("/x/lib.so", {"VANTRELL_LIBRARY": "/env.so"}, "linux", None, "/x/lib.so"),
    (None, {"VANTRELL_LIBRARY": "/env.so"}, "linux", None, "/env.so"),
    (None, {"VANTRELL_LIBRARY": ""}, "linux", None, "libvantrell.so.1"),
    (None, {}, "linux", None, "libvantrell.so.1"),
    (None, {}, "win32", "C:\\Windows\\SysWOW64", "C:\\Windows\\SysWOW64\\vantrell.dll"),
    (None, {}, "win32", "C:\\Windows\\system32\\", "C:\\Windows\\system32\\vantrell.dll"),
    (None, {"VANTRELL_LIBRARY": "D:\\v.dll"}, "win32", "C:\\W", "D:\\v.dll"),
])
def test_lookup_order(explicit: str, env: dict, platform: str, sysdir: str, want: str) -> None:
    assert _loader.choose(explicit, env, platform, sysdir) == want


def test_windows_without_system_dir_is_told() -> None:
    with pytest.raises(LibraryLoadError, match="system directory"):
        _loader.choose(None, {}, "win32", None)


def pe(tmp_path: Path, machine: int, name: str = "v.dll") -> str:
    data = bytearray(0x100)
    data[0:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, 0x80)
    data[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", data, 0x84, machine)
    p = tmp_path / name
    p.write_bytes(bytes(data))
    return str(p)


def test_pe_bitness(tmp_path: Path) -> None:
    assert _loader.pe_bits(pe(tmp_path, 0x014C)) == 32
    assert _loader.pe_bits(pe(tmp_path, 0x8664)) == 64
    _loader.check_bitness(pe(tmp_path, 0x014C), 32)
    with pytest.raises(LibraryLoadError, match=r"32-bit DLL but this Python is 64-bit.*error 193"):
        _loader.check_bitness(pe(tmp_path, 0x014C), 64)
    with pytest.raises(LibraryLoadError, match="64-bit DLL but this Python is 32-bit"):
        _loader.check_bitness(pe(tmp_path, 0x8664), 32)


def test_pe_not_a_dll(tmp_path: Path) -> None:
    (tmp_path / "a").write_bytes(b"\x7fELF" + bytes(100))
    with pytest.raises(LibraryLoadError, match="no MZ header"):
        _loader.pe_bits(str(tmp_path / "a"))
    bad = bytearray(Path(pe(tmp_path, 0x014C)).read_bytes())
    bad[0x80:0x84] = b"XX\0\0"
    (tmp_path / "b").write_bytes(bytes(bad))
    with pytest.raises(LibraryLoadError, match="no PE header"):
        _loader.pe_bits(str(tmp_path / "b"))
    with pytest.raises(LibraryLoadError, match="cannot read"):
        _loader.pe_bits(str(tmp_path / "missing.dll"))


def test_cross_built_dlls_if_present() -> None:
    # Each cross-built DLL in the tree reads as the bitness of its build's
    # compiler (the tree may hold 32-bit and 64-bit builds).
    from conftest import ROOT
    dlls = sorted(ROOT.glob("build*/bin/vantrell.dll"))
    if not dlls:
        pytest.skip("no cross-built vantrell.dll in the tree")
    for dll in dlls:
        for info in (dll.parent.parent / "CMakeFiles").glob("*/CMakeCXXCompiler.cmake"):
            found = re.search(r'CMAKE_CXX_SIZEOF_DATA_PTR "(\d+)"', info.read_text(errors="replace"))
            if found:
                assert _loader.pe_bits(str(dll)) == int(found.group(1)) * 8, dll


def test_missing_library_is_told(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("VANTRELL_LIBRARY", "/nonexistent/libvantrell.so.1")
    with pytest.raises(LibraryLoadError, match="cannot load /nonexistent"):
        _loader.load()
