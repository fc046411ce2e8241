"""Library, Handle and the drive lock: each ``with`` undoes exactly what it did."""

import ctypes
import os
import threading
from types import TracebackType
from typing import Any, Iterator, List, Optional, Type, Union

from . import _api, _loader
from .errors import VantrellError, WrongProcessError, check

# What a raw call takes: an integer, or a buffer whose address is passed.
Arg = Union[int, bytes, bytearray, memoryview, "ctypes._CData"]

_dlls: "dict[str, ctypes.CDLL]" = {}
_dlls_lock = threading.Lock()


def _dll(path: Optional[str]) -> "ctypes.CDLL":
    with _dlls_lock:
        key = path or ""
        if key not in _dlls:
            dll = _loader.load(path)
            _api.bind(dll)
            _dlls[key] = dll
        return _dlls[key]


def _leave(cleanup: Any, exc: Optional[BaseException]) -> None:
    """Runs a with-block's undo step. A failure while an exception is already
    in flight does not replace it: it is chained onto it as a note, and the
    first exception goes on."""
    try:
        cleanup()
    except (VantrellError, WrongProcessError) as e:
        if exc is None:
            raise
        if hasattr(exc, "add_note"):
            exc.add_note("and on the way out: %s" % e)


class _Owned:
    """Remembers the process that made it and refuses use in any other."""

    def __init__(self) -> None:
        self._pid = os.getpid()

    def _here(self) -> None:
        if os.getpid() != self._pid:
            raise WrongProcessError(
                "%s was made in process %d and cannot be used in process %d (a forked "
                "child): start the library and open the drive anew" %
                (type(self).__name__, self._pid, os.getpid()))


def _address(arg: Arg, keep: List[object]) -> int:
    """The value passed for one argument: the integer, or the buffer's address."""
    if isinstance(arg, bool) or isinstance(arg, int):
        return int(arg)
    if isinstance(arg, bytes):
        buf = ctypes.create_string_buffer(arg, len(arg))
        keep.append(buf)
        return ctypes.addressof(buf)
    if isinstance(arg, (bytearray, memoryview)):
        view = (ctypes.c_char * len(arg)).from_buffer(arg)
        keep.append(view)
        return ctypes.addressof(view)
    if isinstance(arg, ctypes._SimpleCData) or isinstance(arg, (ctypes.Array, ctypes.Structure)):
        return ctypes.addressof(arg)
    raise TypeError("a raw argument is an int or a buffer, not %s" % type(arg).__name__)


