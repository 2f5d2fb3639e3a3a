"""The weighing indicator from Python: a thin layer over libvx.so.1 through ctypes.

    import vx
    with vx.open("/dev/ttyUSB0", rate=9600, address=1) as ind:
        r = ind.read_weight()
        print(r.value, r.unit, r.stable)

A device is a path ("/dev/ttyUSB0"), a network URL ("rfc2217://host:port", "tcp://host:port")
or a port number (port=3: the device in VX_COM3, else /dev/ttyS2). Every call that talks to
the indicator is one exchange that ends within about 620 ms and raises vx.Error on failure.
Calls on one Indicator are serialised by its own lock; separate Indicators are independent and
may be used from separate threads at once.

The library is looked for beside the module's installed place (<prefix>/lib/<multiarch> and
<prefix>/lib for <prefix>/lib/python3/dist-packages/vx), then by the dynamic loader
(LD_LIBRARY_PATH, the system's folders); VX_LIBRARY names it outright.
"""

from __future__ import annotations

import ctypes
import dataclasses
import os
import sysconfig
import threading
import time
from pathlib import Path

__all__ = ["open", "Indicator", "Reading", "Batching", "Note", "Error", "ArgumentError",
           "VerifyError", "KEYS", "FLAGS"]

# Result codes of vx.h.
OK = 0
E_PORT, E_ADDRESS, E_WRITE, E_REPLY, E_READ_ONLY, E_SETTING = -1, -2, -3, -4, -5, -6
E_ARGUMENT, E_SPACE, E_MEMORY, E_MISMATCH = -100, -101, -102, -103

TEXT_MAX = 1600
SETTING_SLOTS = 53

# The keys in the order of vx_key, and the flags in the order of vx_flags.
KEYS = ("null", "tare", "print_batching", "print_result", "batching_start", "batching_end")
FLAGS = ("zero", "tare", "gross", "hold", "low", "high", "stable")


def _load():
    here = Path(__file__).resolve().parent
    candidates = []
    if os.environ.get("VX_LIBRARY"):
        candidates.append(os.environ["VX_LIBRARY"])
    if len(here.parents) > 2:
        lib = here.parents[2]
        multiarch = sysconfig.get_config_var("MULTIARCH")
        beside = [lib / multiarch / "libvx.so.1"] if multiarch else []
        beside.append(lib / "libvx.so.1")
        candidates += [str(p) for p in beside if p.exists()]
    candidates.append("libvx.so.1")
    errors = []
    for name in candidates:
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            errors.append(str(e))
            if name == os.environ.get("VX_LIBRARY"):
                break
    raise ImportError("vx: cannot load libvx.so.1: " + "; ".join(errors))


_lib = _load()


class _Flags(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in FLAGS]


class _Weight(ctypes.Structure):
    _fields_ = [
        ("value", ctypes.c_double),
        ("has_value", ctypes.c_int32),
        ("unit", ctypes.c_char * 16),
        ("flags", _Flags),
    ]


class _Batching(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in
                ("code", "final", "optional", "preliminary", "fall", "over")] + [
        ("under", ctypes.c_int64), ("zeroband", ctypes.c_int32)]


class _System(ctypes.Structure):
    _fields_ = [("value", ctypes.c_int32 * SETTING_SLOTS)]


class _Note(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("seconds", ctypes.c_double)]


class _Change(ctypes.Structure):
    _fields_ = [("field", ctypes.c_int32), ("value", ctypes.c_int64)]


_P = ctypes.c_void_p
_I32 = ctypes.c_int32
_BUF = ctypes.c_char_p
_SIZE = ctypes.c_size_t


