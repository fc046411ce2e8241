"""The library's status codes, names and descriptions.

This is the table of include/vantrell_types.h and include/vantrell_status.h;
tests/test_header.py checks that the two agree, so a code added to the
headers fails the test until it is added here.
"""

from typing import Dict, Tuple

DD_OK = 0x0000

# code: (name, description), in the headers' order.
STATUS: Dict[int, Tuple[str, str]] = {
    0x0000: ("DD_OK", "success"),
    0x1001: ("DD_ERR_NO_DRIVER", "no plug-in serves the drive"),
    0x1002: ("DD_ERR_BAD_DRIVE", "drive number is 0 or above 26"),
    0x1003: ("DD_ERR_NULL_PARAM", "a required pointer is null"),
    0x1006: ("DD_ERR_ALREADY_LOCKED", "the drive is already locked"),
    0x1007: ("DD_ERR_NOT_LOCKED", "this handle does not hold the drive's lock"),
    0x1008: ("DD_ERR_LOCKED_BY_OTHER", "another handle or process holds the drive's lock"),
    0x1009: ("DD_ERR_BUSY", "a live process kept the library's lock table for 10 s; "
             "nothing was changed, try again"),
    0x100A: ("DD_ERR_NOT_SUPPORTED", "the plug-in lacks this optional entry point"),
    0x1081: ("DD_ERR_ALREADY_INIT", "the library is already started in this process"),
    0x1082: ("DD_ERR_NOT_INIT", "the library is not started"),
    0x1101: ("DD_ERR_HANDLES_OPEN", "handles of this process are still open"),
    0x1102: ("DD_ERR_BAD_HANDLE", "the handle is not open, or its drive lost its plug-in"),
    0x1103: ("DD_ERR_NO_FREE_HANDLE", "all 99 handles are in use"),
    0x1181: ("DD_ERR_DRIVE_NOT_FOUND", "no plug-in serves the drive"),
    0x1200: ("DD_ERR_DRIVER_LOCK", "the plug-in refused the lock or unlock"),
    0x1300: ("DD_ERR_CARD_CHECK", "the plug-in's card check failed"),
    0x1380: ("DD_ERR_SYSTEM", "plug-in scan cannot run or the other bitness is started, or the plug-in failed to close"),
}

PLUGIN_NAME = "(the plug-in's own code)"
PLUGIN_TEXT = "a result of the drive's plug-in, passed on unchanged"

MAX_DRIVE = 26
MAX_HANDLES = 99


def status_name(status: int) -> str:
    """The name of a library code ("DD_ERR_NOT_INIT"), or PLUGIN_NAME."""
    entry = STATUS.get(status)
    return entry[0] if entry else PLUGIN_NAME


def status_text(status: int) -> str:
    """A short description of a library code, or PLUGIN_TEXT."""
    entry = STATUS.get(status)
    return entry[1] if entry else PLUGIN_TEXT


def status_known(status: int) -> bool:
    """True for a code of the library's own (DD_OK included)."""
    return status in STATUS


def status_format(status: int) -> str:
    """"DD_ERR_NOT_INIT (0x1082)", or "0x2006 (the plug-in's own code)"."""
    hexa = "0x%04X" % status
    if status_known(status):
        return "%s (%s)" % (status_name(status), hexa)
    return "%s %s" % (hexa, PLUGIN_NAME)
