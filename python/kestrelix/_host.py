"""libkxtav through ctypes: its public API (kx_host.h) and the two records it
shares with programs (kx_tav.h), for reading and writing Pixar pictures.

The host and its plug-ins are single-threaded: every call goes through one
lock, with the host's reports collected for the span of the lock, so that a
failure raises OSError with the host's own text. The package's own texts
are messages of the host's table (_texts), reported through the host as a
plug-in's are, so that the host's catalog gives them.
"""

import ctypes
import numbers
import os
import threading

from . import _texts

# The format key of the Pixar plug-in.
KEY = b"pxr"
# The severities of a report (kx_error.h): from KX_ERROR on, errors.
KX_WARNING = 2
KX_ERROR = 3
# Status values (kx_stderr.h) that the module tells apart.
TAV_OK = 0
# The orientation of a format that stores the top row first (kx_tav.h).
_TOP_FIRST = 2


class _Window(ctypes.Structure):
    _fields_ = [("x_min", ctypes.c_int32), ("x_max", ctypes.c_int32),
                ("y_min", ctypes.c_int32), ("y_max", ctypes.c_int32)]


class _Chroma(ctypes.Structure):
    _fields_ = [("x", ctypes.c_float), ("y", ctypes.c_float), ("z", ctypes.c_float)]


class _ImageInfo(ctypes.Structure):
    """image_info of kx_tav.h, member for member."""
    _fields_ = [
        ("ifd_serial", ctypes.c_int32),
        ("info_kind", ctypes.c_int32),
        ("gamma", ctypes.c_float),
        ("ifd_flags", ctypes.c_int32),
        ("aspect_name", ctypes.c_char_p),
        ("image_width", ctypes.c_int32),
        ("image_height", ctypes.c_int32),
        ("aspect", ctypes.c_float),
        ("image_window", _Window),
        ("active_window", _Window),
        ("pixel_order", ctypes.c_int32),
        ("orientation", ctypes.c_int32),
        ("format_type", ctypes.c_char_p),
        ("chan_count", ctypes.c_int32),
        ("chan_type", ctypes.c_int32),
        ("chan_width", ctypes.c_int32),
        ("chan_flags", ctypes.c_int32),
        ("matte_count", ctypes.c_int32),
        ("matte_type", ctypes.c_int32),
        ("matte_width", ctypes.c_int32),
        ("matte_flags", ctypes.c_int32),
        ("aux_count", ctypes.c_int32),
        ("aux_width", ctypes.c_int32),
    ]


class _ImageObject(ctypes.Structure):
    """image_object of kx_tav.h, up to the members this module reads."""
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("key", ctypes.c_char_p),
        ("name", ctypes.c_char_p),
        ("name_is_path", ctypes.c_uint8),
        ("obj_mode", ctypes.c_uint8),
        ("obj_serial", ctypes.c_int32),
        ("handle_extra", ctypes.c_int32),
        ("description", ctypes.c_char_p),
        ("program", ctypes.c_char_p),
        ("machine", ctypes.c_char_p),
        ("user", ctypes.c_char_p),
        ("date", ctypes.c_char_p),
        ("time", ctypes.c_char_p),
        ("filter", ctypes.c_char_p),
        ("compression", ctypes.c_char_p),
        ("obj_flags", ctypes.c_int32),
        ("chroma_red", _Chroma),
        ("chroma_green", _Chroma),
        ("chroma_blue", _Chroma),
        ("chroma_white", _Chroma),
        ("image_count", ctypes.c_int32),
        ("info", ctypes.POINTER(_ImageInfo)),
    ]


_REPORT_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                              ctypes.c_char_p)
_ROWS = ctypes.POINTER(ctypes.POINTER(ctypes.c_uint8))


def library_path():
    """Where libkxtav is taken from: $KX_LIBRARY, else the library that
    make install put in the prefix's lib/ beside this package
    (lib/python3/dist-packages/kestrelix), else the loader's search."""
    named = os.environ.get("KX_LIBRARY")
    if named:
        return named
    here = os.path.dirname(os.path.abspath(__file__))
    beside = os.path.normpath(os.path.join(here, os.pardir, os.pardir, os.pardir, "libkxtav.so.1"))
    return beside if os.path.exists(beside) else "libkxtav.so.1"


def host_scanline(orientation, y_bottom, y_top, k):
    """The host's number of stored scanline k (TAV_host_scanline)."""
    return y_top - k if orientation == _TOP_FIRST else y_bottom + k


class Reports:
    """What the host reported during one locked span."""

    def __init__(self):
        self.clear()

    def clear(self):
        self.errors = []
        self.warnings = []

    def text(self):
        return "\n".join(self.errors + self.warnings)


class HostError(OSError):
    """A failure the host reported; the message is the host's text."""


def default_text(message, *args):
    """The default text of one of our messages (_texts) with its arguments,
    for when the host cannot be asked."""
    args = tuple(a.decode("utf-8", "replace") if isinstance(a, bytes) else a for a in args)
    return message[2].decode("utf-8", "replace") % args


