"""The binding against the library and SDSim, in this process and others."""

import ctypes
import os
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any, List

import pytest

import vantrell

SDSIM_ERR_LENGTH = 0x2009
SDSIM_ERR_RANGE = 0x200A
SDSIM_ERR_NO_HANDLE = 0x2004


def test_start_stop_and_second_start(card_dir: Path) -> None:
    with vantrell.Library() as lib:
        with pytest.raises(vantrell.AlreadyInitError) as e:
            vantrell.Library().start()
        assert (e.value.status, e.value.function) == (0x1081, "DDSysInit")
        assert lib.drives() == [1, 2]
        # A with whose start failed does not stop the library started above.
        with pytest.raises(vantrell.AlreadyInitError):
            with vantrell.Library():
                pass
        assert lib.drives() == [1, 2]
    with pytest.raises(vantrell.NotInitError):
        vantrell.Library().drives()
    # Stopped, it starts again.
    with vantrell.Library() as lib:
        lib.check(1)


def test_survey_check_and_drive_errors(lib: Any) -> None:
    assert lib.drives() == [1, 2]
    lib.check(2)
    with pytest.raises(vantrell.DriveNotFoundError):
        lib.check(5)
    with pytest.raises(vantrell.BadDriveError):
        lib.check(27)
    with pytest.raises(vantrell.NoDriverError):
        lib.open(5)
    with pytest.raises(vantrell.BadDriveError):
        lib.open(0)


def test_handles_and_limits(lib: Any) -> None:
    with lib.open(1) as h:
        n = h.number
        assert 1 <= n <= vantrell.MAX_HANDLES
    assert h.closed
    with pytest.raises(vantrell.BadHandleError):
        h.close()
    # Stopping with a handle open is refused, and the with leaves it open.
    h2 = lib.open(1)
    with pytest.raises(vantrell.HandlesOpenError):
        lib.stop()
    h2.close()
    # SDSim's own limit (64 handles) comes first: its code, as a PluginError.
    opened: List[Any] = []
    try:
        with pytest.raises(vantrell.PluginError) as e:
            for _ in range(vantrell.MAX_HANDLES + 1):
                opened.append(lib.open(1 + len(opened) % 2))
        assert e.value.status == SDSIM_ERR_NO_HANDLE and len(opened) == 64
        assert len({h.number for h in opened}) == 64
    finally:
        for h in opened:
            h.close()


def test_raw_calls_and_block_round_trip(lib: Any) -> None:
    with lib.open(1) as h:
        ident = h.identify()
        assert (ident.drive, ident.block_size, ident.user_blocks) == (1, 512, 256)
        data = os.urandom(512 * 70 + 100)  # more than one chunk, a partial last block
        h.write_blocks(10, data)
        assert h.read_blocks(10, 71) == data + bytes(412)
        h.write_blocks(0, b"P" * 512, protected=True)
        assert h.read_blocks(0, 1, protected=True) == b"P" * 512
        assert h.media_id() == bytes.fromhex("5654534453494D01")
        # Raw: a bytearray is filled, an int is passed as it is.
        buf = bytearray(512)
        h.raw("DDSecureRead", buf, 10, 512)
        assert bytes(buf) == data[:512]
        cell = ctypes.c_uint32(0)
        mkb = bytearray(100)
        h.raw("DDReadMKB", mkb, len(mkb), 0, cell)
        assert cell.value == 100
        with pytest.raises(vantrell.PluginError) as e:
            h.raw("DDSecureRead", buf, 0, 100)
        assert (e.value.status, e.value.function) == (SDSIM_ERR_LENGTH, "DDSecureRead")
        with pytest.raises(vantrell.PluginError) as e:
            h.read_blocks(250, 10)
        assert e.value.status == SDSIM_ERR_RANGE
        with pytest.raises(vantrell.NotSupportedError):
            h.raw("DDChangeSA", 0)
        assert h.raw_status("DDChangeSA", 0) == 0x100A
        with pytest.raises(TypeError):
            h.raw("DDGetMID", buf)
        with pytest.raises(ValueError):
            h.raw("DDSysInit")


