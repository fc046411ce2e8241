"""The library's 24 functions with their prototypes, as in include/vantrell.h.

tests/test_header.py parses the header and compares it with PROTOTYPES.
uintptr_t is pointer-width: c_size_t has that width on every platform the
library runs on.
"""

import ctypes
from typing import Dict, List, Tuple, Type

U32: Type["ctypes._SimpleCData[int]"] = ctypes.c_uint32
UPTR: Type["ctypes._SimpleCData[int]"] = ctypes.c_size_t
P32 = ctypes.POINTER(ctypes.c_uint32)

# name: argument types, in order (every function returns DDStatus, uint32_t).
PROTOTYPES: Dict[str, Tuple[object, ...]] = {
    "DDSysInit": (),
    "DDSysFini": (),
    "DDEnumSDDrive": (P32,),
    "DDInit": (P32, U32),
    "DDFini": (U32,),
    "DDChkSDCard": (U32, UPTR),
    "DDIdentify": (UPTR,) * 11 + (U32,),
    "DDSecureIdentify": (UPTR, U32),
    "DDSecureRead": (UPTR, UPTR, UPTR, U32),
    "DDSecureWrite": (UPTR, UPTR, UPTR, U32),
    "DDReadPT": (UPTR, UPTR, UPTR, U32),
    "DDWritePT": (UPTR, UPTR, UPTR, U32),
    "DDReadMKB": (UPTR, UPTR, UPTR, UPTR, U32),
    "DDGetMID": (UPTR, UPTR, U32),
    "DDSetChallenge": (UPTR, U32),
    "DDGetChallenge": (UPTR, U32),
    "DDSetResponse": (UPTR, U32),
    "DDGetResponse": (UPTR, U32),
    "DDChangeSA": (UPTR, U32),
    "DDErase": (UPTR, UPTR, U32),
    "DDSecureErase": (UPTR, U32),
    "DDIOControl": (UPTR,) * 7 + (U32,),
    "DDLockDrive": (U32,),
    "DDUnlockDrive": (U32,),
}

RESTYPE = U32

# The card operations: their arguments before the handle are the plug-in's.
CARD_OPERATIONS: List[str] = [
    n for n, a in PROTOTYPES.items()
    if len(a) >= 2 and a[-1] is U32 and all(t is UPTR for t in a[:-1]) and n != "DDChkSDCard"
]


def bind(dll: "ctypes.CDLL") -> None:
    """Sets every function's argument and result types on the loaded library."""
    for name, args in PROTOTYPES.items():
        fn = getattr(dll, name)
        fn.argtypes = list(args)
        fn.restype = RESTYPE
