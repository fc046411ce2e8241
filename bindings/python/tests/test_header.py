"""The binding against the headers: prototypes and the status table."""

import ctypes
import re
from pathlib import Path

import vantrell
from vantrell import _api

from conftest import ROOT

INCLUDE = ROOT / "include"

C_TYPES = {"uint32_t *": _api.P32, "uint32_t": _api.U32, "uintptr_t": _api.UPTR}


def header_prototypes() -> dict:
    text = (INCLUDE / "vantrell.h").read_text()
    protos = {}
    for m in re.finditer(r"DD_API\s+DDStatus\s+DD_CALL\s+(\w+)\s*\(([^)]*)\)\s*;", text):
        params = " ".join(m.group(2).split())
        types = []
        if params != "void":
            for p in params.split(","):
                p = p.strip()
                t = re.sub(r"\s*\b\w+$", "", p).replace("*", " *").strip()
                t = " ".join(t.split())
                assert t in C_TYPES, "unknown parameter type %r in %s" % (t, m.group(1))
                types.append(C_TYPES[t])
        protos[m.group(1)] = tuple(types)
    return protos


def test_prototypes_match_header() -> None:
    protos = header_prototypes()
    assert len(protos) == 24
    assert protos == _api.PROTOTYPES
    assert ctypes.sizeof(_api.UPTR) == ctypes.sizeof(ctypes.c_void_p)


def test_status_table_matches_headers() -> None:
    types = (INCLUDE / "vantrell_types.h").read_text()
    codes = {name: int(v, 16) for name, v in
             re.findall(r"#define\s+(DD_(?:OK|ERR_\w+))\s+(0x[0-9A-Fa-f]+)u", types)}
    status = (INCLUDE / "vantrell_status.h").read_text()
    body = status[status.index("vantrell_status_text"):]
    texts = dict(re.findall(r'case\s+(DD_\w+):\s*return\s+"([^"]*)"', body))
    assert {v: (k, texts[k]) for k, v in codes.items()} == vantrell.STATUS
    # Every library code but DD_OK raises a class of its own.
    assert set(vantrell.BY_NAME) == set(codes) - {"DD_OK"}
    assert len(set(vantrell.BY_NAME.values())) == len(vantrell.BY_NAME)
    limits = dict(re.findall(r"#define\s+DD_(MAX_\w+)\s+(\d+)", types))
    assert int(limits["MAX_DRIVE"]) == vantrell.MAX_DRIVE
    assert int(limits["MAX_HANDLES"]) == vantrell.MAX_HANDLES


def test_error_classes_and_format() -> None:
    e = vantrell.error_class(0x1082)(0x1082, "DDInit")
    assert isinstance(e, vantrell.NotInitError) and isinstance(e, vantrell.VantrellError)
    assert (e.status, e.name, e.function) == (0x1082, "DD_ERR_NOT_INIT", "DDInit")
    assert "DD_ERR_NOT_INIT (0x1082)" in str(e)
    p = vantrell.error_class(0x2006)(0x2006, "DDInit")
    assert type(p) is vantrell.PluginError and p.name == "(the plug-in's own code)"
    assert vantrell.status_format(0x2006) == "0x2006 (the plug-in's own code)"
    assert vantrell.status_format(0x12345) == "0x12345 (the plug-in's own code)"
