"""TIFF files that other writers make, read by qzrun as they store them.

CMYK and L*a*b* pages written by tifffile, Pillow, GDAL, ImageMagick and
libtiff's own tiffcp: qzrun gives the stored samples, as tifffile reads them
(the reference here), never a conversion to RGB. Each file is read through
qzrun's echo module and written back as .npy. Under CI (CI=true) a writer
that is missing fails the test instead of skipping it: every one is
installed by scripts/install-deps.sh.
"""

import os
import shutil
import subprocess

import numpy as np
import pytest

QZRUN = os.environ["QZRUN"]
ECHO = os.environ["QZRUN_ECHO_MODULE"]


def need(module):
    try:
        return __import__(module)
    except ImportError:
        if os.environ.get("CI") == "true":
            raise
        pytest.skip(f"{module} is not installed")


def need_program(name):
    path = shutil.which(name)
    if path is None:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{name} is not installed")
        pytest.skip(f"{name} is not installed")
    return path


def samples(shape, dtype):
    rng = np.random.default_rng(7)
    top = np.iinfo(dtype).max
    return rng.integers(0, top, shape, endpoint=True).astype(dtype)


def by_tifffile(path, data, photometric):
    need("tifffile").imwrite(path, data, photometric=photometric)


def by_pillow(path, data, mode):
    need("PIL.Image")
    from PIL import Image

    Image.fromarray(data, mode).save(path)


def by_gdal(path, data, photometric):
    need("osgeo.gdal")
    from osgeo import gdal

    gdal.UseExceptions()
    kind = gdal.GDT_UInt16 if data.dtype == np.uint16 else gdal.GDT_Byte
    out = gdal.GetDriverByName("GTiff").Create(
        path, data.shape[1], data.shape[0], data.shape[2], kind,
        [f"PHOTOMETRIC={photometric}", "INTERLEAVE=PIXEL"])
    for band in range(data.shape[2]):
        out.GetRasterBand(band + 1).WriteArray(data[:, :, band])
    out.FlushCache()
    del out


def by_imagemagick(path, data, colourspace, depth, tmp_path):
    convert = need_program("convert")
    source = str(tmp_path / "source.png")
    need("PIL.Image")
    from PIL import Image

    Image.fromarray(data).save(source)
    subprocess.run([convert, source, "-colorspace", colourspace, "-depth", str(depth),
                    "-compress", "none", path], check=True)


def by_tiffcp(path, data, tmp_path):
    tiffcp = need_program("tiffcp")
    source = str(tmp_path / "source.tif")
    need("tifffile").imwrite(source, data, photometric="separated")
    subprocess.run([tiffcp, "-c", "zip", "-r", "3", source, path], check=True)


CASES = {
    "tifffile_cmyk8": lambda p, t: by_tifffile(p, samples((5, 7, 4), np.uint8), "separated"),
    "tifffile_cmyk16": lambda p, t: by_tifffile(p, samples((5, 7, 4), np.uint16), "separated"),
    "tifffile_cielab8": lambda p, t: by_tifffile(p, samples((5, 7, 3), np.uint8), "cielab"),
    "tifffile_cielab16": lambda p, t: by_tifffile(p, samples((5, 7, 3), np.uint16), "cielab"),
    "pillow_cmyk": lambda p, t: by_pillow(p, samples((5, 7, 4), np.uint8), "CMYK"),
    "pillow_lab": lambda p, t: by_pillow(p, samples((5, 7, 3), np.uint8), "LAB"),
    "gdal_cmyk8": lambda p, t: by_gdal(p, samples((5, 7, 4), np.uint8), "CMYK"),
    "gdal_cmyk16": lambda p, t: by_gdal(p, samples((5, 7, 4), np.uint16), "CMYK"),
    "gdal_cielab": lambda p, t: by_gdal(p, samples((5, 7, 3), np.uint8), "CIELAB"),
    "imagemagick_cmyk8": lambda p, t: by_imagemagick(p, samples((5, 7, 3), np.uint8), "CMYK",
                                                     8, t),
    "imagemagick_cmyk16": lambda p, t: by_imagemagick(p, samples((5, 7, 3), np.uint8), "CMYK",
                                                      16, t),
    "imagemagick_lab": lambda p, t: by_imagemagick(p, samples((5, 7, 3), np.uint8), "Lab", 8, t),
    "tiffcp_cmyk_deflate": lambda p, t: by_tiffcp(p, samples((5, 7, 4), np.uint8), t),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_reads_the_stored_samples(case, tmp_path):
    tifffile = need("tifffile")
    path = str(tmp_path / "page.tif")
    CASES[case](path, tmp_path)
    stored = tifffile.imread(path)
    with tifffile.TiffFile(path) as tif:
        photometric = tif.pages[0].photometric
    assert photometric in (tifffile.PHOTOMETRIC.SEPARATED, tifffile.PHOTOMETRIC.CIELAB,
                           tifffile.PHOTOMETRIC.ICCLAB), photometric
    out = str(tmp_path / "read.npy")
    done = subprocess.run([QZRUN, ECHO, path, "-o", out], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    read = np.load(out)
    assert read.dtype == stored.dtype
    assert read.shape == stored.shape
    np.testing.assert_array_equal(read, stored)


def test_rgb_gives_the_conversion_and_the_plain_read_does_not(tmp_path):
    path = str(tmp_path / "cmyk.tif")
    by_tifffile(path, np.zeros((2, 3, 4), np.uint8) + np.uint8([10, 20, 30, 0]), "separated")
    plain = str(tmp_path / "plain.npy")
    rgb = str(tmp_path / "rgb.npy")
    for argument, out in ((path, plain), ("rgb:" + path, rgb)):
        done = subprocess.run([QZRUN, ECHO, argument, "-o", out], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
    assert np.load(plain).shape == (2, 3, 4)
    np.testing.assert_array_equal(np.load(rgb), np.zeros((2, 3, 3), np.uint8) + np.uint8(
        [245, 235, 225]))
