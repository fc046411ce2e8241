"""Exceptions: every failing call raises a VantrellError that carries its status.

The library's own codes each have a subclass (DD_ERR_LOCKED_BY_OTHER raises
LockedByOtherError); any other code is the plug-in's and raises PluginError.
"""

from typing import Dict, Optional, Type

from ._status import status_format, status_known, status_name, status_text


class VantrellError(Exception):
    """A call answered a status other than DD_OK.

    Attributes: ``status`` (the number), ``name`` ("DD_ERR_NOT_INIT", or
    "(the plug-in's own code)"), ``text`` (a description) and ``function``
    (the library function that answered, e.g. "DDInit").
    """

    def __init__(self, status: int, function: str, detail: Optional[str] = None) -> None:
        self.status = status
        self.name = status_name(status)
        self.text = status_text(status)
        self.function = function
        message = "%s answered %s: %s" % (function, status_format(status), self.text)
        if detail:
            message += " (%s)" % detail
        super().__init__(message)


class PluginError(VantrellError):
    """A result of the drive's plug-in, passed on unchanged by the library."""


class NoDriverError(VantrellError):
    """DD_ERR_NO_DRIVER: no plug-in serves the drive."""


class BadDriveError(VantrellError):
    """DD_ERR_BAD_DRIVE: drive number 0 or above 26."""


class NullParamError(VantrellError):
    """DD_ERR_NULL_PARAM: a required pointer is null."""


class AlreadyLockedError(VantrellError):
    """DD_ERR_ALREADY_LOCKED: the drive is already locked."""


class NotLockedError(VantrellError):
    """DD_ERR_NOT_LOCKED: the handle holds no lock."""


class LockedByOtherError(VantrellError):
    """DD_ERR_LOCKED_BY_OTHER: another handle or process holds the drive's lock."""


class BusyError(VantrellError):
    """DD_ERR_BUSY: the lock table was kept by a live process; nothing changed."""


class NotSupportedError(VantrellError):
    """DD_ERR_NOT_SUPPORTED: the plug-in lacks this optional entry point."""


class AlreadyInitError(VantrellError):
    """DD_ERR_ALREADY_INIT: the library is already started in this process."""


class NotInitError(VantrellError):
    """DD_ERR_NOT_INIT: the library is not started."""


class HandlesOpenError(VantrellError):
    """DD_ERR_HANDLES_OPEN: handles of this process are still open."""


class BadHandleError(VantrellError):
    """DD_ERR_BAD_HANDLE: the handle is not open, or its drive lost its plug-in."""


class NoFreeHandleError(VantrellError):
    """DD_ERR_NO_FREE_HANDLE: all 99 handles are in use."""


class DriveNotFoundError(VantrellError):
    """DD_ERR_DRIVE_NOT_FOUND: no plug-in serves the drive (DDChkSDCard)."""


class DriverLockError(VantrellError):
    """DD_ERR_DRIVER_LOCK: the plug-in refused a lock or unlock."""


class CardCheckError(VantrellError):
    """DD_ERR_CARD_CHECK: the plug-in's card check failed."""


class SystemStatusError(VantrellError):
    """DD_ERR_SYSTEM: the plug-in scan cannot run (on Windows also: processes
    of the other bitness are started), or a plug-in failed to close."""


class WrongProcessError(RuntimeError):
    """An object of the library was used in a process other than its own.

    Handles are valid only in the process that opened them, so a forked
    child must start the library and open its own.
    """


class LibraryLoadError(OSError):
    """The library could not be found or loaded; the message says what to do."""


# Library codes by name; the test against the headers checks it is complete.
BY_NAME: Dict[str, Type[VantrellError]] = {
    "DD_ERR_NO_DRIVER": NoDriverError,
    "DD_ERR_BAD_DRIVE": BadDriveError,
    "DD_ERR_NULL_PARAM": NullParamError,
    "DD_ERR_ALREADY_LOCKED": AlreadyLockedError,
    "DD_ERR_NOT_LOCKED": NotLockedError,
    "DD_ERR_LOCKED_BY_OTHER": LockedByOtherError,
    "DD_ERR_BUSY": BusyError,
    "DD_ERR_NOT_SUPPORTED": NotSupportedError,
    "DD_ERR_ALREADY_INIT": AlreadyInitError,
    "DD_ERR_NOT_INIT": NotInitError,
    "DD_ERR_HANDLES_OPEN": HandlesOpenError,
    "DD_ERR_BAD_HANDLE": BadHandleError,
    "DD_ERR_NO_FREE_HANDLE": NoFreeHandleError,
    "DD_ERR_DRIVE_NOT_FOUND": DriveNotFoundError,
    "DD_ERR_DRIVER_LOCK": DriverLockError,
    "DD_ERR_CARD_CHECK": CardCheckError,
    "DD_ERR_SYSTEM": SystemStatusError,
}


def error_class(status: int) -> Type[VantrellError]:
    """The exception class a status raises (PluginError for a plug-in's code)."""
    if status_known(status):
        return BY_NAME.get(status_name(status), VantrellError)
    return PluginError


def check(status: int, function: str) -> None:
    """Raises the status's exception unless it is DD_OK."""
    if status != 0:
        raise error_class(status)(status, function)
