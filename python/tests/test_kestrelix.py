"""kestrelix as Pillow's users meet it: Image.open, save, numpy and imageio
on pictures made by the Pixar plug-in's writer (associated samples given
here, apart from Pillow) and by kximg, with Debian's python3-pil."""

import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings

import numpy as np
from PIL import Image

import kestrelix  # noqa: F401 (registers the format)
from kestrelix import _host, _pixels, _texts

KXIMG = os.environ.get("KXIMG", "kximg")
GENCAT = os.environ.get("KX_GENCAT", "")
SOURCE_DIR = os.environ.get("KX_SOURCE_DIR", "")
SCRATCH = os.environ.get("KX_TEST_TMP") or tempfile.gettempdir()


def write_pic(path, planes, gamma=0.0):
    """A Pixar picture of associated samples, planes[c][y][x] with the top
    row first, written by the plug-in."""
    planes = np.ascontiguousarray(planes, np.uint8)
    nc, h, w = planes.shape
    writer = _host.Writer(path, w, h, nc == 4, gamma)
    base = planes.ctypes.data
    writer.write(lambda k: [base + (c * h + k) * w for c in range(nc)])


def label_of(path):
    with open(path, "rb") as f:
        return f.read(252)[6:].split(b"\0", 1)[0]


def kximg(*args):
    return subprocess.run([KXIMG, *args], capture_output=True, text=True)


def host_text(pic):
    """What kximg says of a file it cannot convert: the host's text."""
    r = kximg("convert", "-q", pic, pic + ".pam")
    return r.stderr.split("error: ", 1)[-1].strip()


class Scratch(unittest.TestCase):
    def setUp(self):
        os.makedirs(SCRATCH, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="kestrelix-", dir=SCRATCH)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)


# associated colour, matte, and the straight colour Pillow must give
MATTE_CASES = [
    (0, 0, 0),        # transparent
    (10, 0, 0),       # colour without a matte is not valid associated colour: none
    (1, 2, 128),      # 127.5 rounds up
    (64, 128, 128),   # 127.5 again
    (1, 3, 85),
    (2, 3, 170),
    (3, 7, 109),      # 109.29
    (4, 7, 146),      # 145.71
    (100, 200, 128),  # 127.5
    (200, 200, 255),
    (201, 200, 255),  # above the matte: at most 255
    (1, 255, 1),      # opaque: unchanged
    (254, 255, 254),
]