class Library(_Owned):
    """The library in this process: ``with Library() as lib:`` is DDSysInit ... DDSysFini.

    ``path`` is the library file to load; without it $VANTRELL_LIBRARY, then
    the installed library (see docs/python.md). A second start in one process
    raises AlreadyInitError, as the library answers.
    """

    def __init__(self, path: Optional[str] = None) -> None:
        super().__init__()
        self.dll = _dll(path)
        self._started = False

    def start(self) -> "Library":
        """DDSysInit."""
        self._here()
        check(self.dll.DDSysInit(), "DDSysInit")
        self._started = True
        return self

    def stop(self) -> None:
        """DDSysFini: HandlesOpenError while handles of this process are open."""
        self._here()
        check(self.dll.DDSysFini(), "DDSysFini")
        self._started = False

    def __enter__(self) -> "Library":
        return self.start()

    def __exit__(self, t: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        if self._started:
            _leave(self.stop, exc)

    def drives(self) -> List[int]:
        """The survey (DDEnumSDDrive): the served drive numbers, ascending."""
        self._here()
        mask = ctypes.c_uint32(0)
        check(self.dll.DDEnumSDDrive(ctypes.byref(mask)), "DDEnumSDDrive")
        return [d for d in range(1, _api_max_drive + 1) if mask.value & (1 << d)]

    def check(self, drive: int, arg: int = 0) -> None:
        """DDChkSDCard: returns when the card is there; raises otherwise."""
        self._here()
        check(self.dll.DDChkSDCard(drive, arg), "DDChkSDCard")

    def check_status(self, drive: int, arg: int = 0) -> int:
        """DDChkSDCard's status as a number, without raising."""
        self._here()
        return int(self.dll.DDChkSDCard(drive, arg))

    def open(self, drive: int) -> "Handle":
        """DDInit: a Handle on the drive; ``with lib.open(d) as h:`` closes it."""
        self._here()
        cell = ctypes.c_uint32(0)
        check(self.dll.DDInit(ctypes.byref(cell), drive), "DDInit")
        return Handle(self, drive, cell.value)

    def watch(self, interval: float = 0.5, locks: bool = True,
              polls: Optional[int] = None) -> Iterator["Change"]:
        """Changes of drives, cards and locks, polled every ``interval`` s (see watch.py)."""
        from .watch import watch
        return watch(self, interval=interval, locks=locks, polls=polls)


from ._status import MAX_DRIVE as _api_max_drive  # noqa: E402
from .watch import Change  # noqa: E402,F401


class Handle(_Owned):
    """An open handle on a drive (DDInit); closed by ``close()`` or the ``with``.

    ``raw(name, *args)`` calls any card operation with integers and buffers;
    the block layer (identify, read_blocks, write_blocks, media_id) is in
    vantrell.blocks and reached through the methods of the same names.
    """

    def __init__(self, lib: Library, drive: int, number: int) -> None:
        super().__init__()
        self.lib = lib
        self.drive = drive
        self.number = number
        self.closed = False

    def __repr__(self) -> str:
        return "<vantrell.Handle %d on drive %d%s>" % (
            self.number, self.drive, " closed" if self.closed else "")

    def close(self) -> None:
        """DDFini. Closing twice raises BadHandleError, as the library answers."""
        self._here()
        self.closed = True
        check(self.lib.dll.DDFini(self.number), "DDFini")

    def __enter__(self) -> "Handle":
        return self

    def __exit__(self, t: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        if not self.closed:
            _leave(self.close, exc)

    def raw_status(self, name: str, *args: Arg) -> int:
        """Calls card operation ``name`` with ``args`` before the handle; the status."""
        self._here()
        if name not in _api.CARD_OPERATIONS:
            raise ValueError("%s is not a card operation (%s)" % (name, ", ".join(_api.CARD_OPERATIONS)))
        want = len(_api.PROTOTYPES[name]) - 1
        if len(args) != want:
            raise TypeError("%s takes %d arguments before the handle, not %d" % (name, want, len(args)))
        keep: List[object] = []
        values = [_address(a, keep) for a in args]
        return int(getattr(self.lib.dll, name)(*values, self.number))

    def raw(self, name: str, *args: Arg) -> None:
        """As raw_status, raising the status's exception unless it is DD_OK."""
        check(self.raw_status(name, *args), name)

    def lock(self) -> "DriveLock":
        """The drive lock: ``with h.lock():`` is DDLockDrive ... DDUnlockDrive."""
        return DriveLock(self)

    # The block convention, defined in vantrell.blocks.
    def identify(self) -> "Identity":
        """DDIdentify's 11 cells (see vantrell.blocks.Identity)."""
        from .blocks import identify
        return identify(self)

    def read_blocks(self, first: int, count: int, protected: bool = False) -> bytes:
        """``count`` blocks from block ``first`` of the user (or protected) area."""
        from .blocks import read_blocks
        return read_blocks(self, first, count, protected)

    def write_blocks(self, first: int, data: bytes, protected: bool = False) -> None:
        """Writes ``data`` (padded to whole blocks) from block ``first``."""
        from .blocks import write_blocks
        write_blocks(self, first, data, protected)

    def media_id(self) -> bytes:
        """The card's 8-byte media ID (DDGetMID)."""
        from .blocks import media_id
        return media_id(self)


class DriveLock:
    """DDLockDrive on entry, DDUnlockDrive on exit (only if this lock took it)."""

    def __init__(self, handle: Handle) -> None:
        self.handle = handle
        self.held = False

    def acquire(self) -> None:
        """DDLockDrive."""
        self.handle._here()
        check(self.handle.lib.dll.DDLockDrive(self.handle.number), "DDLockDrive")
        self.held = True

    def release(self) -> None:
        """DDUnlockDrive."""
        self.handle._here()
        self.held = False
        check(self.handle.lib.dll.DDUnlockDrive(self.handle.number), "DDUnlockDrive")

    def __enter__(self) -> "DriveLock":
        self.acquire()
        return self

    def __exit__(self, t: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        if self.held:
            _leave(self.release, exc)


from .blocks import Identity  # noqa: E402