def _c_argument(value):
    """A message argument as the C library's printf takes it: %s, %d, %g."""
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return os.fsencode(value)
    if isinstance(value, numbers.Integral):
        return ctypes.c_int(int(value))
    return ctypes.c_double(float(value))


class Description:
    """What the reader open tells of a picture."""

    def __init__(self, width, height, matte, orientation, y_min, y_max):
        self.width = width
        self.height = height
        self.matte = matte
        self.orientation = orientation
        self.y_min = y_min
        self.y_max = y_max


class _Host:
    """libkxtav, loaded once, with its plug-ins."""

    def __init__(self):
        path = library_path()
        try:
            # global, because the plug-ins it loads take the host's
            # operations from the global scope
            lib = ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
        except OSError as e:
            raise HostError(default_text(_texts.py_no_library, path, str(e))) from e
        self.lib = lib
        self._declare(lib)
        # tav__msg_cat: the catalog the host opened, read at every report
        self._catalog = ctypes.c_void_p.in_dll(lib, "tav__msg_cat")
        self.lock = threading.Lock()
        self._reports = None
        self._handler = _REPORT_FN(self._collect)
        self._started = False
        self._start_reports = ""
        self._check_layout()

    @staticmethod
    def _declare(lib):
        p_info, p_obj = ctypes.POINTER(_ImageInfo), ctypes.POINTER(_ImageObject)
        i32 = ctypes.c_int32
        for name, res, args in [
            ("KX_init", ctypes.c_int, []),
            ("KX_find_plugin", ctypes.c_void_p, [ctypes.c_char_p]),
            ("KX_plugin_dir", ctypes.c_char_p, []),
            ("KX_set_report_handler", None, [_REPORT_FN, ctypes.c_void_p]),
            ("KX_new_rgb_info", p_info, [i32, i32, i32, i32, ctypes.c_float, ctypes.c_char_p]),
            ("KX_open_read", p_obj, [ctypes.c_char_p, ctypes.c_char_p, i32]),
            ("KX_open_write", p_obj, [ctypes.c_char_p, ctypes.c_char_p, i32, p_info]),
            ("KX_read_scan", i32, [p_obj, i32, ctypes.POINTER(_ROWS)]),
            ("KX_write_scan", i32, [p_obj, i32, ctypes.POINTER(ctypes.c_void_p)]),
            ("KX_close", i32, [p_obj]),
            ("KX_abandon", None, [p_obj]),
            ("ERR_free", None, [ctypes.c_void_p]),
            # and the printf arguments of the text (variadic)
            ("ERR_report_cat", None, [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_char_p]),
        ]:
            f = getattr(lib, name)
            f.restype = res
            f.argtypes = args

    def _check_layout(self):
        # the records are mirrored here: a library whose records differ
        # would be read wrong, so a known description is read back first
        # (before the catalog is open: the defaults)
        info = self.lib.KX_new_rgb_info(5, 3, 8, 1, 2.5, KEY)
        if not info:
            raise HostError(default_text(_texts.py_no_memory))
        i = info.contents
        ok = ((i.image_width, i.image_height, i.chan_count, i.chan_width, i.matte_count, i.aux_count)
              == (5, 3, 3, 8, 1, 0) and i.gamma == 2.5
              and (i.image_window.x_min, i.image_window.x_max, i.image_window.y_min,
                   i.image_window.y_max) == (0, 4, 0, 2))
        self.lib.ERR_free(info)
        if not ok:
            raise HostError(default_text(_texts.py_records, library_path()))

    def _collect(self, _context, _set, _number, severity, text):
        r = self._reports
        if r is not None:
            line = (text or b"").decode("utf-8", "replace")
            (r.errors if severity >= KX_ERROR else r.warnings).append(line)

    def report(self, severity, message, *args):
        """Reports one of our messages (_texts) through the host: the
        catalog's text where it takes the default's arguments, else the
        default. Call inside a locked span."""
        msg_set, number, default = message
        self.lib.ERR_report_cat(self._catalog, msg_set, number, severity, default,
                                *[_c_argument(a) for a in args])

    def fail(self, reports, message, *args):
        """Raises HostError with the errors the host reported, or with
        message where it reported none. Call inside a locked span."""
        if not reports.errors:
            self.report(KX_ERROR, message, *args)
        raise HostError(reports.text())

    def call(self):
        """A locked span of host calls: `with host.call() as reports:`."""
        return _Call(self)

    def start(self, reports):
        """Loads the catalog and plug-ins once, keeping what that said for a
        later failure. Call inside a locked span."""
        if not self._started:
            self._started = True
            self.lib.KX_init()
            self._start_reports = reports.text()

    def ready(self, reports):
        """start, then raises unless the Pixar plug-in is there. Call inside
        a locked span."""
        self.start(reports)
        if not self.lib.KX_find_plugin(KEY):
            reports.clear()
            self.report(KX_ERROR, _texts.py_no_plugin, self.lib.KX_plugin_dir() or b"")
            if self._start_reports:
                reports.errors.append(self._start_reports)
            raise HostError(reports.text())

    def tav_err(self):
        return ctypes.c_int32.in_dll(self.lib, "tav__err").value