class Reading(Scratch):
    def test_rgb_and_rgba_come_as_stored_and_straight(self):
        rng = np.random.default_rng(7)
        rgb = rng.integers(0, 256, (3, 5, 7), dtype=np.uint8)
        write_pic(self.path("rgb.pic"), rgb)
        # one matte case a pixel on the first row; the second row's colour as
        # high as its matte, which is full colour once straight
        c = np.array([m[0] for m in MATTE_CASES], np.uint8)
        a = np.array([m[1] for m in MATTE_CASES], np.uint8)
        s = np.array([m[2] for m in MATTE_CASES], np.uint8)
        rgba = np.stack([np.stack([c, a])] * 3 + [np.stack([a, a])])
        write_pic(self.path("rgba.pic"), rgba)
        full = np.where(a == 0, 0, 255).astype(np.uint8)
        want = np.stack([np.stack([s, full])] * 3 + [np.stack([a, a])]).transpose(1, 2, 0)
        for name, mode, expected in [("rgb.pic", "RGB", rgb.transpose(1, 2, 0)), ("rgba.pic", "RGBA", want)]:
            with self.subTest(name):
                with Image.open(self.path(name)) as im:
                    self.assertEqual((im.format, im.mode, im.size), ("PIXAR", mode, expected.shape[1::-1]))
                    got = np.asarray(im)
                self.assertEqual(got.dtype, np.uint8)
                np.testing.assert_array_equal(got, expected)

    def test_kximg_and_pillow_give_the_same_rgb(self):
        pic = self.path("frame.pic")
        self.assertEqual(kximg("generate", "-q", "--size", "40x30", pic).returncode, 0)
        self.assertEqual(kximg("convert", "-q", pic, self.path("frame.ppm")).returncode, 0)
        with Image.open(pic) as a, Image.open(self.path("frame.ppm")) as b:
            np.testing.assert_array_equal(np.asarray(a), np.asarray(b))

    def test_a_stream_that_is_no_file(self):
        # bytes in memory go to an unnamed temporary file for the plug-in
        rgb = np.arange(3 * 4 * 6, dtype=np.uint8).reshape(3, 4, 6)
        write_pic(self.path("a.pic"), rgb)
        with open(self.path("a.pic"), "rb") as f:
            data = f.read()
        with Image.open(io.BytesIO(data)) as im:
            np.testing.assert_array_equal(np.asarray(im), rgb.transpose(1, 2, 0))
        self.assertEqual(os.listdir(self.dir), ["a.pic"])

    def test_the_labels_gamma(self):
        rgb = np.zeros((3, 2, 2), np.uint8)
        for gamma, info, warned in [(2.2, 1 / 2.2, False), (1.0, 1.0, False), (0.01, 100.0, False),
                                    (100.0, 0.01, False), (0.0, None, False), (500.0, None, True),
                                    (0.005, None, True)]:
            with self.subTest(gamma=gamma):
                write_pic(self.path("g.pic"), rgb, gamma)
                with warnings.catch_warnings(record=True) as w:
                    warnings.simplefilter("always")
                    with Image.open(self.path("g.pic")) as im:
                        got = im.info.get("gamma")
                if info is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, info, places=12)
                self.assertEqual(len(w), 1 if warned else 0, [str(x.message) for x in w])
                if warned:
                    self.assertIn("outside 0.01 to 100", str(w[0].message))

    def test_numpy_and_imageio(self):
        pic = self.path("frame.pic")
        self.assertEqual(kximg("generate", "-q", "--size", "40x30", "--matte", pic).returncode, 0)
        with Image.open(pic) as im:
            a = np.asarray(im)
        self.assertEqual((a.shape, a.dtype), ((30, 40, 4), np.uint8))
        import imageio
        # imageio's Pillow format for this magic number reads through Pillow
        imread = imageio.v2.imread if hasattr(imageio, "v2") else imageio.imread
        np.testing.assert_array_equal(np.asarray(imread(pic)), a)


