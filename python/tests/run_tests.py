"""Runs one class of kestrelix's tests (or all) as CTest does, with the
python3 it is given: exit status 77, which CTest counts as skipped, when
Pillow, numpy or imageio is missing."""

import os
import sys
import unittest

try:
    import numpy  # noqa: F401
    import PIL  # noqa: F401
    import imageio  # noqa: F401
except ImportError as e:
    print("skipped: %s (Debian: python3-pil, python3-numpy, python3-imageio)" % e)
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_kestrelix  # noqa: E402

names = sys.argv[1:]
loader = unittest.defaultTestLoader
if names:
    suite = loader.loadTestsFromNames(names, test_kestrelix)
else:
    suite = loader.loadTestsFromModule(test_kestrelix)
result = unittest.TextTestRunner(verbosity=2).run(suite)
sys.exit(0 if result.wasSuccessful() else 1)
