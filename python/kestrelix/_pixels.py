"""The one conversion between the file's samples and Pillow's: the matte of
a Pixar picture is associated (premultiplied) alpha, Pillow's RGBA is
straight. Both ways round to nearest, as kximg and the OpenImageIO plug-in
do, so that every valid associated pixel (colour at most its matte) comes
back unchanged from straight and back again."""

import numpy as np


def unpremultiply(colour, matte):
    """Straight colour round(c * 255 / a), at most 255 (colour above its
    matte is not valid associated colour); 0 where the matte is 0. uint8
    arrays of one shape in, uint8 out."""
    c = colour.astype(np.uint32)
    a = matte.astype(np.uint32)
    v = (c * 255 + a // 2) // np.maximum(a, 1)
    np.minimum(v, 255, out=v)
    v[a == 0] = 0
    return v.astype(np.uint8)


def premultiply(colour, matte):
    """Associated colour round(c * a / 255)."""
    v = (colour.astype(np.uint32) * matte.astype(np.uint32) + 127) // 255
    return v.astype(np.uint8)