def test_lock_in_process(lib: Any) -> None:
    with lib.open(1) as a, lib.open(1) as b:
        with a.lock():
            assert a.identify().flags & 0x2
            with pytest.raises(vantrell.AlreadyLockedError):
                with b.lock():
                    pass
            # b's failed with did not unlock: a still holds the drive.
            with pytest.raises(vantrell.LockedByOtherError):
                b.media_id()
            a.media_id()
        with pytest.raises(vantrell.NotLockedError):
            a.lock().release()
        b.media_id()


HOLDER = """
import sys, vantrell
with vantrell.Library() as lib, lib.open(1) as h, h.lock():
    print("locked", flush=True)
    sys.stdin.readline()
"""


def test_lock_against_second_process(lib: Any) -> None:
    env = dict(os.environ, PYTHONPATH=str(Path(vantrell.__file__).parents[1]))
    p = subprocess.Popen([sys.executable, "-c", HOLDER], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert p.stdout is not None and p.stdin is not None
        assert p.stdout.readline().strip() == "locked", "the holder did not take the lock"
        with lib.open(1) as h:
            with pytest.raises((vantrell.AlreadyLockedError, vantrell.DriverLockError)):
                h.lock().acquire()
            with pytest.raises(vantrell.LockedByOtherError):
                h.read_blocks(0, 1)
            changes = [c for c in lib.watch(polls=1) if c.what == "lock" and c.drive == 1]
            assert changes[0].now is True
            p.stdin.write("\n")
            p.stdin.flush()
            assert p.wait(timeout=20) == 0
            with h.lock():
                h.read_blocks(0, 1)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(timeout=20)


def test_forked_child_refused(lib: Any) -> None:
    with lib.open(1) as h:
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: only os._exit, never pytest's way out
            code = 1
            try:
                h.media_id()
            except vantrell.WrongProcessError:
                code = 0
            except BaseException:
                code = 2
            os.write(w, b"x")
            os._exit(code)
        os.close(w)
        os.read(r, 1)
        os.close(r)
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
        h.media_id()  # still the parent's


def test_threads_at_once(lib: Any) -> None:
    errors: List[BaseException] = []

    def work(i: int) -> None:
        try:
            with lib.open(1 + i % 2) as h:
                for k in range(20):
                    block = 100 + i
                    data = bytes([i, k]) * 256
                    h.write_blocks(block, data)
                    assert h.read_blocks(block, 1) == data
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
        assert not t.is_alive(), "a thread did not finish in 60 s"
    assert not errors, errors


def test_exit_error_does_not_hide_the_one_in_flight(lib: Any) -> None:
    with pytest.raises(KeyError) as e:
        with lib.open(1) as h:
            h.close()
            h.closed = False  # so that the with's DDFini fails
            raise KeyError("first")
    notes = getattr(e.value, "__notes__", [])
    assert any("DD_ERR_BAD_HANDLE" in n for n in notes) or sys.version_info < (3, 11)
    # Without one in flight, the exit's error is raised.
    with pytest.raises(vantrell.BadHandleError):
        with lib.open(1) as h:
            h.close()
            h.closed = False


def test_watch_sequence(lib: Any) -> None:
    first = list(lib.watch(polls=1))
    assert [c.seq for c in first] == list(range(1, len(first) + 1))
    assert {(c.drive, c.what) for c in first} >= {(1, "drive"), (1, "card"), (1, "lock")}
    # Nothing changes: a second poll adds nothing.
    assert len(list(lib.watch(polls=2, interval=0.01))) == len(first)


def test_with_does_not_undo_twice(card_dir: Path) -> None:
    # What was undone by hand inside the with is not undone again on the way out.
    with vantrell.Library() as lib:
        with lib.open(1) as h:
            with h.lock() as held:
                held.release()
            h.close()
        lib.stop()
    with vantrell.Library() as lib:  # and it was stopped exactly once
        lib.check(1)