class Writing(Scratch):
    def test_pillow_round_trip_of_a_kximg_picture_is_byte_for_byte(self):
        # every valid associated pixel: colour 0..a under matte a, for every a
        pairs = [(c, a) for a in range(256) for c in range(a + 1)]
        w = 257
        h = -(-len(pairs) // w)
        px = np.zeros((h * w, 4), np.uint8)
        for i, (c, a) in enumerate(pairs):
            px[i] = (c, (c * 7) % (a + 1), a - c, a)
        Image.fromarray(px.reshape(h, w, 4), "RGBA").save(self.path("all.png"))
        for name, made in [("all.pic", ["convert", "-q", self.path("all.png")]),
                           ("generated.pic", ["generate", "-q", "--size", "64x48"])]:
            with self.subTest(name):
                pic = self.path(name)
                self.assertEqual(kximg(*made, pic).returncode, 0)
                with Image.open(pic) as im:
                    im.save(self.path("copy.pic"))
                with open(pic, "rb") as a, open(self.path("copy.pic"), "rb") as b:
                    self.assertTrue(a.read() == b.read(), "the copy differs from " + name)

    def test_every_valid_pixel_survives_straight_and_back(self):
        a = np.repeat(np.arange(256), 256).astype(np.uint8)
        c = np.tile(np.arange(256), 256).astype(np.uint8)
        valid = c <= a
        back = _pixels.premultiply(_pixels.unpremultiply(c, a), a)
        np.testing.assert_array_equal(back[valid], c[valid])
        # and the others are the ones that cannot: colour above its matte
        self.assertTrue((back[~valid] != c[~valid]).all())

    def test_saved_pixels_are_premultiplied(self):
        # round(c * a / 255): 1.506 is 2, 0.47 is 0
        straight = np.array([[[255, 128, 0, 128], [10, 20, 30, 0], [200, 100, 50, 255], [128, 170, 40, 3]]],
                            np.uint8)
        Image.fromarray(straight, "RGBA").save(self.path("p.pic"))
        # read back as the file holds them, through the host
        reader = _host.Reader(self.path("p.pic"))
        stored = []
        reader.rows(lambda k, rows: stored.append([[rows[c][x] for c in range(4)] for x in range(4)]))
        reader.close()
        self.assertEqual(stored, [[[128, 64, 0, 128], [0, 0, 0, 0], [200, 100, 50, 255], [2, 2, 0, 3]]])

    def test_modes_and_gamma_on_saving(self):
        grey = Image.fromarray(np.array([[0, 100], [200, 255]], np.uint8), "L")
        grey.save(self.path("l.pic"))
        with Image.open(self.path("l.pic")) as im:
            self.assertEqual(im.mode, "RGB")
            np.testing.assert_array_equal(np.asarray(im)[:, :, 1], np.asarray(grey))
        Image.new("LA", (2, 2), (90, 255)).save(self.path("la.pic"))
        with Image.open(self.path("la.pic")) as im:
            self.assertEqual(im.mode, "RGBA")
        with self.assertRaises(OSError):
            Image.new("CMYK", (2, 2)).save(self.path("cmyk.pic"))
        # Pillow's gamma is the label's 1/g, from the picture's info or given to save
        rgb = Image.new("RGB", (2, 2), (1, 2, 3))
        rgb.info["gamma"] = 1 / 2.2
        rgb.save(self.path("g.pic"))
        self.assertEqual(label_of(self.path("g.pic")), b"Kestrelix: gamma 2.200000")
        rgb.save(self.path("g2.pic"), gamma=0.5)
        self.assertEqual(label_of(self.path("g2.pic")), b"Kestrelix: gamma 2.000000")
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            rgb.save(self.path("g3.pic"), gamma=1000)
        self.assertEqual(label_of(self.path("g3.pic")), b"Kestrelix")
        self.assertEqual(len(w), 1)

    def test_saving_to_memory_gives_the_same_file(self):
        im = Image.fromarray(np.arange(60, dtype=np.uint8).reshape(4, 5, 3), "RGB")
        im.save(self.path("f.pic"))
        buf = io.BytesIO()
        im.save(buf, format="PIXAR")
        with open(self.path("f.pic"), "rb") as f:
            self.assertEqual(buf.getvalue(), f.read())


class Damage(Scratch):
    def test_a_damaged_file_raises_the_hosts_text(self):
        pic = self.path("frame.pic")
        self.assertEqual(kximg("generate", "-q", "--size", "64x48", pic).returncode, 0)
        with open(pic, "rb") as f:
            data = f.read()
        with open(self.path("cut.pic"), "wb") as f:
            f.write(data[:8192 + (len(data) - 8192) // 2])
        with open(self.path("head.pic"), "wb") as f:
            f.write(data[:100])
        said = host_text(self.path("cut.pic"))
        self.assertIn("Cannot read scanline", said)
        # cut in the tile: the open succeeds, reading fails, nothing is written
        with Image.open(self.path("cut.pic")) as im:
            with self.assertRaises(OSError) as e:
                im.save(self.path("out.png"))
        self.assertEqual(str(e.exception), said)
        self.assertFalse(os.path.exists(self.path("out.png")))
        # cut in the header: the open fails
        with self.assertRaises(OSError) as e:
            Image.open(self.path("head.pic"))
        self.assertRegex(str(e.exception),
                         r"^Cannot read from /(proc/self|dev)/fd/\d+; unexpected end of file$")

    def test_without_the_plugin(self):
        pic = self.path("frame.pic")
        self.assertEqual(kximg("generate", "-q", "--size", "8x8", pic).returncode, 0)
        code = ("import kestrelix, sys\nfrom PIL import Image\n"
                "try:\n    Image.open(sys.argv[1])\nexcept OSError as e:\n    print(e)\n")
        env = dict(os.environ, KX_PLUGIN_DIR=self.dir)
        r = subprocess.run([sys.executable, "-c", code, pic], capture_output=True, text=True, env=env)
        want = _host.default_text(_texts.py_no_plugin, self.dir)
        self.assertTrue(r.stdout.startswith(want), r.stdout + r.stderr)


class Texts(Scratch):
    """The package's own texts are messages of the host's table: the host's
    catalog gives them, as it gives the host's, and the defaults stand where
    there is no host to ask."""

    # a CMYK picture, which cannot be saved, and an RGB one with a gamma
    # whose picture gamma is out of range: the error and the warning (which
    # comes before the library is needed)
    CODE = ("import sys, warnings\nimport kestrelix\nfrom PIL import Image\n"
            "try:\n    Image.new('CMYK', (2, 2)).save(sys.argv[1] + '/cmyk.pic')\n"
            "except OSError as e:\n    print(e)\n"
            "with warnings.catch_warnings(record=True) as w:\n"
            "    warnings.simplefilter('always')\n"
            "    try:\n        Image.new('RGB', (2, 2)).save(sys.argv[1] + '/g.pic', gamma=1000)\n"
            "    except OSError:\n        pass\n"
            "print(w[0].message)\n")

    def run_code(self, **env):
        return subprocess.run([sys.executable, "-c", self.CODE, self.dir], capture_output=True, text=True,
                              env=dict(os.environ, **env))

    def test_the_hosts_catalog_gives_them(self):
        if not GENCAT:
            self.skipTest("KX_GENCAT names no gencat")
        # one text the catalog changes, and one whose conversions differ
        # from the default's (%d for %s), which the host does not take
        with open(self.path("own.msg"), "w") as f:
            f.write("$set 902\n%d catalogued: mode %%s refused\n%d catalogued: gamma %%d\n"
                    % (_texts.py_mode[1], _texts.py_save_gamma[1]))
        made = subprocess.run([GENCAT, self.path("own.cat"), self.path("own.msg")], capture_output=True,
                              text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        gamma = _host.default_text(_texts.py_save_gamma, "1000")
        for catalog, mode in [("", _host.default_text(_texts.py_mode, "CMYK")),
                              (self.path("own.cat"), "catalogued: mode CMYK refused")]:
            r = self.run_code(KX_MSG_CAT=catalog)
            self.assertEqual(r.stdout.splitlines(), [mode, gamma], r.stderr)
        self.assertFalse(os.path.exists(self.path("cmyk.pic")))

    def test_without_the_library_the_defaults_stand(self):
        missing = self.path("no-such-libkxtav.so.1")
        r = self.run_code(KX_LIBRARY=missing)
        self.assertEqual(r.stdout.splitlines(),
                         [_host.default_text(_texts.py_mode, "CMYK"),
                          _host.default_text(_texts.py_save_gamma, "1000")], r.stderr)
        code = "import sys, kestrelix\nfrom PIL import Image\ntry:\n    Image.open(sys.argv[1])\n" \
               "except OSError as e:\n    print(e)\n"
        pic = self.path("frame.pic")
        self.assertEqual(kximg("generate", "-q", "--size", "8x8", pic).returncode, 0)
        r = subprocess.run([sys.executable, "-c", code, pic], capture_output=True, text=True,
                           env=dict(os.environ, KX_LIBRARY=missing))
        # the loader's reason follows
        self.assertTrue(r.stdout.startswith(_host.default_text(_texts.py_no_library, missing, "")),
                        r.stdout + r.stderr)


class Installing(Scratch):
    def test_pip_installs_the_package(self):
        if not SOURCE_DIR:
            self.skipTest("KX_SOURCE_DIR names no source tree")
        try:
            import pip  # noqa: F401
        except ImportError:
            self.skipTest("pip is not installed (Debian: python3-pip)")
        # from a copy, since the build writes beside the sources
        src = self.path("src")
        shutil.copytree(os.path.join(SOURCE_DIR, "python"), src, ignore=shutil.ignore_patterns("tests"))
        target = self.path("site")
        install = [sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check"]
        # nothing fetched: Debian's setuptools builds it, and Pillow and numpy are there
        r = subprocess.run(install + ["--no-build-isolation", "--no-deps", "--no-index", "--target", target, src],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        pic = self.path("frame.pic")
        self.assertEqual(kximg("generate", "-q", "--size", "8x6", pic).returncode, 0)
        code = ("import kestrelix, sys\nfrom PIL import Image\n"
                "im = Image.open(sys.argv[1])\nprint(kestrelix.__file__, im.format, im.mode, im.size)\n")
        env = dict(os.environ, PYTHONPATH=target, KX_LIBRARY=_host.library_path())
        r = subprocess.run([sys.executable, "-c", code, pic], capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split(), [os.path.join(target, "kestrelix", "__init__.py"), "PIXAR", "RGB",
                                            "(8,", "6)"])


if __name__ == "__main__":
    unittest.main()
