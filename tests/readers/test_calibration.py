"""The pixel size of a call's first image argument on its image output:
TIFF's XResolution, YResolution and ResolutionUnit, PNG's pHYs, and each
onto the other where the units convert to the other's exactly. Inputs are
written here, by tifffile and by hand (PNG chunks), and outputs read by
tifffile and by a chunk walk apart from qzrun's.

QZRUN names the program (set by CTest).
"""
import os
import struct
import subprocess
import zlib

import numpy as np
import pytest

import readers

QZRUN = os.environ.get("QZRUN", "")
RESOLUTION_TAGS = (282, 283, 296)  # XResolution, YResolution, ResolutionUnit


def qzrun(*args, cwd):
    if not os.access(QZRUN, os.X_OK):
        pytest.fail("QZRUN must name the built qzrun")
    return subprocess.run([QZRUN] + [str(a) for a in args], capture_output=True, text=True,
                          cwd=cwd)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def write_png(path, array, phys=None):
    """An 8-bit grayscale PNG, with a pHYs chunk (x, y, unit) when given."""
    rows, columns = array.shape
    header = struct.pack(">IIBBBBB", columns, rows, 8, 0, 0, 0, 0)
    raw = b"".join(b"\0" + array[r].astype(np.uint8).tobytes() for r in range(rows))
    body = chunk(b"IHDR", header)
    if phys is not None:
        body += chunk(b"pHYs", struct.pack(">IIB", *phys))
    body += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + body)


def png_phys(path):
    data = path.read_bytes()
    at = 8
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"pHYs":
            return struct.unpack(">IIB", data[at + 8:at + 17])
        at += 12 + length
    return None


def tiff_resolution(path):
    """(x, y, unit) as numbers, or None without the tags."""
    tags = readers.tags_tifffile(str(path))
    if 282 not in tags:
        return None
    x, y = (tags[code][0] / tags[code][1] for code in (282, 283))
    return x, y, int(tags.get(296, 2))


def write_tiff(path, array, resolution=None, unit="INCH", orientation=None):
    tifffile = readers.tifffile_module()
    extras = [(274, "H", 1, orientation, True)] if orientation else []
    tifffile.imwrite(path, array, resolution=resolution, resolutionunit=unit if resolution
                     else None, extratags=extras, photometric="minisblack")


IMAGE = np.arange(6 * 10, dtype=np.uint8).reshape(6, 10)

# input file, how it states its pixel size, output, what the output states:
# (x, y, unit) in the output's own terms, None for nothing.
CASES = [
    ("tiff-cm-to-tiff", "tif", ((120.5, 60.25), "CENTIMETER"), "tif", (120.5, 60.25, 3)),
    ("tiff-inch-to-tiff", "tif", ((300, 150), "INCH"), "tif", (300, 150, 2)),
    ("tiff-no-unit-to-tiff", "tif", ((2, 1), "NONE"), "tif", (2, 1, 1)),
    ("tiff-cm-to-png", "tif", ((100, 37.8), "CENTIMETER"), "png", (10000, 3780, 1)),
    # 300 per inch is 11811.02 per metre: no whole count, so nothing.
    ("tiff-inch-to-png-inexact", "tif", ((300, 300), "INCH"), "png", None),
    ("tiff-inch-to-png-exact", "tif", ((254, 127), "INCH"), "png", (10000, 5000, 1)),
    ("png-metre-to-png", "png", (3780, 3780, 1), "png", (3780, 3780, 1)),
    ("png-no-unit-to-png", "png", (1, 2, 0), "png", (1, 2, 0)),
    ("png-metre-to-tiff", "png", (3780, 5000, 1), "tif", (37.8, 50, 3)),
    ("png-no-unit-to-tiff", "png", (1, 2, 0), "tif", (1, 2, 1)),
    ("tiff-none-stated", "tif", None, "tif", None),
    ("png-none-stated", "png", None, "png", None),
]


def make_input(folder, kind, stated):
    path = folder / ("in." + kind)
    if kind == "png":
        write_png(path, IMAGE, stated)
    elif stated is None:
        # tifffile states 1 pixel per no unit when told nothing; qzrun
        # writes nothing from an array file.
        np.save(folder / "plain.npy", IMAGE)
        assert qzrun("lutprod", "uint16:plain.npy", 1, "-o", path.name, cwd=folder).returncode == 0
    else:
        write_tiff(path, IMAGE, stated[0], stated[1])
    return path


def stated_by(path):
    return png_phys(path) if path.suffix == ".png" else tiff_resolution(path)


@pytest.mark.parametrize("name,kind,stated,out,expected", CASES, ids=[c[0] for c in CASES])
def test_first_image_pixel_size_goes_onto_the_output(tmp_path, name, kind, stated, out,
                                                     expected):
    source = make_input(tmp_path, kind, stated)
    output = tmp_path / ("out." + out)
    result = qzrun("lutprod", "uint16:" + source.name, 1, "-o", output.name, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    got = stated_by(output)
    if expected is None:
        assert got is None
    else:
        # TIFF resolutions pass through libtiff in single precision.
        assert got[2] == expected[2]
        np.testing.assert_allclose(got[:2], expected[:2], rtol=1e-6)


def test_the_first_image_argument_decides(tmp_path):
    write_tiff(tmp_path / "a.tif", IMAGE, (10, 20), "CENTIMETER")
    write_tiff(tmp_path / "b.tif", IMAGE, (30, 40), "CENTIMETER")
    np.save(tmp_path / "c.npy", IMAGE)
    for arguments, expected in [(["a.tif", "b.tif"], (10, 20, 3)),
                                (["b.tif", "a.tif"], (30, 40, 3)),
                                # An array file is no image.
                                (["c.npy", "b.tif"], (30, 40, 3))]:
        result = qzrun("pixquot", *arguments, "-o", "out.tif", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        np.testing.assert_allclose(tiff_resolution(tmp_path / "out.tif"), expected, rtol=1e-6)


def test_a_transposing_orientation_swaps_across_and_down(tmp_path):
    """Orientation 6 stores the displayed columns as rows: the array is
    W x H, and the stored X resolution is the output's Y."""
    write_tiff(tmp_path / "turned.tif", IMAGE, (10, 20), "CENTIMETER", orientation=6)
    result = qzrun("lutprod", "uint16:turned.tif", 1, "-o", "out.tif", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert readers.read_tifffile(str(tmp_path / "out.tif")).shape == (10, 6)
    np.testing.assert_allclose(tiff_resolution(tmp_path / "out.tif"), (20, 10, 3), rtol=1e-6)


def test_a_damaged_phys_is_not_believed(tmp_path):
    write_png(tmp_path / "in.png", IMAGE, (3780, 3780, 1))
    data = bytearray((tmp_path / "in.png").read_bytes())
    data[data.find(b"pHYs") + 4] ^= 1  # a bit of its x, the CRC left as it was
    (tmp_path / "in.png").write_bytes(bytes(data))
    result = qzrun("lutprod", "uint16:in.png", 1, "-o", "out.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert png_phys(tmp_path / "out.png") is None
