"""Changes of drives, cards and locks, as ``ddtool watch`` shows them.

The survey, DDChkSDCard and a lock probe are polled; every change is one
Change with a sequence number counting from 1 without gaps, so a caller that
keeps the last number it saw can tell whether it missed one. The lock probe
opens the drive and reads its media ID (the block convention): the library
answers DD_ERR_LOCKED_BY_OTHER while another handle holds the lock. It never
takes the lock itself. ``locks=False`` leaves it out.
"""

import ctypes
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Dict, Iterator, Optional, Tuple

from ._status import status_format

if TYPE_CHECKING:
    from .library import Library

LOCKED_BY_OTHER = 0x1008


@dataclass(frozen=True)
class Change:
    """One change: ``what`` is "drive", "card" or "lock"; ``now`` its new value
    (drive: True/False present; card: DDChkSDCard's status; lock: True/False,
    None when the drive could not be opened to tell)."""

    seq: int
    drive: int
    what: str
    now: object
    text: str


State = Tuple[bool, Optional[int], Optional[bool]]


def _probe_lock(lib: "Library", drive: int) -> Optional[bool]:
    cell = ctypes.c_uint32(0)
    if lib.dll.DDInit(ctypes.byref(cell), drive) != 0:
        return None
    try:
        buf = (ctypes.c_char * 64)()
        r = lib.dll.DDGetMID(ctypes.addressof(buf), 64, cell.value)
        return bool(r == LOCKED_BY_OTHER)
    finally:
        lib.dll.DDFini(cell.value)


def _snapshot(lib: "Library", locks: bool) -> Dict[int, State]:
    try:
        present = set(lib.drives())
    except Exception:
        present = set()
    snap: Dict[int, State] = {}
    for d in range(1, 27):
        if d in present:
            snap[d] = (True, lib.check_status(d), _probe_lock(lib, d) if locks else None)
        else:
            snap[d] = (False, None, None)
    return snap


def watch(lib: "Library", interval: float = 0.5, locks: bool = True,
          polls: Optional[int] = None) -> Iterator[Change]:
    """Yields the changes; the first poll reports every served drive as appeared.
    ``polls`` stops after that many polls (None: for ever)."""
    seq = 0
    was: Dict[int, State] = {d: (False, None, None) for d in range(1, 27)}
    n = 0
    while polls is None or n < polls:
        if n:
            time.sleep(interval)
        n += 1
        now = _snapshot(lib, locks)
        for d in range(1, 27):
            (p0, c0, l0), (p1, c1, l1) = was[d], now[d]
            events: "list[tuple[str, object, str]]" = []
            if p0 != p1:
                events.append(("drive", p1, "appeared" if p1 else "gone: no plug-in serves it"))
            if p1 and c1 is not None and (not p0 or c0 != c1):
                events.append(("card", c1, "card check %s" % status_format(c1)))
            if p1 and l1 is not None and l0 != l1:
                events.append(("lock", l1, "locked by another handle" if l1 else "not locked"))
            for what, value, text in events:
                seq += 1
                yield Change(seq, d, what, value, text)
        was = now
