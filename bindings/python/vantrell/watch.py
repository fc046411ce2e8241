"""Changes of drives, cards and locks, from ``ddtool watch --json``.

The feed is ddtool's (docs/ddtool-json.md, "watch"): one reader of the
drives and of the locks in the shared section, whoever consumes it. Every
change is one Change with a sequence number counting from 1 without gaps,
so a caller that keeps the last number it saw can tell whether it missed
one. ddtool is $VANTRELL_DDTOOL, else the one beside the library file (a
build tree's bin), else in ../bin from it (an installation), else on PATH;
natively it is made to load the same library file as this process, whose
drive locks it then reads.
"""

import json
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Tuple

from ._status import status_format

if TYPE_CHECKING:
    from .library import Library

DDTOOL_ENV = "VANTRELL_DDTOOL"


@dataclass(frozen=True)
class Change:
    """One change: ``what`` is "drive", "card" or "lock"; ``now`` its new value
    (drive: True/False present; card: DDChkSDCard's status; lock: True/False,
    None when the locks cannot be read)."""

    seq: int
    drive: int
    what: str
    now: object
    text: str


State = Tuple[bool, Optional[int], Optional[bool]]


def _library_file(lib: "Library") -> str:
    return str(getattr(lib.dll, "_name", "") or "")


def find_ddtool(library_file: str) -> str:
    """The ddtool to run beside the library file ``library_file``, by the rules above."""
    exe = "ddtool.exe" if sys.platform == "win32" else "ddtool"
    given = os.environ.get(DDTOOL_ENV, "")
    if given:
        return given
    folder = os.path.dirname(os.path.abspath(library_file)) if os.path.dirname(library_file) else ""
    if folder:
        for candidate in (os.path.join(folder, exe), os.path.join(folder, os.pardir, "bin", exe)):
            if os.path.isfile(candidate):
                return os.path.normpath(candidate)
    found = shutil.which(exe)
    if found:
        return found
    raise FileNotFoundError("ddtool, whose watch feed this reads, is not beside %s nor on PATH: "
                            "set %s to its path" % (library_file or "the library", DDTOOL_ENV))


def _feed(lib: "Library", interval: float, polls: Optional[int]) -> Iterator[Dict[str, Any]]:
    """ddtool's JSON lines, until it ends; ends it when the caller stops."""
    library_file = _library_file(lib)
    ms = max(1, int(round(interval * 1000)))
    argv = [find_ddtool(library_file), "watch", "--json", "--interval", str(ms)]
    if polls is not None:
        # The first poll is the snapshot; each later one takes an interval.
        argv += ["--for", str(ms * max(0, polls - 1))]
    env = dict(os.environ)
    if sys.platform != "win32" and os.path.dirname(library_file):
        # Before ddtool's own RUNPATH: the same file, the same lock table.
        folder = os.path.dirname(os.path.abspath(library_file))
        env["LD_LIBRARY_PATH"] = os.pathsep.join(p for p in (folder, env.get("LD_LIBRARY_PATH")) if p)
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, env=env, text=True)
    assert proc.stdout is not None
    out: IO[str] = proc.stdout
    try:
        for line in out:
            if line.startswith("{"):
                yield json.loads(line)
        if proc.wait() != 0:
            raise RuntimeError("%s ended with exit code %d" % (" ".join(argv), proc.returncode))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        out.close()


def _state(d: Dict[str, Any], locks: bool) -> State:
    card = d.get("card_check")
    locked = d.get("locked") if locks else None
    return (bool(d.get("present")), card["code"] if card else None,
            None if locked is None else bool(locked))


def watch(lib: "Library", interval: float = 0.5, locks: bool = True,
          polls: Optional[int] = None) -> Iterator[Change]:
    """Yields the changes; the first poll reports every served drive as appeared.
    ``polls`` stops after that many polls (None: for ever); ``locks=False``
    leaves the locks out."""
    seq = 0
    was: Dict[int, State] = {d: (False, None, None) for d in range(1, 27)}
    for line in _feed(lib, interval, polls):
        now = dict(was)
        told: Dict[int, Dict[str, Any]] = {}  # what the line says of each drive
        if line.get("event") == "snapshot":
            locks = locks and bool(line.get("locks_watched", True))
            for d in line.get("drives", []):
                told[int(d["drive"])] = d
        else:
            told[int(line["drive"])] = line
        for n, d in told.items():
            now[n] = _state(d, locks)
        for n in range(1, 27):
            (p0, c0, l0), (p1, c1, l1) = was[n], now[n]
            events: List[Tuple[str, object, str]] = []
            if p0 != p1:
                events.append(("drive", p1, "appeared" if p1 else "gone: no plug-in serves it"))
            if p1 and c1 is not None and (not p0 or c0 != c1):
                events.append(("card", c1, "card check %s" % status_format(c1)))
            # A drive that is not served reports no lock until one is taken.
            if l1 is not None and l0 != l1 and (p1 or l1 or l0 is not None):
                events.append(("lock", l1, _lock_text(told.get(n), l1)))
            for what, value, text in events:
                seq += 1
                yield Change(seq, n, what, value, text)
        was = now


def _lock_text(told: Optional[Dict[str, Any]], locked: bool) -> str:
    holder = (told or {}).get("holder")
    if locked and holder:
        return "locked by handle %d of ProcID %d" % (holder["handle"], holder["proc_id"])
    return "locked" if locked else "not locked"
