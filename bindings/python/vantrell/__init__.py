"""vantrell: the SD card drive library from Python (ctypes, no compiled part).

    with vantrell.Library() as lib:
        for d in lib.drives():
            with lib.open(d) as h, h.lock():
                print(h.identify(), h.media_id().hex())

See docs/python.md in the project.
"""

from ._version import __version__
from ._status import (DD_OK, MAX_DRIVE, MAX_HANDLES, STATUS, status_format, status_known,
                      status_name, status_text)
from .blocks import BLOCK_SIZE, Identity
from .errors import *  # noqa: F401,F403
from .errors import BY_NAME, LibraryLoadError, PluginError, VantrellError, WrongProcessError, error_class
from .library import DriveLock, Handle, Library
from .watch import Change

__all__ = [
    "__version__", "DD_OK", "MAX_DRIVE", "MAX_HANDLES", "STATUS", "status_format", "status_known",
    "status_name", "status_text", "BLOCK_SIZE", "Identity", "BY_NAME", "LibraryLoadError",
    "PluginError", "VantrellError", "WrongProcessError", "error_class", "DriveLock",
    "Handle", "Library", "Change",
] + [c.__name__ for c in BY_NAME.values()]
