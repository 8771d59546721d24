"""Pixar picture files (.pic) in Pillow, through libkxtav and its Pixar
plug-in.

    import kestrelix
    from PIL import Image
    img = Image.open("frame.pic")      # mode RGB or RGBA (straight alpha)
    img.save("copy.pic")

Importing the package registers the format, as format "PIXAR" (whose
magic number it is), for the extension .pic and the MIME type
image/x-pixar-pic. Damaged files raise OSError with the host's text; the
package's own texts are the host's too, from its catalog.
img.info["gamma"] holds the gamma in Pillow's sense (as a PNG's gAMA
gives it: the exponent the samples were encoded with, 1/g of a label's
"gamma g"), when the label records one from 0.01 to 100.
"""

import ctypes
import math
import os
import shutil
import stat
import tempfile
import warnings

import numpy as np
from PIL import Image, ImageFile

from . import _host, _pixels, _texts
from ._host import HostError

HostError.__module__ = __name__

__all__ = ["FORMAT", "MIME_TYPE", "HostError", "PicImageFile"]

FORMAT = "PIXAR"
MIME_TYPE = "image/x-pixar-pic"
# the magic number 59520, least significant byte first
_MAGIC = b"\x80\xe8\x00\x00"
# the label: 246 bytes at offset 6, and how a gamma is recorded in it
_LABEL_AT, _LABEL_LEN = 6, 246
_LABEL_GAMMA = b"Kestrelix: gamma %f"
# the gammas kximg accepts (as 32-bit floats, as the file holds them)
_MIN_GAMMA, _MAX_GAMMA = np.float32(0.01), np.float32(100)
# chunks of a copy
_CHUNK = 1 << 20

_libc = ctypes.CDLL(None)
_libc.sscanf.restype = ctypes.c_int


def _accept(prefix):
    return prefix[:4] == _MAGIC


def _label_gamma(label):
    """The gamma a label records (read as the Pixar reader reads it), as
    the shortest decimal that the file's 32-bit float reads back as; None
    when it records none."""
    g = ctypes.c_float(0)
    if _libc.sscanf(label, _LABEL_GAMMA, ctypes.byref(g)) != 1:
        return None
    g = np.float32(g.value)
    if not math.isfinite(g) or g <= 0:
        return None
    if g < _MIN_GAMMA or g > _MAX_GAMMA:
        warnings.warn(_host.text(_texts.py_label_gamma, g))
        return None
    for digits in range(1, 10):
        text = "%.*g" % (digits, g)
        if np.float32(float(text)) == g:
            return float(text)
    return float(g)


class _Source:
    """The picture as the plug-in opens it: a file by name. A file object
    on a regular file is reached through its descriptor; anything else is
    copied to an unnamed temporary file first."""

    def __init__(self, fp):
        self.spool = None
        try:
            fd = fp.fileno()
            regular = stat.S_ISREG(os.fstat(fd).st_mode)
        except (AttributeError, OSError, ValueError):
            fd, regular = -1, False
        if not regular:
            self.spool = tempfile.TemporaryFile()
            fp.seek(0)
            shutil.copyfileobj(fp, self.spool, _CHUNK)
            self.spool.flush()
            fd = self.spool.fileno()
        self.path = _fd_path(fd)

    def close(self):
        if self.spool:
            self.spool.close()
            self.spool = None


def _fd_path(fd):
    return ("/proc/self/fd/%d" if os.path.isdir("/proc/self/fd") else "/dev/fd/%d") % fd


class PicImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = _texts.PY_DESCRIPTION

    def _open(self):
        head = self.fp.read(_LABEL_AT + _LABEL_LEN)
        if not _accept(head):
            raise SyntaxError(_host.text(_texts.py_not_pixar))
        self._kx_source = _Source(self.fp)
        try:
            reader = _host.Reader(self._kx_source.path)
        except OSError:
            self._kx_source.close()
            raise
        d = reader.description
        reader.close()
        self._size = (d.width, d.height)
        self.mode = "RGBA" if d.matte else "RGB"
        gamma = _label_gamma(head[_LABEL_AT:].split(b"\0", 1)[0])
        if gamma is not None:
            self.info["gamma"] = 1.0 / gamma
        self.tile = [("kestrelix", (0, 0) + self.size, 0, (self._kx_source,))]

    def load_end(self):
        self._kx_source.close()

    def close(self):
        if getattr(self, "_kx_source", None):
            self._kx_source.close()
        super().close()


class _PicDecoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer):
        source = self.args[0]
        reader = _host.Reader(source.path)
        try:
            d = reader.description
            if (d.width, d.height) != (self.state.xsize, self.state.ysize):
                raise OSError(_host.text(_texts.py_changed, source.path))
            channels = 4 if d.matte else 3
            out = np.empty((d.height, d.width, channels), np.uint8)
            row = np.empty((channels, d.width), np.uint8)
            base = row.ctypes.data

            def each(k, rows):
                for c in range(channels):
                    ctypes.memmove(base + c * d.width, rows[c], d.width)
                if d.matte:
                    for c in range(3):
                        out[k, :, c] = _pixels.unpremultiply(row[c], row[3])
                    out[k, :, 3] = row[3]
                else:
                    out[k] = row.T

            reader.rows(each)
        finally:
            reader.close()
        self.set_as_raw(out.tobytes())
        return -1, 0


def _save(im, fp, filename):
    gamma = _file_gamma(im.encoderinfo.get("gamma", im.info.get("gamma")))
    if im.mode not in ("RGB", "RGBA"):
        if im.mode in ("LA", "PA") or (im.mode == "P" and "transparency" in im.info):
            im = im.convert("RGBA")
        elif im.mode in ("1", "L", "P"):
            im = im.convert("RGB")
        else:
            raise OSError(_host.text(_texts.py_mode, im.mode))
    matte = im.mode == "RGBA"
    w, h = im.size
    pixels = np.asarray(im)
    planes = np.empty((4 if matte else 3, h, w), np.uint8)
    for c in range(3):
        planes[c] = _pixels.premultiply(pixels[:, :, c], pixels[:, :, 3]) if matte else pixels[:, :, c]
    if matte:
        planes[3] = pixels[:, :, 3]
    base, plane = planes.ctypes.data, h * w
    # written to an unnamed temporary file, and only a whole picture is copied to fp
    with tempfile.TemporaryFile() as spool:
        writer = _host.Writer(_fd_path(spool.fileno()), w, h, matte, gamma)
        try:
            writer.write(lambda k: [base + c * plane + k * w for c in range(planes.shape[0])])
        finally:
            writer.abandon()
        spool.seek(0)
        shutil.copyfileobj(spool, fp, _CHUNK)


def _file_gamma(gamma):
    """The label's gamma for Pillow's gamma (1/g); 0 (none) for none, or
    with a warning for one the label cannot hold."""
    if gamma is None:
        return 0.0
    try:
        g = 1.0 / float(gamma)
    except (TypeError, ValueError, ZeroDivisionError):
        g = math.nan
    if not math.isfinite(g) or not _MIN_GAMMA <= np.float32(g) <= _MAX_GAMMA:
        warnings.warn(_host.text(_texts.py_save_gamma, repr(gamma)))
        return 0.0
    return g


# Pillow's own plug-in for this magic number is loaded first, so that the
# registration below is the one that stays.
try:
    from PIL import PixarImagePlugin  # noqa: F401
except ImportError:
    pass
Image.register_open(FORMAT, PicImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, ".pic")
Image.register_mime(FORMAT, MIME_TYPE)
Image.register_decoder("kestrelix", _PicDecoder)