def _fn(name, restype, *argtypes):
    f = getattr(_lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


_strerror = _fn("vx_strerror", ctypes.c_char_p, ctypes.c_int)
_version = _fn("vx_version", ctypes.c_char_p)
_open_device = _fn("vx_open", ctypes.c_int, _BUF, _I32, _I32, ctypes.POINTER(_P), _BUF, _SIZE)
_open_port = _fn("vx_open_port", ctypes.c_int, _I32, _I32, _I32, ctypes.POINTER(_P), _BUF, _SIZE)
_close = _fn("vx_close", None, _P)
_set_address = _fn("vx_set_address", ctypes.c_int, _P, _I32)
_get_address = _fn("vx_get_address", ctypes.c_int, _P, ctypes.POINTER(_I32))
_read_weight = _fn("vx_read_weight", ctypes.c_int, _P, _BUF, _SIZE, ctypes.POINTER(_Weight))
_last_weight = _fn("vx_last_weight", ctypes.c_int, _P, _BUF, _SIZE, ctypes.POINTER(_Weight))
_press = _fn("vx_press", ctypes.c_int, _P, ctypes.c_int)
_select_batching = _fn("vx_select_batching", ctypes.c_int, _P, _I32)
_get_batching = _fn("vx_get_batching", ctypes.c_int, _P, ctypes.POINTER(_Batching))
_put_batching = _fn("vx_put_batching", ctypes.c_int, _P, ctypes.POINTER(_Batching))
_upload_batching = _fn("vx_upload_batching", ctypes.c_int, _P, ctypes.POINTER(_Batching))
_download_batching = _fn("vx_download_batching", ctypes.c_int, _P, ctypes.POINTER(_Batching))
_setting_numbers = _fn("vx_setting_numbers", ctypes.c_int, ctypes.POINTER(_I32), _SIZE)
_put_setting = _fn("vx_put_setting", ctypes.c_int, _P, _I32, _I32)
_get_system = _fn("vx_get_system", ctypes.c_int, _P, ctypes.POINTER(_System))
_upload_system = _fn("vx_upload_system", ctypes.c_int, _P, ctypes.POINTER(_System))
_download_system = _fn("vx_download_system", ctypes.c_int, _P, ctypes.POINTER(_System))
_last_frame = _fn("vx_last_frame", ctypes.c_int, _P, _BUF, _SIZE)
_last_reply = _fn("vx_last_reply", ctypes.c_int, _P, _BUF, _SIZE)
_last_failure = _fn("vx_last_failure", ctypes.c_int, _P, _BUF, _SIZE)
_set_recovery = _fn("vx_set_recovery", ctypes.c_int, _P, ctypes.c_int)
_set_framing = _fn("vx_set_framing", ctypes.c_int, _P, ctypes.c_int)
_take_note = _fn("vx_take_note", ctypes.c_int, _P, ctypes.POINTER(_Note), _BUF, _SIZE)
_change_batching = _fn("vx_change_batching", ctypes.c_int, _P, ctypes.POINTER(_Change), _SIZE,
                       ctypes.c_int, ctypes.POINTER(_Batching))
_change_system = _fn("vx_change_system", ctypes.c_int, _P, ctypes.POINTER(_Change), _SIZE,
                     ctypes.c_int, ctypes.POINTER(_System))

__version__ = _version().decode()


def _numbers():
    buf = (_I32 * SETTING_SLOTS)()
    n = _setting_numbers(buf, SETTING_SLOTS)
    return tuple(buf[:n])


SETTING_NUMBERS = _numbers()
BATCHING_FIELDS = ("code", "final", "optional", "preliminary", "fall", "over", "under",
                   "zeroband")


def strerror(code):
    """The library's sentence for a result code."""
    return _strerror(code).decode()


class Error(Exception):
    """A negative result code: .code, and the message (with the cause of a failed open)."""

    def __init__(self, code, cause=None):
        self.code = code
        self.message = cause or strerror(code)
        super().__init__(self.message)

    def __repr__(self):
        return f"vx.Error({self.code}, {self.message!r})"


class ArgumentError(Error, ValueError):
    """A value that does not fit what carries it (code -100): nothing was sent."""

    def __init__(self, message):
        super().__init__(E_ARGUMENT, message)


class VerifyError(Error):
    """A record read back after a download differs from what was sent (code -103): the
    exchanges succeeded, the indicator keeps other values. .sent and .got."""

    def __init__(self, message, sent, got):
        self.sent, self.got = sent, got
        super().__init__(E_MISMATCH, message)


def _check(code):
    if code != OK:
        raise Error(code)


def _integer(value, name, bits=32):
    """value as an int that ctypes passes unchanged: ctypes would wrap a wider one silently."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"vx: {name} must be an integer, not {type(value).__name__}")
    if not -(1 << (bits - 1)) <= value < 1 << (bits - 1):
        raise ArgumentError(f"{name} {value} does not fit a {bits}-bit integer; nothing was sent")
    return value


@dataclasses.dataclass(frozen=True)
class Reading:
    """One weight reading: the whole reply as text, its number (None when it holds none), the
    unit after it, and the seven flags (stable among them, also on its own)."""
    text: str
    value: float | None
    unit: str
    stable: bool
    flags: dict


@dataclasses.dataclass(frozen=True)
class Note:
    """What the recovery of a lost line did: kind "lost" or "recovered", how long the line
    was away (recovered), and the words ("the line to ... was lost (...); connected again
    after 2.3 s")."""
    kind: str
    seconds: float
    words: str


@dataclasses.dataclass
class Batching:
    """The batching record: eight values, as the indicator keeps them."""
    code: int = 0
    final: int = 0
    optional: int = 0
    preliminary: int = 0
    fall: int = 0
    over: int = 0
    under: int = 0
    zeroband: int = 0


class Indicator:
    """One open connection to one indicator; made by vx.open, released by close() or the
    end of a with block."""

    def __init__(self, handle):
        self._h = handle
        self._lock = threading.Lock()
        self._text = ctypes.create_string_buffer(TEXT_MAX)
        self._weight = _Weight()

    def close(self):
        with self._lock:
            if self._h:
                _close(self._h)
                self._h = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_h", None):
            _close(self._h)
            self._h = None

    def _handle(self):
        if not self._h:
            raise Error(E_ARGUMENT, "the indicator is closed")
        return self._h

    def _check(self, code):
        """Raises the failure of a call on the handle, in the library's words for it."""
        if code == OK:
            return
        message = (self._words() if self._h else "") or None
        if code == E_ARGUMENT:
            raise ArgumentError(message or strerror(code))
        raise Error(code, message)

    def _reading(self, fn):
        with self._lock:
            self._check(fn(self._handle(), self._text, TEXT_MAX, ctypes.byref(self._weight)))
            w = self._weight
            flags = {name: getattr(w.flags, name) == 1 for name in FLAGS}
            return Reading(self._text.value.decode(), w.value if w.has_value else None,
                           w.unit.decode(), flags["stable"], flags)

    def read_weight(self):
        """One weight exchange: a Reading."""
        return self._reading(_read_weight)

    def last_weight(self):
        """The last reading, without an exchange ("No data." before the first)."""
        return self._reading(_last_weight)

    def watch(self, interval=0.1, count=None):
        """Readings one after another, each poll starting `interval` seconds after the one
        before (at once when an exchange took longer); `count` of them, or without end."""
        due = time.monotonic()
        n = 0
        while count is None or n < count:
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            due = max(due + interval, time.monotonic())
            yield self.read_weight()
            n += 1

    def set_recovery(self, enabled=True):
        """Recovery of a lost line (vx_set_recovery), off until turned on: a call that finds
        the line lost closes it, and a later call opens it again, 0.1 s after the loss, then
        after twice the last wait up to 5 s. A call before then raises vx.Error (code -1) at
        once, sending nothing, in words that say when the line is tried next."""
        with self._lock:
            self._check(_set_recovery(self._handle(), int(bool(enabled))))

    def set_framing(self, framed=True):
        """How a read ends (vx_set_framing): framed, the default, as soon as the reply is
        whole; set_framing(False) reads as the COM server does, each read ending on the 20 ms
        gap after its last byte."""
        with self._lock:
            self._check(_set_framing(self._handle(), int(bool(framed))))

    def take_notes(self):
        """The recovery's notes not taken yet, oldest first: a list of vx.Note."""
        notes = []
        with self._lock:
            h = self._handle()
            while True:
                n = _Note()
                self._check(_take_note(h, ctypes.byref(n), self._text, TEXT_MAX))
                if n.kind == 0:
                    return notes
                notes.append(Note("lost" if n.kind == 1 else "recovered", n.seconds,
                                  self._text.value.decode(errors="replace")))

    def press(self, key):
        """Presses a key of the indicator by its name: one of vx.KEYS."""
        try:
            k = KEYS.index(key)
        except ValueError:
            raise ValueError(f"vx: no key {key!r}; the keys are {', '.join(KEYS)}") from None
        with self._lock:
            self._check(_press(self._handle(), k))

    def select_batching(self, code):
        """Makes batching `code` the current one."""
        code = _integer(code, "batching code")
        with self._lock:
            self._check(_select_batching(self._handle(), code))

    @property
    def address(self):
        v = _I32()
        with self._lock:
            _check(_get_address(self._handle(), ctypes.byref(v)))
        return v.value

    @address.setter
    def address(self, value):
        """1 to 99, the frame's two address digits (ArgumentError for 100 to 999, vx.Error
        code -2 beyond). Another address is another indicator: the next set_batching or
        set_system_settings reads its record first."""
        value = _integer(value, "address")
        with self._lock:
            self._check(_set_address(self._handle(), value))

    @property
    def last_frame(self):
        """The last frame sent, line end included."""
        return self._log(_last_frame)

    @property
    def last_reply(self):
        """The last reply accepted, line end included."""
        return self._log(_last_reply)

    def _log(self, fn):
        with self._lock:
            _check(fn(self._handle(), self._text, TEXT_MAX))
            return self._text.value.decode()

    def batching(self):
        """Fetches the batching record from the indicator: a Batching."""
        rec = _Batching()
        with self._lock:
            self._check(_upload_batching(self._handle(), ctypes.byref(rec)))
        return Batching(**{f: getattr(rec, f) for f in BATCHING_FIELDS})

    def set_batching(self, record=None, *, verify=False, **fields):
        """Sends the batching record: `record` (a Batching) with the named fields changed, or
        without one the named fields alone (set_batching(final=600)), the others as the
        indicator holds them: the record is read first unless this object has read or sent
        it at this address. Every value is checked before anything is sent (ArgumentError). With verify,
        reads it back and raises VerifyError when the indicator kept other values."""
        unknown = set(fields) - set(BATCHING_FIELDS)
        if unknown:
            raise TypeError(f"vx: no batching field {', '.join(sorted(unknown))}")
        values = dict(dataclasses.asdict(record)) if record is not None else {}
        values.update(fields)
        changes = [(BATCHING_FIELDS.index(f), _integer(v, f, 64)) for f, v in values.items()]
        sent, got = _Batching(), _Batching()
        with self._lock:
            h = self._handle()
            code = _change_batching(h, _changes(changes), len(changes), int(verify),
                                    ctypes.byref(sent))
            if code == E_MISMATCH:
                _get_batching(h, ctypes.byref(got))
                raise VerifyError(self._words(), *(
                    {f: getattr(r, f) for f in BATCHING_FIELDS} for r in (sent, got)))
            self._check(code)
        return Batching(**{f: getattr(sent, f) for f in BATCHING_FIELDS})

    def _words(self):
        words = ctypes.create_string_buffer(TEXT_MAX)
        _last_failure(self._h, words, TEXT_MAX)
        return words.value.decode(errors="replace")

    def system_settings(self):
        """Fetches the system settings from the indicator: a dict by setting number."""
        rec = _System()
        with self._lock:
            self._check(_upload_system(self._handle(), ctypes.byref(rec)))
        return {n: rec.value[n] for n in SETTING_NUMBERS}

    def set_system_settings(self, changes, *, verify=False):
        """Changes the settings given by number ({4: 12}) and keeps the others as the
        indicator holds them (read first unless this object has read or sent the record at
        this address);
        vx.Error (code -6) for a number that is not a setting and ArgumentError for a value
        that does not fit, before anything is sent. With verify, as for set_batching."""
        bad = [n for n in changes if n not in SETTING_NUMBERS]
        if bad:
            raise Error(E_SETTING, f"{strerror(E_SETTING)}: {', '.join(map(str, bad))}")
        listed = [(n, _integer(v, f"setting {n}", 64)) for n, v in changes.items()]
        sent, got = _System(), _System()
        with self._lock:
            h = self._handle()
            code = _change_system(h, _changes(listed), len(listed), int(verify),
                                  ctypes.byref(sent))
            if code == E_MISMATCH:
                _get_system(h, ctypes.byref(got))
                raise VerifyError(self._words(), *(
                    {n: r.value[n] for n in SETTING_NUMBERS} for r in (sent, got)))
            self._check(code)
        return {n: sent.value[n] for n in SETTING_NUMBERS}


def _changes(pairs):
    return (_Change * max(len(pairs), 1))(*[_Change(f, v) for f, v in pairs])


def open(device=None, *, port=None, rate=9600, address=1, recover=False):  # noqa: A001
    """Opens a device path or URL, or a port number, at `rate` baud with the indicator's
    `address`; raises vx.Error at once, with the cause, when it cannot. With recover, a lost
    line is opened again by itself (Indicator.set_recovery)."""
    if device is None and port is None:
        raise TypeError("vx.open: name the device, vx.open(\"/dev/ttyUSB0\"), or a port "
                        "number, vx.open(port=3)")
    if device is not None and port is not None:
        raise TypeError("vx.open: give a device or a port, not both")
    if isinstance(device, int) and not isinstance(device, bool):
        raise TypeError(f"vx.open: {device} is a port number; write vx.open(port={device})")
    rate = _integer(rate, "rate")
    address = _integer(address, "address")
    h = _P()
    cause = ctypes.create_string_buffer(TEXT_MAX)
    if device is not None:
        code = _open_device(os.fsencode(device), rate, address, ctypes.byref(h), cause, TEXT_MAX)
    else:
        code = _open_port(_integer(port, "port"), rate, address, ctypes.byref(h), cause,
                          TEXT_MAX)
    if code != OK:
        message = cause.value.decode(errors="replace") or None
        if code == E_ARGUMENT:
            raise ArgumentError(message or strerror(code))
        raise Error(code, message)
    ind = Indicator(h.value)
    if recover:
        ind.set_recovery(True)
    return ind