class _Call:
    def __init__(self, host):
        self.host = host

    def __enter__(self):
        self.host.lock.acquire()
        self.host._reports = Reports()
        self.host.lib.KX_set_report_handler(self.host._handler, None)
        return self.host._reports

    def __exit__(self, *exc):
        self.host.lib.KX_set_report_handler(ctypes.cast(None, _REPORT_FN), None)
        self.host._reports = None
        self.host.lock.release()
        return False


_host = None
_host_lock = threading.Lock()


def host():
    """The loaded library (loaded at the first use, not at import)."""
    global _host
    with _host_lock:
        if _host is None:
            _host = _Host()
        return _host


def text(message, *args):
    """What one of our messages (_texts) says with its arguments, as the
    host reports it (its catalog once open); the default where libkxtav
    cannot be loaded."""
    try:
        h = host()
    except HostError:
        return default_text(message, *args)
    with h.call() as reports:
        h.start(reports)
        reports.clear()
        h.report(KX_ERROR, message, *args)
        return reports.text()


class Reader:
    """One picture open for reading through the Pixar plug-in."""

    def __init__(self, path):
        self.host = host()
        self.obj = None
        name = os.fsencode(path)
        with self.host.call() as reports:
            self.host.ready(reports)
            obj = self.host.lib.KX_open_read(name, KEY, -1)
            if not obj:
                self.host.fail(reports, _texts.py_cannot_open, name)
            o = obj.contents
            if o.name != name or o.key != KEY or not o.info:
                self.host.lib.KX_close(obj)
                reports.clear()
                self.host.fail(reports, _texts.py_records, library_path())
            i = o.info.contents
            w = i.image_window
            if w.x_max < w.x_min or w.y_max < w.y_min or i.chan_width != 8:
                self.host.lib.KX_close(obj)
                reports.clear()
                self.host.fail(reports, _texts.py_no_picture, name)
            self.obj = obj
        self.description = Description(w.x_max - w.x_min + 1, w.y_max - w.y_min + 1, i.matte_count > 0,
                                       i.orientation, w.y_min, w.y_max)

    def rows(self, each):
        """Calls each(k, rows) for every scanline, top row first, rows
        being one pointer per channel, under one locked span."""
        d = self.description
        rows = _ROWS()
        with self.host.call() as reports:
            for k in range(d.height):
                y = host_scanline(d.orientation, d.y_min, d.y_max, k)
                rc = self.host.lib.KX_read_scan(self.obj, y, ctypes.byref(rows))
                # The first request indexes the file: damage anywhere fails
                # it, and what the index recorded serves the next request.
                # Asked again, only a scanline really lost fails, and the
                # report names that one.
                if rc != TAV_OK and k == 0:
                    reports.errors.clear()
                    reports.warnings.clear()
                    rc = self.host.lib.KX_read_scan(self.obj, y, ctypes.byref(rows))
                if rc != TAV_OK or not rows:
                    self.host.fail(reports, _texts.py_scan_unread, k)
                each(k, rows)

    def close(self):
        if self.obj:
            with self.host.call():
                self.host.lib.KX_close(self.obj)
            self.obj = None


class Writer:
    """One picture open for writing through the Pixar plug-in."""

    def __init__(self, path, width, height, matte, gamma):
        self.host = host()
        self.path = path
        self.obj = None
        with self.host.call() as reports:
            self.host.ready(reports)
            # gamma 0: the picture claims none
            info = self.host.lib.KX_new_rgb_info(width, height, 8, 1 if matte else 0, gamma, KEY)
            if not info:
                self.host.fail(reports, _texts.py_no_memory)
            self.orientation = info.contents.orientation
            obj = self.host.lib.KX_open_write(os.fsencode(path), KEY, -1, info)
            self.host.lib.ERR_free(info)
            if not obj:
                self.host.fail(reports, _texts.py_cannot_write, path)
            self.obj = obj
        self.height = height

    def write(self, row_pointers):
        """Writes every scanline, row_pointers(k) giving the channel rows of
        the picture's row k (top first); then finishes the file."""
        rows = (ctypes.c_void_p * 4)()
        with self.host.call() as reports:
            for k in range(self.height):
                for c, p in enumerate(row_pointers(k)):
                    rows[c] = p
                y = host_scanline(self.orientation, 0, self.height - 1, k)
                if self.host.lib.KX_write_scan(self.obj, y, rows) != TAV_OK:
                    self.host.lib.KX_abandon(self.obj)
                    self.obj = None
                    self.host.fail(reports, _texts.py_scan_unwritten, k)
            status = self.host.lib.KX_close(self.obj)
            # the host leaves an object it could not finish alone
            self.obj = None
            if status != 1:
                self.host.fail(reports, _texts.py_unfinished, self.path)

    def abandon(self):
        if self.obj:
            with self.host.call():
                self.host.lib.KX_abandon(self.obj)
            self.obj = None
