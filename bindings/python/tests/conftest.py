"""Runs the tests against the build's library and SDSim in a fresh folder.

VANTRELL_LIBRARY names the library; SDSim.so is taken from
$VANTRELL_SDSIM, else from <build>/plugins beside <build>/bin. The tests run
in a temporary folder whose SDA holds SDSim with two drives.
"""

import os
import shutil
import sys
from pathlib import Path
from typing import Iterator

import pytest

# The source tree: the headers and any cross-built DLL.
ROOT = Path(os.environ.get("VANTRELL_SOURCE") or Path(__file__).resolve().parents[3])
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

INI = "[drive 1]\nimage = card1.img\nuser_blocks = 256\n[drive 2]\nimage = card2.img\nuser_blocks = 256\n"


def _sdsim() -> Path:
    given = os.environ.get("VANTRELL_SDSIM")
    if given:
        return Path(given)
    lib = os.environ.get("VANTRELL_LIBRARY", "")
    return Path(lib).resolve().parent.parent / "plugins" / "SDSim.so"


@pytest.fixture(scope="session")
def card_dir(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Path]:
    if not os.environ.get("VANTRELL_LIBRARY"):
        pytest.skip("VANTRELL_LIBRARY is not set")
    plugin = _sdsim()
    assert plugin.is_file(), "SDSim plug-in not found at %s (set VANTRELL_SDSIM)" % plugin
    d = tmp_path_factory.mktemp("cards")
    (d / "SDA").mkdir()
    shutil.copy(plugin, d / "SDA" / "SDSim.so")
    (d / "SDA" / "SDSim.ini").write_text(INI)
    old = os.getcwd()
    os.chdir(d)
    yield d
    os.chdir(old)


@pytest.fixture
def lib(card_dir: Path) -> Iterator["object"]:
    import vantrell
    with vantrell.Library() as lib:
        yield lib
